// SPDX-License-Identifier: MIT
/*
 * Recover.cpp - network recovery: keeps the device reachable without
 * anybody at hand.
 *
 * Once a second the supervision step reads the network state that the
 * device's other programs keep in the database and, on schedules that fire
 * when the clock crosses a multiple of their interval, starts the
 * privileged helper TevSudo to update the network configuration, to
 * recover the IP connection or to recover the PlixNet VPN connection.  Each
 * device shifts its moments by a delay taken from its serial number, so a
 * fleet does not act in the same second.  Helpers are never waited for:
 * their process ids are recorded and the SIGCHLD handling reaps them.
 */
#include "RecoverPrivate.h"

#include "Configuration.h"
#include "Events.h"
#include "HelperCommand.h"
#include "Signals.h"

#include <Common/MiscDelay.h>
#include <ObelCoreFoundation/OBHolder.hpp>

#include <cmath>
#include <cstdio>
#include <limits>

int32_t __UpdateNetworkPid = 0;
int32_t __RecoverIpPid = 0;
int32_t __RecoverPlixNetPid = 0;
int32_t __RecoverIpTries = 0;
int32_t __network_Reachability = kNetworkReachabilityNone;
bool __isPlixNetEnabled = false;
bool __isIpRecoveryEnabled = true;
double __recoverIpInterval = 0;
double __delayFactorBySerial = 0;
bool __recoverSettingsRead = false;
RecoverIntervalState __recoverIpUpdateState = {0, 0};
RecoverIntervalState __recoverIpState = {0, 0};
RecoverIntervalState __recoverVpnState = {0, 0};

void _RecoverResetState(void)
{
    __UpdateNetworkPid = 0;
    __RecoverIpPid = 0;
    __RecoverPlixNetPid = 0;
    __RecoverIpTries = 0;
    __network_Reachability = kNetworkReachabilityNone;
    __isPlixNetEnabled = false;
    __isIpRecoveryEnabled = true;
    __recoverIpInterval = 0;
    __delayFactorBySerial = 0;
    __recoverSettingsRead = false;
    __recoverIpUpdateState = {0, 0};
    __recoverIpState = {0, 0};
    __recoverVpnState = {0, 0};
}

int32_t RecoverGetNetworkReachability(void)
{
    return __network_Reachability;
}

bool RecoverIsPlixNetEnabled(void)
{
    return __isPlixNetEnabled;
}

/* ---- The helpers' ends, as the SIGCHLD handling reports them ---- */

/* A successful recovery starts the count afresh. */
static void __RecoverIpEnded(int status)
{
    EventsHelperEnded("--recover-ip", status);
    if (status == 0)
        __RecoverIpTries = 0;
    __RecoverIpPid = 0;
}

static void __RecoverPlixNetEnded(int status)
{
    EventsHelperEnded("--recover-vpn", status);
    __RecoverPlixNetPid = 0;
}

static void __UpdateNetworkEnded(int status)
{
    EventsHelperEnded("--update-network", status);
    __UpdateNetworkPid = 0;
}

static SignalsChildRecord __recoverChildRecords[] = {
    {&__RecoverIpPid, __RecoverIpEnded, nullptr},
    {&__RecoverPlixNetPid, __RecoverPlixNetEnded, nullptr},
    {&__UpdateNetworkPid, __UpdateNetworkEnded, nullptr},
};

namespace {

constexpr int64_t kMaxIntervalJump = 20;

constexpr double kDefaultRecoverIpIntervalMinutes = 15;
constexpr double kPlixNetOnlyInterval = 900; /* seconds */
constexpr double kUpdateNetworkLead = 60;    /* seconds ahead of the IP check */
constexpr uint32_t kIpCheckMaxDelay = 120;   /* seconds */
constexpr double kVpnCheckInterval = 3600;   /* seconds */
constexpr uint32_t kVpnCheckMaxDelay = 300;  /* seconds */

constexpr size_t kTriesTextSize = 128;

/* Truncation toward zero that stays defined for every double: values
 * beyond the range give the nearest limit, NaN gives 0. */
template <typename Integer>
Integer SaturatingTruncate(double value)
{
    if (std::isnan(value))
        return 0;
    constexpr Integer lowest = std::numeric_limits<Integer>::min();
    constexpr Integer highest = std::numeric_limits<Integer>::max();
    /* Both limits as doubles are exact powers of two (max + 1 for the top). */
    if (value <= double(lowest))
        return lowest;
    if (value >= -double(lowest))
        return highest;
    return Integer(value);
}

OBStringRef NetworkConfigKey()
{
    return OBSTR("network.config");
}

OBStringRef RecoveryIntervalSubKey()
{
    return OBSTR("ipRecoveryInterval");
}

OBStringRef RecoveryEnabledSubKey()
{
    return OBSTR("ipRecoveryEnabled");
}

int32_t ReachabilityLevelForText(OBStringRef text)
{
    if (OBEqual(text, OBSTR("local")))
        return kNetworkReachabilityLocal;
    if (OBEqual(text, OBSTR("home")))
        return kNetworkReachabilityHome;
    if (OBEqual(text, OBSTR("global")))
        return kNetworkReachabilityGlobal;
    return kNetworkReachabilityNone;
}

/* The interval of the update-network and IP checks in seconds, or 0 when
 * they are off. */
double IpCheckInterval()
{
    if (__isIpRecoveryEnabled) {
        int32_t minutes = SaturatingTruncate<int32_t>(__recoverIpInterval);
        return minutes > 0 ? 60.0 * minutes : 0;
    }
    return __isPlixNetEnabled ? kPlixNetOnlyInterval : 0;
}

/* Starts one helper and records it in `pidRecord`; argv[0] is always
 * "TevSudo", whatever path is executed.  A start that fails, the command
 * refused included, leaves the record as it was. */
void PerformSudoHelper(const char *logLine, int32_t *pidRecord, const char *option, bool passTries)
{
    OBLog(ConfigurationGetLogLevel(), "%s", logLine);
    HelperCommand command;
    bool usable = HelperCommandRead(&command, OBSTR("sudoCommand"), OBSTR("TevSudo"));

    char tries[kTriesTextSize] = "";
    if (passTries) {
        /* The count advances before the start, whether or not it succeeds. */
        __RecoverIpTries++;
        std::snprintf(tries, sizeof tries, "%d", __RecoverIpTries);
    }
    if (!usable)
        return;
    const char *const argv[] = {"TevSudo", option, passTries ? tries : nullptr, nullptr};
    pid_t pid = HelperCommandStart(&command, argv);
    if (pid > 0)
        *pidRecord = int32_t(pid);
    if (pid > 0)
        EventsHelperStarted(option, passTries ? __RecoverIpTries : -1);
}

} // namespace

/* ---- Start-up ---- */

/* The IP-recovery interval as stored, or the default, written back when
 * missing.  False when the server gave no reply: the default stands in
 * and nothing is written, so that a stored value is never overwritten. */
static bool ReadRecoverIpInterval(DatabaseRef database)
{
    bool stored = false;
    bool replied = DatabaseReadKeyExists(database, NetworkConfigKey(), RecoveryIntervalSubKey(), &stored);
    if (stored) {
        __recoverIpInterval = DatabaseGetDoubleValue(database, NetworkConfigKey(), RecoveryIntervalSubKey());
        return true;
    }
    __recoverIpInterval = kDefaultRecoverIpIntervalMinutes;
    if (replied)
        DatabaseSetDoubleValue(database, NetworkConfigKey(), RecoveryIntervalSubKey(),
                               kDefaultRecoverIpIntervalMinutes);
    return replied;
}

/* The same for the IP-recovery switch, off by default. */
static bool ReadIpRecoveryEnabled(DatabaseRef database)
{
    bool stored = false;
    bool replied = DatabaseReadKeyExists(database, NetworkConfigKey(), RecoveryEnabledSubKey(), &stored);
    if (stored) {
        __isIpRecoveryEnabled = DatabaseGetBooleanValue(database, NetworkConfigKey(), RecoveryEnabledSubKey());
        return true;
    }
    __isIpRecoveryEnabled = false;
    if (replied)
        DatabaseSetBooleanValue(database, NetworkConfigKey(), RecoveryEnabledSubKey(), false);
    return replied;
}

/* The library logs its computation as a verbose line (level -1): the log
 * threshold is moved by the service's verbosity for the call, so that the
 * lines show with -v as the service's own routine lines do. */
static double DelayFactorLoggedAtServiceLevel(OBStringRef serial)
{
    const int32_t threshold = OBLogGetThreshold();
    OBLogSetThreshold(threshold - 1 - ConfigurationGetLogLevel());
    const double factor = GetDelayFactorBySerial(serial);
    OBLogSetThreshold(threshold);
    return factor;
}

/* The delay factor from the serial number; without a reply, as for a
 * missing serial. */
static bool ReadDelayFactor(void)
{
    OBStringRef text = nullptr;
    bool replied = ConfigurationCopyStringValue(OBSTR("device.info"), OBSTR("serial"), &text);
    OBHolder<OBStringRef> serial(text);
    __delayFactorBySerial = DelayFactorLoggedAtServiceLevel(serial.get());
    return replied;
}

/* Every setting is read, and each missing one written back, even when an
 * earlier one got no reply. */
static void ReadSettings(void)
{
    DatabaseRef database = ConfigurationGetDatabase();
    bool intervalRead = ReadRecoverIpInterval(database);
    bool enabledRead = ReadIpRecoveryEnabled(database);
    bool factorRead = ReadDelayFactor();
    __recoverSettingsRead = intervalRead && enabledRead && factorRead;
}

OBErrorRef RecoverInitialize(void)
{
    ReadSettings();
    for (SignalsChildRecord &record : __recoverChildRecords)
        SignalsAddChildRecord(&record);
    return nullptr;
}

void RecoverDatabaseConnected(void)
{
    if (!__recoverSettingsRead)
        ReadSettings();
}

/* ---- Network state ---- */

/* Reads the network state; false when the reachability got no reply.
 * The level then shows as none on the panel, as for a missing value. */
static bool ReadNetworkState(void)
{
    DatabaseRef database = ConfigurationGetDatabase();
    __isIpRecoveryEnabled = DatabaseGetBooleanValue(database, NetworkConfigKey(), RecoveryEnabledSubKey());
    OBStringRef text = nullptr;
    bool replied = ConfigurationCopyStringValue(OBSTR("network.state"), OBSTR("reachability"), &text);
    OBHolder<OBStringRef> reachability(text);
    __network_Reachability = ReachabilityLevelForText(reachability.get());
    __isPlixNetEnabled = DatabaseGetBooleanValue(database, OBSTR("vpn.config"), OBSTR("enabled"));
    return replied;
}

void get_network_state_from_database(void)
{
    ReadNetworkState();
}

/* ---- Schedules ---- */

bool __ProcessInterval(RecoverIntervalState *state, double time, double interval, uint32_t maxDelay)
{
    double delay = maxDelay * __delayFactorBySerial;
    int64_t intervalNumber = SaturatingTruncate<int64_t>(std::floor((time + delay) / interval));
    int64_t diff;
    bool overflowed = __builtin_sub_overflow(intervalNumber, state->lastInterval, &diff);

    /* A clock that jumped far (set at boot, or a changed interval): start
     * counting afresh rather than act on a stale record. */
    if (overflowed || diff < -kMaxIntervalJump || diff > kMaxIntervalJump) {
        state->hasLastInterval = 1;
        state->lastInterval = intervalNumber;
        return false;
    }
    /* A clock stepped back by one interval does not repeat that moment. */
    if (diff == -1)
        diff = 0;
    if (state->hasLastInterval == 0) {
        state->hasLastInterval = 1;
        state->lastInterval = intervalNumber;
        return false;
    }
    if (diff == 0)
        return false;
    state->lastInterval = intervalNumber;
    return true;
}

/* ---- Supervision step ---- */

void handle_recover_processes(void)
{
    get_network_state_from_database();
    OBLog(ConfigurationGetLogLevel(), "reachability=%d, PlixNetEnabled=%s", __network_Reachability,
          __isPlixNetEnabled ? "true" : "false");
    OBAbsoluteTime now = OBAbsoluteTimeGetCurrent();
    int32_t required = __isPlixNetEnabled ? kNetworkReachabilityGlobal : kNetworkReachabilityHome;

    double interval = IpCheckInterval();
    if (interval > 0) {
        if (__ProcessInterval(&__recoverIpUpdateState, now + kUpdateNetworkLead, interval, kIpCheckMaxDelay))
            __PerformUpdateNetwork();
        if (__ProcessInterval(&__recoverIpState, now, interval, kIpCheckMaxDelay)) {
            /* Only a reachability actually read may start a recovery: no
             * reply from a busy or restarting server says nothing about
             * the network. */
            if (!ReadNetworkState())
                OBLog(ConfigurationGetLogLevel(), "reachability could not be read; IP recovery not started");
            else if (__network_Reachability < required)
                __PerformRecoverIP();
        }
    }

    /* The check comes first so that its record follows the clock every
     * second, whatever the state. */
    if (__ProcessInterval(&__recoverVpnState, now, kVpnCheckInterval, kVpnCheckMaxDelay) &&
        __network_Reachability >= required && __isPlixNetEnabled)
        __PerformRecoverPlixNet();
}

/* ---- Helper starts ---- */

void __PerformUpdateNetwork(void)
{
    PerformSudoHelper("__PerformUpdateNetwork()", &__UpdateNetworkPid, "--update-network", false);
}

void __PerformRecoverIP(void)
{
    PerformSudoHelper("__PerformRecoverIP()", &__RecoverIpPid, "--recover-ip", true);
}

void __PerformRecoverPlixNet(void)
{
    PerformSudoHelper("__PerformRecoverPlixNet()", &__RecoverPlixNetPid, "--recover-vpn", false);
}

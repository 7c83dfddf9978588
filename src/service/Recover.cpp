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
#include <cstring>
#include <iterator>
#include <limits>

RecoverState __recover;

void _RecoverResetState(void)
{
    __recover = RecoverState{};
}

int32_t RecoverGetNetworkReachability(void)
{
    return __recover.__network_Reachability;
}

bool RecoverIsPlixNetEnabled(void)
{
    return __recover.__isPlixNetEnabled;
}

namespace {

constexpr int64_t kMaxIntervalJump = 20;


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

/* The stored texts of the reachability levels above none; any other text
 * (or none) is none. */
int32_t ReachabilityLevelOfChoice(OBIndex choice)
{
    constexpr int32_t kLevels[] = {kNetworkReachabilityLocal, kNetworkReachabilityHome, kNetworkReachabilityGlobal};
    return choice >= 0 && choice < OBIndex(std::size(kLevels)) ? kLevels[choice] : kNetworkReachabilityNone;
}

/* The interval of the update-network and IP checks in seconds, or 0 when
 * they are off. */
double IpCheckInterval()
{
    if (__recover.__isIpRecoveryEnabled) {
        int32_t minutes = SaturatingTruncate<int32_t>(__recover.__recoverIpInterval);
        return minutes > 0 ? 60.0 * minutes : 0;
    }
    return __recover.__isPlixNetEnabled ? kPlixNetOnlyInterval : 0;
}

/* ---- Start-up and network state ---- */

/* The IP-recovery interval as stored, or the default, written back when
 * missing.  False when the server gave no reply: the default stands in
 * and nothing is written, so that a stored value is never overwritten. */
bool ReadRecoverIpInterval(DatabaseRef database)
{
    bool stored = false;
    bool replied = DatabaseReadKeyExists(database, NetworkConfigKey(), RecoveryIntervalSubKey(), &stored);
    if (stored) {
        __recover.__recoverIpInterval = DatabaseGetDoubleValue(database, NetworkConfigKey(), RecoveryIntervalSubKey());
        return true;
    }
    __recover.__recoverIpInterval = kDefaultRecoverIpIntervalMinutes;
    if (replied)
        DatabaseSetDoubleValue(database, NetworkConfigKey(), RecoveryIntervalSubKey(),
                               kDefaultRecoverIpIntervalMinutes);
    return replied;
}

/* The same for the IP-recovery switch, off by default. */
bool ReadIpRecoveryEnabled(DatabaseRef database)
{
    bool stored = false;
    bool replied = DatabaseReadKeyExists(database, NetworkConfigKey(), RecoveryEnabledSubKey(), &stored);
    if (stored) {
        __recover.__isIpRecoveryEnabled =
            DatabaseGetBooleanValue(database, NetworkConfigKey(), RecoveryEnabledSubKey());
        return true;
    }
    __recover.__isIpRecoveryEnabled = false;
    if (replied)
        DatabaseSetBooleanValue(database, NetworkConfigKey(), RecoveryEnabledSubKey(), false);
    return replied;
}

/* The library logs its computation as a verbose line (level -1): the log
 * threshold is moved by the service's verbosity for the call, so that the
 * lines show with -v as the service's own routine lines do. */
double DelayFactorLoggedAtServiceLevel(OBStringRef serial)
{
    const int32_t threshold = OBLogGetThreshold();
    OBLogSetThreshold(threshold - 1 - ConfigurationGetLogLevel());
    const double factor = GetDelayFactorBySerial(serial);
    OBLogSetThreshold(threshold);
    return factor;
}

/* The delay factor from the serial number; without a reply, as for a
 * missing serial. */
bool ReadDelayFactor(void)
{
    OBStringRef text = nullptr;
    bool replied = ConfigurationCopyStringValue(OBSTR("device.info"), OBSTR("serial"), &text);
    OBHolder<OBStringRef> serial(text);
    __recover.__delayFactorBySerial = DelayFactorLoggedAtServiceLevel(serial.get());
    return replied;
}

/* Every setting is read, and each missing one written back, even when an
 * earlier one got no reply. */
void ReadSettings(void)
{
    DatabaseRef database = ConfigurationGetDatabase();
    bool intervalRead = ReadRecoverIpInterval(database);
    bool enabledRead = ReadIpRecoveryEnabled(database);
    bool factorRead = ReadDelayFactor();
    __recover.settingsRead = intervalRead && enabledRead && factorRead;
}

/* Reads the network state; false when the reachability got no reply.
 * The level then shows as none on the panel, as for a missing value. */
bool ReadNetworkState(void)
{
    DatabaseRef database = ConfigurationGetDatabase();
    __recover.__isIpRecoveryEnabled = DatabaseGetBooleanValue(database, NetworkConfigKey(), RecoveryEnabledSubKey());
    const OBStringRef levels[] = {OBSTR("local"), OBSTR("home"), OBSTR("global")};
    OBIndex choice = kOBNotFound;
    bool replied = ConfigurationReadStringChoice(OBSTR("network.state"), OBSTR("reachability"), levels,
                                                 OBIndex(std::size(levels)), &choice);
    __recover.__network_Reachability = ReachabilityLevelOfChoice(choice);
    __recover.__isPlixNetEnabled = DatabaseGetBooleanValue(database, OBSTR("vpn.config"), OBSTR("enabled"));
    return replied;
}

/* ---- The helpers ---- */

double VpnCheckInterval()
{
    return kVpnCheckInterval;
}

/* Whether a helper whose check fired is started; `required` is the
 * reachability the step asks for. */
bool AlwaysWanted(int32_t)
{
    return true;
}

/* Only a reachability actually read may start a recovery: no reply from
 * a busy or restarting server says nothing about the network. */
bool IpRecoveryWanted(int32_t required)
{
    if (!ReadNetworkState()) {
        OBLog(ConfigurationGetLogLevel(), "reachability could not be read; IP recovery not started");
        return false;
    }
    return __recover.__network_Reachability < required;
}

bool PlixNetRecoveryWanted(int32_t required)
{
    return __recover.__network_Reachability >= required && __recover.__isPlixNetEnabled;
}

/* One recovery helper: TevSudo's option and the line logged at its
 * start; its records in the module's state (the running child, the try
 * count passed after the option, or none; the record of its check); and
 * its schedule. */
struct Helper {
    const char *option;
    const char *startLine;
    int32_t RecoverState::*pid;
    int32_t RecoverState::*tries;
    RecoverIntervalState RecoverState::*check;
    double (*interval)(void); /* seconds; 0 while the check is off */
    double lead;              /* seconds the check looks ahead of the clock */
    uint32_t maxDelay;        /* seconds at delay factor 1 */
    bool (*wanted)(int32_t required);
};

/* In the order the supervision step checks them: the update of the
 * network comes ahead of the IP check of the same interval. */
// clang-format off
const Helper kHelpers[] = {
    {"--update-network", "__PerformUpdateNetwork()", &RecoverState::__UpdateNetworkPid, nullptr,
        &RecoverState::__recoverIpUpdateState, IpCheckInterval, kUpdateNetworkLead, kIpCheckMaxDelay, AlwaysWanted},
    {"--recover-ip", "__PerformRecoverIP()", &RecoverState::__RecoverIpPid, &RecoverState::__RecoverIpTries,
        &RecoverState::__recoverIpState, IpCheckInterval, 0, kIpCheckMaxDelay, IpRecoveryWanted},
    {"--recover-vpn", "__PerformRecoverPlixNet()", &RecoverState::__RecoverPlixNetPid, nullptr,
        &RecoverState::__recoverVpnState, VpnCheckInterval, 0, kVpnCheckMaxDelay, PlixNetRecoveryWanted},
};
// clang-format on

constexpr size_t kHelperCount = std::size(kHelpers);

/* The signals module's records of the helpers' children, one per row:
 * wiring that lives as long as the process, not state that a reset sets
 * back. */
SignalsChildRecord helperChildRecords[kHelperCount];

/* Reaped: a success starts the try count afresh. */
void HelperEnded(const SignalsChildRecord *record, int status)
{
    const Helper &helper = kHelpers[record - helperChildRecords];
    EventsHelperEnded(helper.option, status);
    if (status == 0 && helper.tries != nullptr)
        __recover.*helper.tries = 0;
    __recover.*helper.pid = 0;
}

/* Starts the helper and records its child; argv[0] is always "TevSudo",
 * whatever path is executed.  A start that fails, the command refused
 * included, leaves the record as it was. */
void StartHelper(const Helper &helper)
{
    OBLog(ConfigurationGetLogLevel(), "%s", helper.startLine);
    HelperCommand command;
    bool usable = HelperCommandRead(&command, OBSTR("sudoCommand"), OBSTR("TevSudo"));

    char tries[kTriesTextSize] = "";
    if (helper.tries != nullptr) {
        /* The count advances before the start, whether or not it succeeds. */
        int32_t &count = __recover.*helper.tries;
        count++;
        std::snprintf(tries, sizeof tries, "%d", count);
    }
    if (!usable)
        return;
    const char *const argv[] = {"TevSudo", helper.option, helper.tries != nullptr ? tries : nullptr, nullptr};
    pid_t pid = HelperCommandStart(&command, argv);
    if (pid > 0) {
        __recover.*helper.pid = int32_t(pid);
        EventsHelperStarted(helper.option, helper.tries != nullptr ? __recover.*helper.tries : -1);
    }
}

} // namespace

/* ---- Start-up ---- */

OBErrorRef RecoverInitialize(void)
{
    ReadSettings();
    for (size_t i = 0; i < kHelperCount; i++) {
        helperChildRecords[i].pid = &(__recover.*kHelpers[i].pid);
        helperChildRecords[i].ended = HelperEnded;
        SignalsAddChildRecord(&helperChildRecords[i]);
    }
    return nullptr;
}

void RecoverDatabaseConnected(void)
{
    if (!__recover.settingsRead)
        ReadSettings();
}

void get_network_state_from_database(void)
{
    ReadNetworkState();
}

/* ---- Schedules ---- */

bool __ProcessInterval(RecoverIntervalState *state, double time, double interval, uint32_t maxDelay)
{
    double delay = maxDelay * __recover.__delayFactorBySerial;
    int64_t intervalNumber = SaturatingTruncate<int64_t>(UIFloor((time + delay) / interval));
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
    OBLog(ConfigurationGetLogLevel(), "reachability=%d, PlixNetEnabled=%s", __recover.__network_Reachability,
          __recover.__isPlixNetEnabled ? "true" : "false");
    OBAbsoluteTime now = OBAbsoluteTimeGetCurrent();
    int32_t required = __recover.__isPlixNetEnabled ? kNetworkReachabilityGlobal : kNetworkReachabilityHome;

    /* Each check comes before its helper is wanted, so that its record
     * follows the clock every second while its schedule is on. */
    for (const Helper &helper : kHelpers) {
        double interval = helper.interval();
        if (interval > 0 &&
            __ProcessInterval(&(__recover.*helper.check), now + helper.lead, interval, helper.maxDelay) &&
            helper.wanted(required))
            StartHelper(helper);
    }
}

void __RecoverStartHelper(const char *option)
{
    for (const Helper &helper : kHelpers)
        if (std::strcmp(helper.option, option) == 0)
            StartHelper(helper);
}

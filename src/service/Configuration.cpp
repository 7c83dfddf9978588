// SPDX-License-Identifier: MIT
/*
 * Configuration.cpp - the service settings: the command line, the
 * service's database object and the wall clock.
 */
#include "ConfigurationPrivate.h"

#include <Common/Misc.h>
#include <ObelCoreFoundation/OBHolder.hpp>

#include <cmath>
#include <cstdlib>
#include <getopt.h>

/* ---- Service settings, at their values at process start ---- */

DatabaseRef __configurationDatabase = nullptr;
int32_t __configurationLogLevel = -1;
bool __dryrun = false;
bool __configurationStartupFailed = false;
RepeatedFailure __configurationDatabaseSilence;

void _ConfigurationResetState(void)
{
    __configurationLogLevel = -1;
    __dryrun = false;
    __configurationStartupFailed = false;
    __configurationDatabaseSilence = RepeatedFailure{};
}

/* ---- Command line ---- */

static const struct option __kConfigurationLongOptions[] = {
    {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},
    {"dryrun", no_argument, nullptr, 'n'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

OBErrorRef ConfigurationInitialize(int argc, char **argv)
{
    _ConfigurationResetState();
    optind = 0; /* a full re-initialisation of getopt, so the line can be read again */
    for (;;) {
        int option = getopt_long(argc, argv, "vqnh", __kConfigurationLongOptions, nullptr);
        if (option == -1)
            break;
        switch (option) {
        case 'v': __configurationLogLevel++; break;
        case 'q': __configurationLogLevel--; break;
        case 'n': __dryrun = true; break;
        case 'h': OBShow(OBSTR("Tev2UI...")); std::exit(0);
        default: break; /* getopt_long has reported it; reading goes on */
        }
    }
    __configurationDatabase = DatabaseCreate(nullptr);
    if (__configurationDatabase == nullptr)
        return ConfigurationCreateStartupError(OBSTR("the database object could not be made"));
    return nullptr;
}

OBErrorRef ConfigurationCreateStartupError(OBStringRef message)
{
    __configurationStartupFailed = true;
    OBErrorRef error = _ErrorCreateApplicationError(nullptr, message);
    if (error == nullptr)
        OBSysLog(0, "%@", message);
    return error;
}

bool ConfigurationStartupFailed(void)
{
    return __configurationStartupFailed;
}

int32_t ConfigurationGetLogLevel(void)
{
    return __configurationLogLevel;
}

int32_t ConfigurationGetWarningLevel(void)
{
    return __configurationLogLevel + 1;
}

bool ConfigurationIsDryRun(void)
{
    return __dryrun;
}

DatabaseRef ConfigurationGetDatabase(void)
{
    return __configurationDatabase;
}

/* The reply as it came: data, the null object of a missing value, or
 * NULL when none came.  The service's object is unrestricted, so NULL
 * never means refused. */
static OBTypeRef CopyRawValue(OBStringRef key, OBStringRef subKey)
{
    return DatabaseCopyTypeValue(__configurationDatabase, key, subKey, 0);
}

OBStringRef _ConfigurationCreateTextFromValue(OBTypeRef value)
{
    OBTypeID type = OBGetTypeID(value);
    if (type == OBStringGetTypeID())
        return static_cast<OBStringRef>(OBRetain(value));
    if (type == OBDataGetTypeID())
        return OBStringCreateFromExternalRepresentation(nullptr, static_cast<OBDataRef>(value), kOBStringEncodingUTF8);
    return nullptr;
}

/* The loss and the return are said once each, whatever the reads in
 * between: no summary lines for the database. */
static void NoteDatabaseReply(bool replied)
{
    if (replied && !RepeatedFailureIsFailing(&__configurationDatabaseSilence))
        return; /* the usual case: one test */
    const char *endpoint = _DatabaseGetEndpointName();
    const char *at = endpoint != nullptr ? " at " : "";
    if (endpoint == nullptr)
        endpoint = "";
    if (!replied) {
        if (RepeatedFailureCount(&__configurationDatabaseSilence, "no reply", 0))
            JournalWarning(ConfigurationGetWarningLevel(), "the database%s%s is not answering", at, endpoint);
        return;
    }
    const uint64_t failures = RepeatedFailureEnd(&__configurationDatabaseSilence);
    if (failures > 0)
        JournalWarning(ConfigurationGetWarningLevel(), "the database%s%s answers again after %llu failure%s", at,
                       endpoint, static_cast<unsigned long long>(failures), failures == 1 ? "" : "s");
}

bool ConfigurationCopyStringValue(OBStringRef key, OBStringRef subKey, OBStringRef *outText)
{
    OBHolder<OBTypeRef> value(CopyRawValue(key, subKey));
    NoteDatabaseReply(bool(value));
    if (!value)
        return false;
    *outText = _ConfigurationCreateTextFromValue(value.get());
    return true;
}

bool ConfigurationDatabaseAnswers(void)
{
    return !RepeatedFailureIsFailing(&__configurationDatabaseSilence);
}

bool ConfigurationConnectDatabase(void)
{
    if (DatabaseGetRedisConnection() != nullptr || !_DatabaseConnectModule())
        return false;
    const char *endpoint = _DatabaseGetEndpointName();
    OBLog(__configurationLogLevel, "connected to the database at %s\n", endpoint != nullptr ? endpoint : "?");
    return true;
}

void ConfigurationFinalize(void)
{
    if (__configurationDatabase == nullptr)
        return;
    OBRelease(__configurationDatabase);
    __configurationDatabase = nullptr;
}

/* ---- Wall clock ---- */

int64_t UIWallClockSeconds(void)
{
    return int64_t(std::floor(OBAbsoluteTimeGetCurrent() + kOBAbsoluteTimeIntervalSince1970));
}

bool UISecondIsOdd(int64_t seconds)
{
    return (seconds & 1) != 0;
}

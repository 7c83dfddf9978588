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

ConfigurationState __configuration;

/* The database object is left to ConfigurationFinalize. */
void _ConfigurationResetState(void)
{
    // The assignment below replaces the whole structure, which holds the only copy of the owned
    // database reference, so the pointer is carried across by hand. Any other field falls back to
    // its initialiser.
    const DatabaseRef database = __configuration.__configurationDatabase;
    __configuration = ConfigurationState{};
    __configuration.__configurationDatabase = database;
}

/* ---- Command line ---- */

namespace {

// The letters match the short option string, so one switch serves both spellings. The all-zero row
// ends the table for getopt_long and must stay last.
const struct option __kConfigurationLongOptions[] = {
    {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},
    {"dryrun", no_argument, nullptr, 'n'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

} // namespace

OBErrorRef ConfigurationInitialize(int argc, char **argv)
{
    _ConfigurationResetState();
    optind = 0; /* a full re-initialisation of getopt, so the line can be read again */
    for (;;) {
        int option = getopt_long(argc, argv, "vqnh", __kConfigurationLongOptions, nullptr);
        if (option == -1)
            break;
        switch (option) {
        // Each repetition moves the level by one from its start at -1: -v gives 0, -vv gives 1, -q
        // gives -2.
        case 'v': __configuration.__configurationLogLevel++; break;
        case 'q': __configuration.__configurationLogLevel--; break;
        case 'n': __configuration.__dryrun = true; break;
        // Ends the process while options are still being read, before the database object is
        // created.
        case 'h': OBShow(OBSTR("Tev2UI...")); std::exit(0);
        default: break; /* getopt_long has reported it; reading goes on */
        }
    }
    __configuration.__configurationDatabase = DatabaseCreate(nullptr);
    if (__configuration.__configurationDatabase == nullptr)
        return ConfigurationCreateStartupError(OBSTR("the database object could not be made"));
    return nullptr;
}

OBErrorRef ConfigurationCreateStartupError(OBStringRef message)
{
    // Set before the error object is attempted: if that comes back NULL, Tev2UIMain still sees the
    // failure through ConfigurationStartupFailed and exits with status 1.
    __configuration.startupFailed = true;
    OBErrorRef error = _ErrorCreateApplicationError(nullptr, message);
    if (error == nullptr)
        OBSysLog(0, "%@", message);
    return error;
}

bool ConfigurationStartupFailed(void)
{
    return __configuration.startupFailed;
}

int32_t ConfigurationGetLogLevel(void)
{
    return __configuration.__configurationLogLevel;
}

int32_t ConfigurationGetWarningLevel(void)
{
    return __configuration.__configurationLogLevel + 1;
}

bool ConfigurationIsDryRun(void)
{
    return __configuration.__dryrun;
}

DatabaseRef ConfigurationGetDatabase(void)
{
    return __configuration.__configurationDatabase;
}

// Both successful branches hand over a reference, the string by a retain and the data by a newly
// created string, so the caller releases either in the same way.
OBStringRef _ConfigurationCreateTextFromValue(OBTypeRef value)
{
    OBTypeID type = OBGetTypeID(value);
    if (type == OBStringGetTypeID())
        return static_cast<OBStringRef>(OBRetain(value));
    if (type == OBDataGetTypeID())
        return OBStringCreateFromExternalRepresentation(nullptr, static_cast<OBDataRef>(value), kOBStringEncodingUTF8);
    return nullptr;
}

namespace {

/* The loss and the return are said once each, whatever the reads in
 * between: no summary lines for the database. */
void NoteDatabaseReply(bool replied)
{
    if (replied && !RepeatedFailureIsFailing(&__configuration.databaseSilence))
        return; /* the usual case: one test */
    // Without an endpoint name both inserts are empty and the line reads "the database is not
    // answering". The choice of " at " has to precede the replacement of the NULL name.
    const char *endpoint = _DatabaseGetEndpointName();
    const char *at = endpoint != nullptr ? " at " : "";
    if (endpoint == nullptr)
        endpoint = "";
    if (!replied) {
        if (RepeatedFailureCount(&__configuration.databaseSilence, "no reply", 0))
            JournalWarning(ConfigurationGetWarningLevel(), "the database%s%s is not answering", at, endpoint);
        return;
    }
    // Ends the run of failures and yields its length. Three silent reads and then a reply give one
    // warning at the loss and one "after 3 failures" here.
    const uint64_t failures = RepeatedFailureEnd(&__configuration.databaseSilence);
    if (failures > 0)
        JournalWarning(ConfigurationGetWarningLevel(), "the database%s%s answers again after %llu failure%s", at,
                       endpoint, static_cast<unsigned long long>(failures), failures == 1 ? "" : "s");
}

} // namespace

bool ConfigurationCopyStringValue(OBStringRef key, OBStringRef subKey, OBStringRef *outText)
{
    const bool replied = DatabaseReadStringValue(__configuration.__configurationDatabase, key, subKey, outText);
    NoteDatabaseReply(replied);
    return replied;
}

bool ConfigurationReadStringChoice(OBStringRef key, OBStringRef subKey, const OBStringRef *choices, OBIndex count,
                                   OBIndex *outIndex)
{
    // Shares its failure count with ConfigurationCopyStringValue: two silent reads there and one
    // here make a single run of three, and a reply to either ends it.
    const bool replied =
        DatabaseReadStringChoice(__configuration.__configurationDatabase, key, subKey, choices, count, outIndex);
    NoteDatabaseReply(replied);
    return replied;
}

bool ConfigurationDatabaseAnswers(void)
{
    return !RepeatedFailureIsFailing(&__configuration.databaseSilence);
}

bool ConfigurationConnectDatabase(void)
{
    // The connection test comes first, so a connected service makes no attempt. False means either
    // already connected or still without a server; the 1 s tick calls RecoverDatabaseConnected
    // only on true.
    if (DatabaseGetRedisConnection() != nullptr || !_DatabaseConnectModule())
        return false;
    const char *endpoint = _DatabaseGetEndpointName();
    OBLog(__configuration.__configurationLogLevel, "connected to the database at %s\n",
          endpoint != nullptr ? endpoint : "?");
    return true;
}

void ConfigurationFinalize(void)
{
    if (__configuration.__configurationDatabase == nullptr)
        return;
    OBRelease(__configuration.__configurationDatabase);
    // Cleared so that a second call does nothing and later callers of ConfigurationGetDatabase get
    // NULL instead of a released object.
    __configuration.__configurationDatabase = nullptr;
}

/* ---- Wall clock ---- */

/* As floor(), which would make the service map libm for this alone:
 * doubles of 2^52 and beyond (and infinities, NaN) are whole already. */
double UIFloor(double value)
{
    // Written as a negated "less than" because every comparison with NaN is false: NaN returns
    // here and never reaches the integer cast, which is undefined for it.
    if (!(std::fabs(value) < 0x1p52))
        return value;
    // The cast cuts towards zero, which is one too high for negative fractions: -1.5 becomes -1,
    // which is greater, so -2 is returned. 2.7 becomes 2 and stays.
    const double whole = double(int64_t(value));
    return whole > value ? whole - 1 : whole;
}

int64_t UIWallClockSeconds(void)
{
    return int64_t(UIFloor(OBAbsoluteTimeGetCurrent() + kOBAbsoluteTimeIntervalSince1970));
}

bool UISecondIsOdd(int64_t seconds)
{
    // The bit test also holds for negative seconds: -3 & 1 is 1, whereas -3 % 2 is -1.
    return (seconds & 1) != 0;
}

/* SPDX-License-Identifier: MIT */
/*
 * Configuration.h - the service settings every module reads: the command
 * line (log level, dry run), the service's database object and the wall
 * clock.
 *
 * This module sits below all others and calls none of them: any module
 * may read a setting without reaching back into the run that calls it.
 */
#ifndef TEV2UI_CONFIGURATION_H
#define TEV2UI_CONFIGURATION_H

#include <Common/Database.h>
#include <ObelCoreFoundation/ObelCoreFoundation.h>

#include <cstdint>

/* Reads the command line into the settings and creates the database
 * object; ends the process itself for -h.  NULL, or an error when the
 * database object could not be made. */
OBErrorRef ConfigurationInitialize(int argc, char **argv);
/* Borrowed: the caller does not release it.  NULL until created. */
DatabaseRef ConfigurationGetDatabase(void);
/* Releases the database object, if there is one. */
void ConfigurationFinalize(void);
/* Makes the database connection when there is none (no server answered
 * at start, or none has since): true when this call made it, which is
 * then logged once.  Each call is one attempt at the endpoints in order;
 * the 1 s tick makes it, so attempts come at most once a second. */
bool ConfigurationConnectDatabase(void);

/* The level of every log line. */
int32_t ConfigurationGetLogLevel(void);
/* The level of a warning: one above the routine lines', so that the
 * quiet default shows it and one -q hides it. */
int32_t ConfigurationGetWarningLevel(void);
/* True when button actions are only logged (--dryrun, -n). */
bool ConfigurationIsDryRun(void);

/* A read through the service's database object that tells a missing value
 * from no reply at all (DatabaseReadStringValue): false when the server
 * gave no reply (stalled, busy saving, restarting), and then *outText is
 * left alone.  A missing value is a reply: NULL text.  The value is read
 * as DatabaseCopyStringValue reads it.
 *
 * Its outcome, and that of ConfigurationReadStringChoice, is how the
 * service knows whether the database answers (the network state is read
 * that way every second, so no command is added for it): the first read
 * without a reply logs the warning "the database at ENDPOINT is not
 * answering", the first reply after them "the database at ENDPOINT
 * answers again after N failures". */
bool ConfigurationCopyStringValue(OBStringRef key, OBStringRef subKey, OBStringRef *outText);
/* The same read for a value that is one of a few texts
 * (DatabaseReadStringChoice): *outIndex the choice stored, or kOBNotFound. */
bool ConfigurationReadStringChoice(OBStringRef key, OBStringRef subKey, const OBStringRef *choices, OBIndex count,
                                   OBIndex *outIndex);
/* False from a read of ConfigurationCopyStringValue that got no reply to
 * the next that got one; true before the first read. */
bool ConfigurationDatabaseAnswers(void);
/* The text of a value as DatabaseCopyTypeValue(…, 0) gave it (a string,
 * or data holding UTF-8), owned by the caller; NULL for anything else,
 * bytes that are not UTF-8 among them. */
OBStringRef _ConfigurationCreateTextFromValue(OBTypeRef value);

/* For a start-up step that could not be done: its error (NULL when
 * memory is too short even for that; the message is then logged), and
 * the failure kept, so that start-up stops either way. */
OBErrorRef ConfigurationCreateStartupError(OBStringRef message);
/* Whether a start-up step failed since the process started. */
bool ConfigurationStartupFailed(void);

/* The largest whole number not above `value` (floor). */
double UIFloor(double value);

/* The wall clock in whole seconds since the Unix epoch, read through the
 * object library's (replaceable) clock; on the device this is time(). */
int64_t UIWallClockSeconds(void);

/* The blink phase of a whole second: true in odd seconds.  A blinking
 * indicator line is high in even seconds of the wall clock; the LED bar's
 * erase warning is lit in its odd seconds, and the edge of the usage bar
 * in odd seconds of absolute time. */
bool UISecondIsOdd(int64_t seconds);

/* The log level, the dry-run flag and whether the database answers back
 * at their values at process start (tests).  The database object is an owned reference that
 * ConfigurationFinalize releases; this leaves it alone. */
void _ConfigurationResetState(void);

#endif

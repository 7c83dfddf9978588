/*
 * Frame.h - the service's frame: start-up and tear-down, the command line
 * and the service settings, the run loop and the three timers of the run.
 *
 * The timer callbacks are the service's algorithm: each one is the
 * sequence of module calls its tick makes.
 */
#ifndef TEV2UI_FRAME_H
#define TEV2UI_FRAME_H

#include <Common/Database.h>
#include <ObelCoreFoundation/ObelCoreFoundation.h>

#include <cstdint>

/* What main does: start-up, the run, tear-down; the exit status (0 or 1). */
int Tev2UIMain(int argc, char **argv);

/* Reads the command line into the settings below and creates the
 * database object; ends the process itself for -h.  Always NULL. */
OBErrorRef ConfigurationInitialize(int argc, char **argv);
/* Borrowed: the caller does not release it. */
DatabaseRef ConfigurationGetDatabase(void);
/* Releases the database object, if there is one. */
void ConfigurationFinalize(void);

/* A read through the service's database object that tells a missing value
 * from no reply at all, as DatabaseReadBooleanValue does for booleans:
 * false when the server gave no reply (stalled, busy saving, restarting),
 * and then *outText is left alone.  A missing value is a reply: NULL text.
 * The value is read as DatabaseCopyStringValue reads it. */
bool ConfigurationCopyStringValue(OBStringRef key, OBStringRef subKey, OBStringRef *outText);
/* The text of a value as DatabaseCopyTypeValue(…, 0) gave it (a string,
 * or data holding UTF-8), owned by the caller; NULL for anything else,
 * bytes that are not UTF-8 among them. */
OBStringRef _ConfigurationCreateTextFromValue(OBTypeRef value);

/* Registers the exit handler, adds the three timers of the run and runs
 * the run loop until SIGTERM stops it; then publishes the panel as the
 * exit handler will leave it.  Always NULL. */
OBErrorRef UIProcess(void);
/* The exit handler: darkens the LED bar. */
void __UIAtExitCallBack(void);

/* The ticks of the run (timers made by UIProcess). */
void __UITimerCallBack(OBRunLoopTimerRef timer, void *context);   /* 20 ms */
void __UITimer1sCallBack(OBRunLoopTimerRef timer, void *context); /* 1 s */
void __UITimer2sCallBack(OBRunLoopTimerRef timer, void *info);    /* 2 s */

/* vsnprintf into a 10000-byte buffer, written with one write(); the
 * length the formatting reported. */
int32_t fdprintf(int fd, const char *format, ...) OB_FORMAT(2, 3);

/* The wall clock in whole seconds since the Unix epoch, read through the
 * object library's (replaceable) clock; on the device this is time(). */
int64_t UIWallClockSeconds(void);

/* Every variable of the service state back at its value at process
 * start, module by module (tests).  The database object and the signals
 * timer are owned references: ConfigurationFinalize and SignalsFinalize
 * release them; this leaves them alone. */
void ServiceResetState(void);

/* The service settings, fixed once the command line has been read. */
extern DatabaseRef __configurationDatabase; /* owned; NULL until created */
extern int32_t __configurationLogLevel;     /* the level of every log line */
extern bool __dryrun;                       /* button actions only logged */

void _ConfigurationResetState(void);

#endif

/*
 * HelperCommand.h - the one way the service starts a program: the helper
 * command TevSudo and the transfer tool TevTransfer, as children.
 *
 * The command is read from "device.environment" by the service, before
 * the fork: a child never uses the database, whose connection it would
 * share with the service.  It is checked there too, so that a command
 * that cannot be run starts no child at all; the caller treats it as a
 * start that failed.  The child gets SIGPIPE's default action back (the
 * service ignores it), keeps the service's blocked signals, and ends with
 * _exit(127) when exec fails.  exec searches PATH when the command holds
 * no slash.  Nothing waits for the child here: the SIGCHLD handling reaps
 * it.
 */
#ifndef TEV2UI_HELPER_COMMAND_H
#define TEV2UI_HELPER_COMMAND_H

#include <ObelCoreFoundation/ObelCoreFoundation.h>

#include <sys/types.h>

enum { kHelperCommandPathSize = 1024 };

typedef struct HelperCommand {
    char path[kHelperCommandPathSize]; /* the command's text, NUL-terminated */
} HelperCommand;

/* Reads "device.environment"/subKey into `command`; `defaultCommand`
 * when there is no value (or no reply).  False, with a log line, when
 * the value cannot be run: empty, not UTF-8 text, holding a NUL, or too
 * long for the path buffer (1023 bytes). */
bool HelperCommandRead(HelperCommand *command, OBStringRef subKey, OBStringRef defaultCommand);

/* Starts the command with `argv` (argv[0] as the caller names the
 * program, then the options, NULL-terminated).  Returns the child's
 * process id, or -1 when fork failed. */
pid_t HelperCommandStart(const HelperCommand *command, const char *const argv[]);

/* The child's part of a start, for a caller with work of its own there:
 * it runs after SIGPIPE has been reset, ends with HelperCommandExec and
 * returns only when exec failed. */
typedef int (*HelperCommandChildFunction)(const HelperCommand *command, const void *context);
/* HelperCommandStart with `child` run in the child in place of the exec. */
pid_t HelperCommandStartWith(const HelperCommand *command, HelperCommandChildFunction child, const void *context);
/* In the child: replaces the process with the command; returns -1 when
 * exec failed. */
int HelperCommandExec(const HelperCommand *command, const char *const argv[]);

#endif

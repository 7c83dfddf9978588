/* SPDX-License-Identifier: MIT */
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
 * _exit(127) when exec fails.  Nothing waits for the child here: the
 * SIGCHLD handling reaps it.
 *
 * The service runs as root, and the database can be written by more
 * accounts than root: a command is run only when no other account can
 * have put it there or change it, nor have brought it on a file system
 * of its own (HelperCommandResolveTrusted).  What
 * runs is the absolute path that was checked, never a second PATH search.
 */
#ifndef TEV2UI_HELPER_COMMAND_H
#define TEV2UI_HELPER_COMMAND_H

#include <ObelCoreFoundation/ObelCoreFoundation.h>

#include <sys/types.h>

enum { kHelperCommandPathSize = 1024 };

typedef struct HelperCommand {
    char text[kHelperCommandPathSize]; /* the command as configured, NUL-terminated */
    char path[kHelperCommandPathSize]; /* the checked absolute path that is run */
} HelperCommand;

/* Room for the reason HelperCommandResolveTrusted gives. */
enum { kHelperCommandReasonSize = kHelperCommandPathSize + 80 };

/* Finds the file `text` names and checks that only a trusted account
 * (root or the service's own effective uid) can have put it there or
 * change it.  `text` is an absolute path, or a bare name looked up in
 * PATH as execvp looks it up (the first executable file; "/bin:/usr/bin"
 * when PATH is unset).  True with the file's real absolute path in
 * `resolved` (kHelperCommandPathSize bytes) when the file and every
 * directory above it are owned by a trusted account and writable by no
 * other (a directory with the sticky bit may be: others cannot replace
 * what a trusted account put there), and when they lie on the device's
 * own file systems: the file not on a mount flagged nosuid or nodev,
 * neither it nor a directory above it on FUSE, on removable media or on
 * a block device sysfs does not show (the disk the root file system lies
 * on is the device's own).  Else false, with why in `reason`
 * (kHelperCommandReasonSize bytes).  Touches no database. */
bool HelperCommandResolveTrusted(const char *text, char *resolved, char *reason);

/* The one way a caller finds its helper command: "device.environment"/
 * subKey into `command`, or `defaultCommand` when there is no value (or
 * no reply), or when `subKey` is NULL (then nothing is read).  Reset and
 * erase read "sudoPath", the recovery helpers "sudoCommand" (both with
 * "TevSudo" as the default), the transfer "transferCommand"
 * ("TevTransfer"); the lazy VPN reconfiguration takes "TevSudo" alone.
 * False, with why in `reason` (kHelperCommandReasonSize bytes), when the
 * command cannot be run: empty, not UTF-8 text, holding a NUL, too long
 * for the path buffer (1023 bytes), or not trusted
 * (HelperCommandResolveTrusted). */
bool HelperCommandFind(HelperCommand *command, OBStringRef subKey, OBStringRef defaultCommand, char *reason);

/* HelperCommandFind from "device.environment"/subKey; a command that
 * cannot be run is logged ("the command in device.environment/subKey
 * cannot be run: why"). */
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
/* In the child: replaces the process with the command's checked path;
 * returns -1 when exec failed. */
int HelperCommandExec(const HelperCommand *command, const char *const argv[]);

#endif

/* SPDX-License-Identifier: MIT */
/*
 * tevdb_password.c - reading a password without showing it.
 *
 * On a terminal the password is asked for with echo off; a signal that
 * asks the tool to end meanwhile makes the read return, and the echo is
 * given back in the normal flow (tevdb_interrupt.c).  Scripts hand it over
 * on standard input (--password-stdin), one line each.  A password on the
 * command line is taken only when given explicitly, with a warning: other
 * users of the device can read a process's arguments.  The tool's own
 * copies are wiped once the string is made, and from the first password on
 * the process is non-dumpable: the library's copies of the string are
 * freed, not wiped.  No password is ever printed or logged.
 */
#include "tevdb.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

enum { kMaximumLength = 1024 };

/* Byte by byte from the descriptor: a stdio buffer would keep the rest of
 * the input, passwords included, unwiped; and a read that blocks only after
 * TevdbWaitReadable said there is input cannot miss an ending signal. */
TevdbReadResult TevdbReadLine(char *buffer, size_t size)
{
    size_t length = 0;
    bool ended = false;
    for (;;) {
        if (!TevdbWaitReadable(STDIN_FILENO))
            return kTevdbReadInterrupted;
        char c;
        ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR)
            continue; /* the wait tells whether the signal ends the tool */
        if (got < 0)
            return kTevdbReadError;
        if (got == 0) {
            ended = true;
            break;
        }
        if (c == '\n')
            break;
        if (c == '\0')
            return kTevdbReadNulByte;
        if (length + 1 >= size)
            return kTevdbReadTooLong;
        buffer[length++] = c;
    }
    buffer[length] = '\0';
    return ended && length == 0 ? kTevdbReadEnd : kTevdbReadLine;
}

void TevdbKeepSecretsIn(void)
{
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

/* ---- The terminal's echo ---- */

static struct termios __savedTerminal;

/* `discardTypedAhead`: what was typed before the prompt is not its answer. */
static bool EchoOff(bool discardTypedAhead)
{
    struct termios quiet;
    if (tcgetattr(STDIN_FILENO, &__savedTerminal) != 0)
        return false;
    quiet = __savedTerminal;
    quiet.c_lflag &= ~(tcflag_t)ECHO;
    quiet.c_lflag |= ECHONL;
    return tcsetattr(STDIN_FILENO, discardTypedAhead ? TCSAFLUSH : TCSANOW, &quiet) == 0;
}

static void EchoOn(void)
{
    tcsetattr(STDIN_FILENO, TCSANOW, &__savedTerminal);
}

/* With a prompt, or without (--password-stdin typed on a terminal). */
static TevdbReadResult AskTerminal(const char *prompt, char *buffer, size_t size)
{
    /* Echo off before the prompt, so that the answer to it is never shown. */
    if (!EchoOff(prompt != NULL))
        return kTevdbReadError;
    if (prompt != NULL) {
        fprintf(stderr, "%s: ", prompt);
        fflush(stderr);
    }
    TevdbReadResult result = TevdbReadLine(buffer, size);
    EchoOn();
    /* ECHONL showed the newline of an answer; an interrupted line has none. */
    if (result == kTevdbReadInterrupted && prompt != NULL)
        fputc('\n', stderr);
    return result;
}

/* ---- One password ---- */

static bool ReportReadFailure(TevdbReadResult result, int *outStatus)
{
    switch (result) {
    case kTevdbReadLine: return true;
    case kTevdbReadEnd: TevdbError("no password on standard input"); break;
    case kTevdbReadTooLong: TevdbError("the password is longer than %d bytes", kMaximumLength - 1); break;
    case kTevdbReadNulByte: TevdbError("the password holds a zero byte"); break;
    case kTevdbReadError: TevdbError("the password could not be read"); break;
    case kTevdbReadInterrupted: break; /* the tool ends by the signal */
    }
    *outStatus = result == kTevdbReadError || result == kTevdbReadInterrupted ? kTevdbFailure : kTevdbUsage;
    return false;
}

/* Into `buffer`: the option's text, a line of standard input, or the
 * terminal's answer (twice, compared, when confirming). */
static bool ReadPassword(const TevdbArguments *arguments, const char *given, const char *prompt, bool confirm,
                         char *buffer, int *outStatus)
{
    if (given != NULL) {
        TevdbWarning("a password on the command line can be seen by other users of this device; "
                     "prefer the prompt or --password-stdin");
        size_t length = strlen(given);
        if (length >= kMaximumLength)
            return ReportReadFailure(kTevdbReadTooLong, outStatus);
        memcpy(buffer, given, length + 1);
        /* The arguments stay readable in /proc/PID/cmdline: blanked there
         * too, it is seen only until now. */
        explicit_bzero((char *)given, length);
        return true;
    }
    bool terminal = isatty(STDIN_FILENO);
    if (arguments->passwordStdin) {
        TevdbReadResult result =
            terminal ? AskTerminal(NULL, buffer, kMaximumLength) : TevdbReadLine(buffer, kMaximumLength);
        return ReportReadFailure(result, outStatus);
    }
    if (!terminal) {
        TevdbError("no terminal to ask for the password on: use --password-stdin");
        *outStatus = kTevdbUsage;
        return false;
    }
    if (!ReportReadFailure(AskTerminal(prompt, buffer, kMaximumLength), outStatus))
        return false;
    if (!confirm)
        return true;
    char again[kMaximumLength];
    bool same = ReportReadFailure(AskTerminal("Retype the password", again, sizeof again), outStatus);
    if (same && strcmp(again, buffer) != 0) {
        TevdbError("the passwords do not match");
        *outStatus = kTevdbFailure;
        same = false;
    }
    explicit_bzero(again, sizeof again);
    return same;
}

OBStringRef TevdbCreatePassword(const TevdbArguments *arguments, const char *given, const char *prompt, bool confirm,
                                int *outStatus)
{
    TevdbKeepSecretsIn();
    char buffer[kMaximumLength];
    OBStringRef password = NULL;
    *outStatus = kTevdbSuccess;
    if (ReadPassword(arguments, given, prompt, confirm, buffer, outStatus)) {
        password = TevdbCreateText(buffer);
        if (password == NULL && TevdbRanOutOfMemory()) {
            *outStatus = kTevdbFailure;
        } else if (password == NULL) {
            TevdbError("the password is not valid UTF-8");
            *outStatus = kTevdbUsage;
        }
    }
    explicit_bzero(buffer, sizeof buffer);
    return password;
}

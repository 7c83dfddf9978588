/*
 * tevdb_password.c - reading a password without showing it.
 *
 * On a terminal the password is asked for with echo off; a signal that
 * ends the tool meanwhile gives the terminal its echo back first.  Scripts
 * hand it over on standard input (--password-stdin), one line each.  A
 * password on the command line is taken only when given explicitly, with a
 * warning: other users of the device can read a process's arguments.
 * The tool's own copies are wiped once the string is made; no password is
 * ever printed or logged.
 */
#include "tevdb.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

enum { kMaximumLength = 1024 };

typedef enum { kReadLine, kReadEnd, kReadTooLong, kReadNulByte, kReadError } ReadResult;

/* One line of standard input without its "\n"; a last line may lack it. */
static ReadResult ReadLine(char *buffer, size_t size)
{
    size_t length = 0;
    int c;
    while ((c = getc(stdin)) != EOF && c != '\n') {
        if (c == '\0')
            return kReadNulByte;
        if (length + 1 >= size)
            return kReadTooLong;
        buffer[length++] = (char)c;
    }
    buffer[length] = '\0';
    if (c == EOF && ferror(stdin))
        return kReadError;
    if (c == EOF && length == 0)
        return kReadEnd;
    return kReadLine;
}

/* ---- The terminal's echo ---- */

static struct termios __savedTerminal;
static volatile sig_atomic_t __echoOff;

static void RestoreEchoAndDie(int signalNumber)
{
    if (__echoOff)
        tcsetattr(STDIN_FILENO, TCSANOW, &__savedTerminal);
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

static const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

/* `discardTypedAhead`: what was typed before the prompt is not its answer. */
static bool EchoOff(bool discardTypedAhead)
{
    struct termios quiet;
    if (tcgetattr(STDIN_FILENO, &__savedTerminal) != 0)
        return false;
    for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; i++)
        signal(kEndingSignals[i], RestoreEchoAndDie);
    quiet = __savedTerminal;
    quiet.c_lflag &= ~(tcflag_t)ECHO;
    quiet.c_lflag |= ECHONL;
    __echoOff = 1;
    if (tcsetattr(STDIN_FILENO, discardTypedAhead ? TCSAFLUSH : TCSANOW, &quiet) != 0) {
        __echoOff = 0;
        return false;
    }
    return true;
}

static void EchoOn(void)
{
    tcsetattr(STDIN_FILENO, TCSANOW, &__savedTerminal);
    __echoOff = 0;
    for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; i++)
        signal(kEndingSignals[i], SIG_DFL);
}

/* With a prompt, or without (--password-stdin typed on a terminal). */
static ReadResult AskTerminal(const char *prompt, char *buffer, size_t size)
{
    /* Echo off before the prompt, so that the answer to it is never shown. */
    if (!EchoOff(prompt != NULL))
        return kReadError;
    if (prompt != NULL) {
        fprintf(stderr, "%s: ", prompt);
        fflush(stderr);
    }
    ReadResult result = ReadLine(buffer, size);
    EchoOn();
    return result;
}

/* ---- One password ---- */

static bool ReportReadFailure(ReadResult result, int *outStatus)
{
    switch (result) {
    case kReadLine: return true;
    case kReadEnd: TevdbError("no password on standard input"); break;
    case kReadTooLong: TevdbError("the password is longer than %d bytes", kMaximumLength - 1); break;
    case kReadNulByte: TevdbError("the password holds a zero byte"); break;
    case kReadError: TevdbError("the password could not be read"); break;
    }
    *outStatus = result == kReadError ? kTevdbFailure : kTevdbUsage;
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
        if (strlen(given) >= kMaximumLength)
            return ReportReadFailure(kReadTooLong, outStatus);
        strcpy(buffer, given);
        return true;
    }
    bool terminal = isatty(STDIN_FILENO);
    if (arguments->passwordStdin) {
        ReadResult result = terminal ? AskTerminal(NULL, buffer, kMaximumLength) : ReadLine(buffer, kMaximumLength);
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
    char buffer[kMaximumLength];
    OBStringRef password = NULL;
    *outStatus = kTevdbSuccess;
    if (ReadPassword(arguments, given, prompt, confirm, buffer, outStatus)) {
        password = OBStringCreateWithCString(NULL, buffer, kOBStringEncodingUTF8);
        if (password == NULL) {
            TevdbError("the password is not valid UTF-8");
            *outStatus = kTevdbUsage;
        }
    }
    explicit_bzero(buffer, sizeof buffer);
    return password;
}

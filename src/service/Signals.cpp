// SPDX-License-Identifier: MIT
/*
 * Signals.cpp - SIGHUP, SIGCHLD and SIGTERM, handled only inside a
 * once-a-second window on the run loop, and the reaping of child processes.
 *
 * The three signals stay blocked except while the signals timer's callback
 * unblocks them, so their handlers run on the main thread between two run
 * loop callbacks and may touch the service state like any other code.
 */
#include "SignalsPrivate.h"

#include "Configuration.h"

#include <cerrno>
#include <cstdio>
#include <sys/wait.h>

SignalsState __signals;

/* The timer is left to SignalsFinalize. */
void _SignalsResetState(void)
{
    const OBRunLoopTimerRef timer = __signals.__signalsTimer;
    __signals = SignalsState{};
    sigemptyset(&__signals.__signalsSet);
    __signals.__signalsTimer = timer;
}

void SignalsAddChildRecord(SignalsChildRecord *record)
{
    SignalsChildRecord **link = &__signals.childRecords;
    for (; *link != nullptr; link = &(*link)->next)
        if (*link == record)
            return;
    record->next = nullptr;
    *link = record;
}

OBErrorRef SignalsInitialize(void)
{
    sigemptyset(&__signals.__signalsSet);
    sigaddset(&__signals.__signalsSet, SIGHUP);
    sigaddset(&__signals.__signalsSet, SIGCHLD);
    sigaddset(&__signals.__signalsSet, SIGTERM);
    sigprocmask(SIG_BLOCK, &__signals.__signalsSet, nullptr);

    const struct {
        int signal;
        void (*handler)(int);
    } handlers[] = {{SIGHUP, __SignalsHandlerHUP}, {SIGCHLD, __SignalsHandlerCHLD}, {SIGTERM, __SignalsHandlerTERM}};
    for (const auto &entry : handlers) {
        struct sigaction action = {};
        action.sa_handler = entry.handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(entry.signal, &action, nullptr);
    }

    __signals.__signalsTimer =
        OBRunLoopTimerCreate(nullptr, OBAbsoluteTimeGetCurrent(), 1.0, 0, 0, __SignalsTimerCallBack, nullptr);
    OBRunLoopAddTimer(OBRunLoopGetCurrent(), __signals.__signalsTimer, kOBRunLoopCommonModes);
    /* Without its window the service could not be stopped by SIGTERM.  The
     * run loop holds a reference of its own once it has taken the timer. */
    if (__signals.__signalsTimer == nullptr || OBGetRetainCount(__signals.__signalsTimer) < 2)
        return ConfigurationCreateStartupError(OBSTR("the signals timer could not be started"));
    return nullptr;
}

void SignalsFinalize(void)
{
    if (__signals.__signalsTimer == nullptr)
        return;
    OBRunLoopTimerInvalidate(__signals.__signalsTimer);
    OBRelease(__signals.__signalsTimer);
    __signals.__signalsTimer = nullptr;
}

void __SignalsTimerCallBack(OBRunLoopTimerRef timer, void *context)
{
    /* Pending signals are delivered here, before sigprocmask returns. */
    sigprocmask(SIG_UNBLOCK, &__signals.__signalsSet, nullptr);
    sigprocmask(SIG_BLOCK, &__signals.__signalsSet, nullptr);
}

void __SignalsHandlerHUP(int signal) {}

namespace {

/* Hands a reaped child to the owner of every record that holds its id;
 * a record that holds 0 has no child. */
void RecordChildOutcome(pid_t pid, int status)
{
    for (SignalsChildRecord *record = __signals.childRecords; record != nullptr; record = record->next)
        if (*record->pid != 0 && *record->pid == pid)
            record->ended(record, status);
}

} // namespace

void __SignalsHandlerCHLD(int signal)
{
    int status = 0;
    pid_t pid;
    do {
        pid = waitpid(-1, &status, WNOHANG);
        int savedErrno = errno;
        OBLog(ConfigurationGetLogLevel(), "waitpid returned %d for pid %d\n", status, int(pid));
        if (pid < 0 && savedErrno != ECHILD) {
            errno = savedErrno;
            OBLogPerror("Unable to wait for child process");
        }
        if (pid > 0)
            RecordChildOutcome(pid, status);
    } while (pid > 0);
}

void __SignalsHandlerTERM(int signal)
{
    OBRunLoopStop(OBRunLoopGetCurrent());
}

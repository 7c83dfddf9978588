/* SPDX-License-Identifier: MIT */
/*
 * tevdb_interrupt.c - ending on a signal without leaving anything behind.
 *
 * A signal that asks tevdb to end (^C, kill, a hung-up terminal) only
 * notes itself: the handler cannot
 * talk to the database, and the session made for --user must be removed,
 * the terminal's echo given back.  The handlers are installed without
 * SA_RESTART, so a blocking wait returns; waits for input go through
 * TevdbWaitReadable, which lets the signals in only inside ppoll and so
 * cannot miss one that came just before.  A database command under way
 * finishes (the client retries after EINTR), then the normal flow cleans
 * up, and TevdbEndByInterruption ends the process by the same signal: a
 * shell sees 128 + its number, a script its ^C.
 */
#include "tevdb.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>

/* Not SIGPIPE: the device library ignores it, so that a server gone away is
 * an error its connection handles; a reader of the output gone away is an
 * output error (status 1) with the same clean-up. */
static const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
enum { kEndingSignalCount = sizeof kEndingSignals / sizeof kEndingSignals[0] };

static volatile sig_atomic_t __interruption;

static void NoteInterruption(int signalNumber)
{
    if (__interruption == 0)
        __interruption = signalNumber;
}

static void EndingSignals(sigset_t *set)
{
    sigemptyset(set);
    for (size_t i = 0; i < kEndingSignalCount; i++)
        sigaddset(set, kEndingSignals[i]);
}

void TevdbCatchInterruptions(void)
{
    struct sigaction action = {0};
    action.sa_handler = NoteInterruption;
    EndingSignals(&action.sa_mask);
    action.sa_flags = 0; /* no SA_RESTART: a blocking read returns EINTR */
    for (size_t i = 0; i < kEndingSignalCount; i++) {
        /* One ignored by whoever started the tool (nohup, a background job
         * of a script) stays ignored. */
        struct sigaction before;
        if (sigaction(kEndingSignals[i], NULL, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        sigaction(kEndingSignals[i], &action, NULL);
    }
}

int TevdbInterruption(void)
{
    return __interruption;
}

bool TevdbWaitReadable(int fd)
{
    sigset_t ending, previous;
    EndingSignals(&ending);
    sigprocmask(SIG_BLOCK, &ending, &previous);
    struct pollfd wait = {fd, POLLIN, 0};
    /* Blocked from here to ppoll: a signal that comes meanwhile stays
     * pending and makes ppoll return at once. */
    while (__interruption == 0 && ppoll(&wait, 1, NULL, &previous) < 0 && errno == EINTR) {
    }
    sigprocmask(SIG_SETMASK, &previous, NULL);
    return __interruption == 0;
}

void TevdbEndByInterruption(void)
{
    int signalNumber = __interruption;
    if (signalNumber == 0)
        return;
    signal(signalNumber, SIG_DFL);
    sigset_t ending;
    EndingSignals(&ending);
    sigprocmask(SIG_UNBLOCK, &ending, NULL);
    raise(signalNumber);
}

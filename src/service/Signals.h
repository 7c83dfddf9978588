/* SPDX-License-Identifier: MIT */
/*
 * Signals.h - SIGHUP, SIGCHLD and SIGTERM, handled only inside a
 * once-a-second window on the run loop, and the reaping of children.
 *
 * A module that follows its children hands the signals module a child
 * record once, at its start-up: the variable in which it keeps the
 * process id of its running child (0 when none) and the function to call
 * when that child has ended.  Starting a child is then storing its id in
 * that variable.  The SIGCHLD handler reaps every ended child, logs each
 * waitpid call, and calls the owner of the record that holds the reaped
 * id; it never knows what a child was for.  Children that no record holds
 * (the reset and erase command) are reaped and logged, nothing more.
 */
#ifndef TEV2UI_SIGNALS_H
#define TEV2UI_SIGNALS_H

#include <ObelCoreFoundation/ObelCoreFoundation.h>

#include <csignal>
#include <cstdint>

typedef struct SignalsChildRecord SignalsChildRecord;

/* Called in the signal window for a reaped child whose id the record
 * held, with that record (an owner of several tells them apart by it)
 * and the raw wait status (0: exit code 0, success).  The owner records
 * the outcome and sets its process-id variable back to 0. */
typedef void (*SignalsChildEndedCallBack)(const SignalsChildRecord *record, int status);

struct SignalsChildRecord {
    int32_t *pid; /* the owner's variable: its running child, 0 for none */
    SignalsChildEndedCallBack ended;
    struct SignalsChildRecord *next; /* the signals module's */
};

/* Adds a record, which lives as long as the process (static storage of
 * its owner; nothing is allocated).  A record added before is left where
 * it is.  The handler visits the records in the order they were added. */
void SignalsAddChildRecord(SignalsChildRecord *record);

/* Blocks the three signals, installs their handlers and starts the
 * signals timer.  Always NULL. */
OBErrorRef SignalsInitialize(void);
/* Stops and releases the signals timer; the signals stay blocked. */
void SignalsFinalize(void);

void __SignalsTimerCallBack(OBRunLoopTimerRef timer, void *context);
void __SignalsHandlerHUP(int signal);
void __SignalsHandlerCHLD(int signal);
void __SignalsHandlerTERM(int signal);

/* The set emptied and no child record (tests); the timer is left to
 * SignalsFinalize. */
void _SignalsResetState(void);

#endif

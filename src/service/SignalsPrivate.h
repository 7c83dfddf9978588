/* SPDX-License-Identifier: MIT */
/*
 * SignalsPrivate.h - the signal set, the signals timer and the child
 * records: the module's own state, one object, for the tests that set or
 * check it directly.  Other modules read what they need through Signals.h.
 */
#ifndef TEV2UI_SIGNALS_PRIVATE_H
#define TEV2UI_SIGNALS_PRIVATE_H

#include "Signals.h"

struct SignalsState {
    sigset_t __signalsSet = {};                 /* HUP, CHLD and TERM */
    OBRunLoopTimerRef __signalsTimer = nullptr; /* owned; NULL when stopped */
    SignalsChildRecord *childRecords = nullptr; /* in the order they were added */
};

extern SignalsState __signals;

#endif

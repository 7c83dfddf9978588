/* SPDX-License-Identifier: MIT */
/*
 * SignalsPrivate.h - the signal set and the signals timer: the module's
 * own state, for the tests that set or check it directly.  Other modules
 * read what they need through Signals.h.
 */
#ifndef TEV2UI_SIGNALS_PRIVATE_H
#define TEV2UI_SIGNALS_PRIVATE_H

#include "Signals.h"

extern sigset_t __signalsSet;            /* HUP, CHLD and TERM */
extern OBRunLoopTimerRef __signalsTimer; /* owned; NULL when stopped */

#endif

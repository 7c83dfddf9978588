/* SPDX-License-Identifier: MIT */
/*
 * OBClockPrivate.h - what the run loop needs from the replaceable clock.
 *
 * The run loop keeps its schedule on the monotonic clock and speaks to its
 * callers in absolute (wall-clock) time; the two meet through the wall
 * clock's lead over the monotonic one, read at the moment of conversion.
 */
#ifndef OB_CLOCK_PRIVATE_H
#define OB_CLOCK_PRIVATE_H

#include <ObelCoreFoundation/OBRunLoop.h>

double __OBClockMonotonicNow(void);

/* Absolute time minus monotonic time, now.  It changes only when the wall
 * clock is set (or slewed). */
double __OBClockWallLead(void);

/* Blocks until the monotonic clock reaches `deadline` (a virtual clock
 * jumps there at once).  Returns at once for a deadline that has passed. */
void __OBClockWaitUntil(double deadline);

/* Moves the schedule of every timer of the run loop by `seconds` of
 * monotonic time.  A replaced clock counts its monotonic time from its own
 * origin; the move keeps each timer's fire date in absolute time. */
void __OBRunLoopShiftTimers(double seconds);

#endif

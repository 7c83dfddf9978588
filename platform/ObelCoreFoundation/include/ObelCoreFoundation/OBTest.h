/* SPDX-License-Identifier: MIT */
/*
 * OBTest.h - test support: the leak-checking allocator and a replaceable
 * clock.
 */
#ifndef OB_TEST_H
#define OB_TEST_H

#include <ObelCoreFoundation/OBBase.h>
#include <ObelCoreFoundation/OBRunLoop.h>

OB_EXTERN_C_BEGIN

/* An allocator that takes its memory from `parent` and keeps account of
 * every allocation still open.  The caller releases it. */
OB_EXPORT OBAllocatorRef OBTestCreateTestAllocator(OBAllocatorRef parent);
/* Prints nothing when every allocation has been freed; otherwise prints
 * "OBTestAllocator: N open allocations" and one line per open allocation
 * (its size and, for objects, the type) on standard error.  Returns N.
 * `options` is reserved (0). */
OB_EXPORT OBIndex OBTestAllocatorCheckOpenAllocations(OBOptionFlags options,
                                                      OBAllocatorRef allocator);
OB_EXPORT OBIndex OBTestAllocatorGetOpenAllocationCount(OBAllocatorRef allocator);
/* Allocations made so far, freed or not. */
OB_EXPORT OBIndex OBTestAllocatorGetTotalAllocationCount(OBAllocatorRef allocator);

/* The clocks behind OBAbsoluteTimeGetCurrent and the run loop.
 *
 * `now` is the wall clock: absolute time, which NTP or an operator may step
 * either way at any moment.  `monotonicNow` counts seconds on a clock that
 * never jumps (only its differences mean anything); the run loop measures
 * every wait on it, so a step of the wall clock neither stalls nor hurries
 * a timer.  `waitUntil` returns when the monotonic clock reaches
 * `monotonicDeadline`, or soon after, never before. */
typedef struct {
    OBAbsoluteTime (*now)(void *info);
    double (*monotonicNow)(void *info);
    void (*waitUntil)(void *info, double monotonicDeadline);
    void *info;
} OBClock;

/* NULL restores the system clocks (CLOCK_REALTIME, CLOCK_MONOTONIC).  The
 * record is copied. */
OB_EXPORT void OBClockSet(const OBClock *clock);
/* The installed clock's monotonic seconds. */
OB_EXPORT double OBClockGetMonotonicTime(void);

/* A virtual clock: time stands still until advanced, and a run loop that
 * waits for its next timer jumps straight to the fire date.  Schedules of
 * hours run in milliseconds.  Advance lets time flow (both clocks move);
 * SetTime sets the wall clock as NTP or an operator would, a step that
 * leaves the monotonic clock where it is. */
OB_EXPORT void OBTestClockInstall(OBAbsoluteTime start);
OB_EXPORT void OBTestClockUninstall(void);
OB_EXPORT void OBTestClockSetTime(OBAbsoluteTime time);
OB_EXPORT void OBTestClockAdvance(OBTimeInterval seconds);

OB_EXTERN_C_END

#endif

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

/* The clock behind OBAbsoluteTimeGetCurrent and the run loop. */
typedef struct {
    OBAbsoluteTime (*now)(void *info);
    /* Returns at `deadline` or soon after. */
    void (*waitUntil)(void *info, OBAbsoluteTime deadline);
    void *info;
} OBClock;

/* NULL restores the system clock.  The record is copied. */
OB_EXPORT void OBClockSet(const OBClock *clock);

/* A virtual clock: time stands still until advanced, and a run loop that
 * waits for its next timer jumps straight to the fire date.  Schedules of
 * hours run in milliseconds. */
OB_EXPORT void OBTestClockInstall(OBAbsoluteTime start);
OB_EXPORT void OBTestClockUninstall(void);
OB_EXPORT void OBTestClockSetTime(OBAbsoluteTime time);
OB_EXPORT void OBTestClockAdvance(OBTimeInterval seconds);

OB_EXTERN_C_END

#endif

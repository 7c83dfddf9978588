/* SPDX-License-Identifier: MIT */
/*
 * OBRunLoop.h - absolute time, the run loop and its timers.
 *
 * Absolute time counts seconds (an IEEE double) since 2001-01-01 00:00:00
 * UTC; kOBAbsoluteTimeIntervalSince1970 converts from and to Unix time.
 * The clock behind it can be replaced (OBTest.h).
 *
 * The run loop has only timers.  It sleeps until the earliest fire date;
 * a repeating timer keeps its phase (first fire date + k * interval), and
 * fires missed while the loop was held up are skipped, not made up.  Fire
 * dates are given in absolute time but kept on a clock that never jumps:
 * when the wall clock is set, every timer keeps its interval from that
 * moment, and a timer's next fire date (in absolute time) moves with the
 * wall clock.
 */
#ifndef OB_RUN_LOOP_H
#define OB_RUN_LOOP_H

#include <ObelCoreFoundation/OBBase.h>

OB_EXTERN_C_BEGIN

typedef double OBTimeInterval;
typedef double OBAbsoluteTime;

#define kOBAbsoluteTimeIntervalSince1970 978307200.0

OB_EXPORT OBAbsoluteTime OBAbsoluteTimeGetCurrent(void);

typedef struct __OBRunLoop *OBRunLoopRef;
typedef struct __OBRunLoopTimer *OBRunLoopTimerRef;
typedef OBStringRef OBRunLoopMode;

OB_EXPORT extern const OBRunLoopMode kOBRunLoopDefaultMode;
OB_EXPORT extern const OBRunLoopMode kOBRunLoopCommonModes;

typedef void (*OBRunLoopTimerCallBack)(OBRunLoopTimerRef timer, void *info);

typedef struct {
    OBIndex version;
    void *info;
    const void *(*retain)(const void *info);
    void (*release)(const void *info);
    OBStringRef (*copyDescription)(const void *info);
} OBRunLoopTimerContext;

typedef enum {
    kOBRunLoopRunFinished = 1,
    kOBRunLoopRunStopped = 2,
    kOBRunLoopRunTimedOut = 3,
    kOBRunLoopRunHandledSource = 4
} OBRunLoopRunResult;

OB_EXPORT OBTypeID OBRunLoopGetTypeID(void);
OB_EXPORT OBTypeID OBRunLoopTimerGetTypeID(void);

/* The run loop of the calling thread (borrowed). */
OB_EXPORT OBRunLoopRef OBRunLoopGetCurrent(void);
/* Runs the current run loop until OBRunLoopStop, or until it has no timer. */
OB_EXPORT void OBRunLoopRun(void);
/* Runs for at most `seconds` of the clock; returns early when stopped, or
 * after the first callback when returnAfterSourceHandled. */
OB_EXPORT OBRunLoopRunResult OBRunLoopRunInMode(OBRunLoopMode mode, OBTimeInterval seconds,
                                                bool returnAfterSourceHandled);
/* The run returns once the callback that is running has finished.  A stop
 * asked for while the loop is not running has no effect. */
OB_EXPORT void OBRunLoopStop(OBRunLoopRef runLoop);
/* The run loop keeps its own reference to the timer. */
OB_EXPORT void OBRunLoopAddTimer(OBRunLoopRef runLoop, OBRunLoopTimerRef timer, OBRunLoopMode mode);
OB_EXPORT void OBRunLoopRemoveTimer(OBRunLoopRef runLoop, OBRunLoopTimerRef timer,
                                    OBRunLoopMode mode);

/* interval <= 0: fires once; a positive interval is at least 0.1 ms.
 * The context's info is copied (and retained through its retain callback,
 * if any). */
OB_EXPORT OBRunLoopTimerRef OBRunLoopTimerCreate(OBAllocatorRef allocator, OBAbsoluteTime fireDate,
                                                 OBTimeInterval interval, OBOptionFlags flags,
                                                 OBIndex order, OBRunLoopTimerCallBack callout,
                                                 OBRunLoopTimerContext *context);
/* The timer never fires again and leaves its run loop. */
OB_EXPORT void OBRunLoopTimerInvalidate(OBRunLoopTimerRef timer);
OB_EXPORT bool OBRunLoopTimerIsValid(OBRunLoopTimerRef timer);
OB_EXPORT OBAbsoluteTime OBRunLoopTimerGetNextFireDate(OBRunLoopTimerRef timer);
OB_EXPORT OBTimeInterval OBRunLoopTimerGetInterval(OBRunLoopTimerRef timer);

OB_EXTERN_C_END

#endif

// SPDX-License-Identifier: MIT
/*
 * OBRunLoop.cpp - the process's one run loop and its timers.
 *
 * The loop holds an array of the timers added to it (each retained).  A
 * run repeatedly picks the valid timer with the earliest fire date (ties:
 * lower order, then the one added first), waits for it through the
 * clock, and fires it.  Waiting is one sleep to the fire date, so an idle
 * process stays asleep until a timer is due.
 *
 * Callers give and get fire dates in absolute time, but the loop keeps
 * its schedule on the monotonic clock: a fire date is converted when the
 * timer is made, with the wall clock's lead of that moment.  A wall clock
 * that is stepped later (NTP, an operator) moves no timer: each keeps its
 * interval from the moment of the step, with no pause and no burst.
 *
 * A repeating timer's fire dates are anchor + k * interval, computed from
 * the first fire date rather than summed up, so the phase does not drift.
 * After a callback the next k is the smallest one whose date lies after
 * the clock's now: fires missed while the loop was held up are dropped,
 * never made up in a burst.
 *
 * Modes: the loop has one set of timers; kOBRunLoopDefaultMode and
 * kOBRunLoopCommonModes both name it, and other modes hold nothing.
 *
 * Stopping: OBRunLoopStop affects a run in progress only (the innermost,
 * when runs are nested) and takes effect once the running callback
 * returns.  A stop asked for while nothing runs is ignored, so it cannot
 * end a later run that did not ask for it.
 */
#include "OBClockPrivate.h"
#include "OBPrivate.h"

#include <cmath>
#include <limits>

struct __OBRunLoopTimer {
    OBRuntimeBase base;
    double anchor;           /* first fire date, monotonic: the phase */
    int64_t fireIndex;       /* next fire = anchor + fireIndex * interval */
    double nextFire;         /* monotonic */
    OBTimeInterval interval; /* <= 0: fires once */
    OBOptionFlags flags;
    OBIndex order;
    OBRunLoopTimerCallBack callout;
    OBRunLoopTimerContext context;
    uint64_t insertion; /* when it was added to the loop: breaks ties */
    bool valid;
    bool scheduled; /* in the loop's array (holding the loop's reference) */
    bool firing;    /* its callback is running */
    bool leaving;   /* taken off the loop during its callback */
};

struct __OBRunLoop {
    OBRuntimeBase base;
    OBRunLoopTimerRef *timers; /* from the loop's allocator */
    OBIndex count;
    OBIndex capacity;
    uint64_t nextInsertion;
    int runDepth;
    bool stopRequested;
};

OB_CONST_STRING_DEFINE(kOBRunLoopDefaultMode, "kOBRunLoopDefaultMode");
OB_CONST_STRING_DEFINE(kOBRunLoopCommonModes, "kOBRunLoopCommonModes");

namespace {

/* ---- Timers ---- */

/* Far above the clock's resolution, so every step of a schedule moves
 * the fire date and skipping missed fires takes a few steps at most. */
constexpr OBTimeInterval kMinimumInterval = 0.0001;

void TimerFinalize(OBTypeRef object)
{
    auto *timer = const_cast<__OBRunLoopTimer *>(static_cast<const __OBRunLoopTimer *>(object));
    if (timer->context.release != nullptr && timer->context.info != nullptr)
        timer->context.release(timer->context.info);
    timer->context.info = nullptr;
}

const OBRuntimeClass kTimerClass = {
    0, "OBRunLoopTimer", sizeof(__OBRunLoopTimer), nullptr, TimerFinalize, nullptr, nullptr, nullptr,
};

bool IsRepeating(const __OBRunLoopTimer *timer)
{
    return timer->interval > 0.0;
}

double FireAt(const __OBRunLoopTimer *timer, int64_t index)
{
    return timer->anchor + double(index) * timer->interval;
}

/* The clock in use, read and slept on straight when it is the system's. */
double MonotonicNow()
{
    return __OBClockIsSystem ? __OBSystemMonotonicNow() : __OBClockMonotonicNow();
}

void WaitUntil(double deadline)
{
    if (__OBClockIsSystem)
        __OBSystemWaitUntil(deadline);
    else
        __OBClockWaitUntil(deadline);
}

/* Moves a repeating timer to its first fire after `now` (monotonic), on
 * its phase. */
void ScheduleNextFire(__OBRunLoopTimer *timer, double now)
{
    int64_t index = timer->fireIndex + 1;
    double next = FireAt(timer, index);
    if (next <= now) {
        /* Held up past one or more fire dates: jump over them.  The
         * division gives the index to within rounding (positive: now is
         * past the anchor, so the conversion rounds down); the loops
         * settle it. */
        double passed = (now - timer->anchor) / timer->interval;
        if (passed > double(index) && passed < 9.0e18)
            index = int64_t(passed);
        while (FireAt(timer, index) <= now)
            index++;
        while (index > timer->fireIndex + 1 && FireAt(timer, index - 1) > now)
            index--;
        next = FireAt(timer, index);
    }
    timer->fireIndex = index;
    timer->nextFire = next;
}

/* ---- The loop's timer array ---- */

bool FiresBefore(const __OBRunLoopTimer *a, const __OBRunLoopTimer *b)
{
    if (a->nextFire != b->nextFire)
        return a->nextFire < b->nextFire;
    if (a->order != b->order)
        return a->order < b->order;
    return a->insertion < b->insertion;
}

/* Moves the timer at `index` to where its next fire puts it, so that the
 * array stays in firing order.  A timer that fires again usually stays
 * first or moves a place or two. */
void Reposition(__OBRunLoop *loop, OBIndex index)
{
    OBRunLoopTimerRef timer = loop->timers[index];
    while (index + 1 < loop->count && FiresBefore(loop->timers[index + 1], timer)) {
        loop->timers[index] = loop->timers[index + 1];
        index++;
    }
    while (index > 0 && FiresBefore(timer, loop->timers[index - 1])) {
        loop->timers[index] = loop->timers[index - 1];
        index--;
    }
    loop->timers[index] = timer;
}

OBIndex IndexOfTimer(const __OBRunLoop *loop, OBRunLoopTimerRef timer)
{
    for (OBIndex i = 0; i < loop->count; i++) {
        if (loop->timers[i] == timer)
            return i;
    }
    return kOBNotFound;
}

bool AppendTimer(__OBRunLoop *loop, __OBRunLoopTimer *timer)
{
    if (loop->count == loop->capacity) {
        OBIndex capacity = loop->capacity > 0 ? loop->capacity * 2 : 8;
        void *grown =
            OBAllocatorReallocate(OBGetAllocator(loop), loop->timers, capacity * OBIndex(sizeof(OBRunLoopTimerRef)), 0);
        if (grown == nullptr)
            return false;
        loop->timers = static_cast<OBRunLoopTimerRef *>(grown);
        loop->capacity = capacity;
    }
    OBRetain(timer);
    loop->timers[loop->count++] = timer;
    timer->insertion = loop->nextInsertion++;
    timer->scheduled = true;
    Reposition(loop, loop->count - 1);
    return true;
}

/* Takes the timer out of the array and drops the loop's reference. */
void RemoveTimerAt(__OBRunLoop *loop, OBIndex index)
{
    OBRunLoopTimerRef timer = loop->timers[index];
    std::memmove(&loop->timers[index], &loop->timers[index + 1],
                 size_t(loop->count - index - 1) * sizeof(OBRunLoopTimerRef));
    loop->count--;
    timer->scheduled = false;
    OBRelease(timer);
}

void LoopFinalize(OBTypeRef object)
{
    auto *loop = const_cast<__OBRunLoop *>(static_cast<const __OBRunLoop *>(object));
    while (loop->count > 0)
        RemoveTimerAt(loop, loop->count - 1);
    OBAllocatorDeallocate(OBGetAllocator(loop), loop->timers);
}

const OBRuntimeClass kRunLoopClass = {
    0, "OBRunLoop", sizeof(__OBRunLoop), nullptr, LoopFinalize, nullptr, nullptr, nullptr,
};

/* The timer to fire next, or NULL when the loop has none that may fire. */
__OBRunLoopTimer *NextTimer(const __OBRunLoop *loop)
{
    /* The array is in firing order; only a timer whose callback runs (a
     * run nested in it) or that was invalidated by it is passed over, so
     * the first one is nearly always the one. */
    if (loop->count > 0 && loop->timers[0]->valid && !loop->timers[0]->firing)
        return loop->timers[0];
    for (OBIndex i = 0; i < loop->count; i++) {
        __OBRunLoopTimer *timer = loop->timers[i];
        if (timer->valid && !timer->firing)
            return timer;
    }
    return nullptr;
}

/* Takes the timer off the loop, or, while its callback runs, marks it to
 * leave when the callback returns: until then the loop's own reference
 * keeps it alive, whatever the callback releases. */
void TakeOffLoop(__OBRunLoop *loop, __OBRunLoopTimer *timer)
{
    if (loop == nullptr)
        return;
    if (timer->firing) {
        timer->leaving = timer->scheduled;
        return;
    }
    OBIndex index = IndexOfTimer(loop, timer);
    if (index != kOBNotFound)
        RemoveTimerAt(loop, index);
}

/* Calls the timer back, then schedules its next fire; a one-shot timer is
 * used up, and a timer taken off the loop by its callback leaves it now
 * (which may free it).  The callback may invalidate, release or add
 * timers and stop the loop.  Returns the monotonic time read after the
 * callback. */
double FireTimer(__OBRunLoop *loop, __OBRunLoopTimer *timer)
{
    timer->firing = true;
    timer->callout(timer, timer->context.info);
    timer->firing = false;
    double now = MonotonicNow();
    if (timer->valid && !timer->leaving && IsRepeating(timer)) {
        ScheduleNextFire(timer, now);
        /* The timer that fired is first, unless its callback added one; it
         * usually still fires before the second. */
        if (loop->timers[0] != timer)
            Reposition(loop, IndexOfTimer(loop, timer));
        else if (loop->count > 1 && FiresBefore(loop->timers[1], timer))
            Reposition(loop, 0);
        return now;
    }
    if (!timer->leaving)
        timer->valid = false;
    timer->leaving = false;
    TakeOffLoop(loop, timer);
    return now;
}

bool IsKnownMode(OBRunLoopMode mode)
{
    return mode == kOBRunLoopDefaultMode || mode == kOBRunLoopCommonModes || OBEqual(mode, kOBRunLoopDefaultMode) ||
           OBEqual(mode, kOBRunLoopCommonModes);
}

/* The one run loop of the process; made on first use with the system
 * allocator, so it never shows up in a test allocator's account. */
__OBRunLoop *gRunLoop;

/* Fires due timers until the (monotonic) deadline passes, the loop is
 * stopped, it runs out of timers or (when asked) a callback has run.  Only
 * timers due before the deadline fire: a run of n seconds covers
 * [start, start + n). */
OBRunLoopRunResult RunUntil(__OBRunLoop *loop, double deadline, bool returnAfterSourceHandled)
{
    /* The clock is read once per callback: nothing runs between a reading
     * and the choice of the next timer, and a wait returns at its
     * deadline, not before. */
    double now = MonotonicNow();
    for (;;) {
        if (loop->stopRequested)
            return kOBRunLoopRunStopped;
        __OBRunLoopTimer *timer = NextTimer(loop);
        if (timer == nullptr)
            return kOBRunLoopRunFinished;
        if (timer->nextFire >= deadline) {
            if (now >= deadline)
                return kOBRunLoopRunTimedOut;
            WaitUntil(deadline);
            now = MonotonicNow();
            continue;
        }
        /* Nothing else runs while the loop sleeps, so the timer is still
         * the next one when the wait returns. */
        if (timer->nextFire > now)
            WaitUntil(timer->nextFire);
        now = FireTimer(loop, timer);
        if (loop->stopRequested)
            return kOBRunLoopRunStopped;
        if (returnAfterSourceHandled)
            return kOBRunLoopRunHandledSource;
    }
}

OBRunLoopRunResult Run(double deadline, bool returnAfterSourceHandled)
{
    __OBRunLoop *loop = OBRunLoopGetCurrent();
    if (loop == nullptr)
        return kOBRunLoopRunFinished;
    /* A nested run (from a callback) gets its own stop request. */
    bool outerStopRequested = loop->stopRequested;
    loop->stopRequested = false;
    loop->runDepth++;
    OBRunLoopRunResult result = RunUntil(loop, deadline, returnAfterSourceHandled);
    loop->runDepth--;
    loop->stopRequested = outerStopRequested;
    return result;
}

} // namespace

OB_REGISTER_BUILTIN_CLASS(_kOBRunLoopTypeID, kRunLoopClass);
OB_REGISTER_BUILTIN_CLASS(_kOBRunLoopTimerTypeID, kTimerClass);

OBTypeID OBRunLoopGetTypeID(void)
{
    return _kOBRunLoopTypeID;
}

OBTypeID OBRunLoopTimerGetTypeID(void)
{
    return _kOBRunLoopTimerTypeID;
}

OBRunLoopRef OBRunLoopGetCurrent(void)
{
    if (gRunLoop == nullptr) {
        gRunLoop = const_cast<__OBRunLoop *>(
            static_cast<const __OBRunLoop *>(__OBCreateInstance(kOBAllocatorSystemDefault, _kOBRunLoopTypeID, 0)));
    }
    return gRunLoop;
}

void OBRunLoopRun(void)
{
    Run(std::numeric_limits<double>::infinity(), false);
}

OBRunLoopRunResult OBRunLoopRunInMode(OBRunLoopMode mode, OBTimeInterval seconds, bool returnAfterSourceHandled)
{
    if (!IsKnownMode(mode))
        return kOBRunLoopRunFinished;
    if (std::isnan(seconds))
        seconds = 0.0;
    return Run(__OBClockMonotonicNow() + seconds, returnAfterSourceHandled);
}

void OBRunLoopStop(OBRunLoopRef runLoop)
{
    if (__OBIsKind(runLoop, _kOBRunLoopTypeID) && runLoop->runDepth > 0)
        runLoop->stopRequested = true;
}

void OBRunLoopAddTimer(OBRunLoopRef runLoop, OBRunLoopTimerRef timer, OBRunLoopMode mode)
{
    if (!__OBIsKind(runLoop, _kOBRunLoopTypeID) || !__OBIsKind(timer, _kOBRunLoopTimerTypeID))
        return;
    if (!IsKnownMode(mode)) {
        _OBAssert("OBRunLoopAddTimer", __FILE__, __LINE__, false,
                  "mode is kOBRunLoopDefaultMode or kOBRunLoopCommonModes");
        return;
    }
    if (!timer->valid)
        return;
    if (timer->scheduled) {
        timer->leaving = false; /* added back by the callback that took it off */
        return;
    }
    if (!AppendTimer(runLoop, timer))
        _OBAssert("OBRunLoopAddTimer", __FILE__, __LINE__, false, "out of memory: timer not added");
}

void OBRunLoopRemoveTimer(OBRunLoopRef runLoop, OBRunLoopTimerRef timer, OBRunLoopMode mode)
{
    if (!__OBIsKind(runLoop, _kOBRunLoopTypeID) || !IsKnownMode(mode) || !__OBIsKind(timer, _kOBRunLoopTimerTypeID))
        return;
    TakeOffLoop(runLoop, timer);
}

OBRunLoopTimerRef OBRunLoopTimerCreate(OBAllocatorRef allocator, OBAbsoluteTime fireDate, OBTimeInterval interval,
                                       OBOptionFlags flags, OBIndex order, OBRunLoopTimerCallBack callout,
                                       OBRunLoopTimerContext *context)
{
    if (callout == nullptr || std::isnan(fireDate))
        return nullptr;
    auto *timer = const_cast<__OBRunLoopTimer *>(
        static_cast<const __OBRunLoopTimer *>(__OBCreateInstance(allocator, _kOBRunLoopTimerTypeID, 0)));
    if (timer == nullptr)
        return nullptr;
    timer->anchor = fireDate - __OBClockWallLead();
    timer->fireIndex = 0;
    timer->nextFire = timer->anchor;
    if (!std::isfinite(interval) || interval <= 0.0)
        interval = 0.0;
    else if (interval < kMinimumInterval)
        interval = kMinimumInterval;
    timer->interval = interval;
    timer->flags = flags;
    timer->order = order;
    timer->callout = callout;
    timer->valid = true;
    if (context != nullptr) {
        timer->context = *context;
        if (context->retain != nullptr && context->info != nullptr)
            timer->context.info = const_cast<void *>(context->retain(context->info));
    }
    return timer;
}

void OBRunLoopTimerInvalidate(OBRunLoopTimerRef timer)
{
    if (!__OBIsKind(timer, _kOBRunLoopTimerTypeID) || !timer->valid)
        return;
    timer->valid = false;
    TakeOffLoop(gRunLoop, timer);
}

bool OBRunLoopTimerIsValid(OBRunLoopTimerRef timer)
{
    return __OBIsKind(timer, _kOBRunLoopTimerTypeID) && timer->valid;
}

void __OBRunLoopShiftTimers(double seconds)
{
    if (gRunLoop == nullptr || seconds == 0)
        return;
    for (OBIndex i = 0; i < gRunLoop->count; i++) {
        gRunLoop->timers[i]->anchor += seconds;
        gRunLoop->timers[i]->nextFire += seconds;
    }
    /* Rounding may have reordered fire dates that lay a hair apart. */
    for (OBIndex i = 1; i < gRunLoop->count; i++) {
        OBRunLoopTimerRef timer = gRunLoop->timers[i];
        OBIndex at = i;
        for (; at > 0 && FiresBefore(timer, gRunLoop->timers[at - 1]); at--)
            gRunLoop->timers[at] = gRunLoop->timers[at - 1];
        gRunLoop->timers[at] = timer;
    }
}

OBAbsoluteTime OBRunLoopTimerGetNextFireDate(OBRunLoopTimerRef timer)
{
    return __OBIsKind(timer, _kOBRunLoopTimerTypeID) ? timer->nextFire + __OBClockWallLead() : 0.0;
}

OBTimeInterval OBRunLoopTimerGetInterval(OBRunLoopTimerRef timer)
{
    return __OBIsKind(timer, _kOBRunLoopTimerTypeID) ? timer->interval : 0.0;
}

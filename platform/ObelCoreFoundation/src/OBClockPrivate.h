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

#include <cerrno>
#include <ctime>

/* ---- The system clock ----
 *
 * Inline here because the run loop reads and sleeps on it once a fire, 50
 * times a second on the device: while no other clock is installed it
 * calls these itself, not through the clock's table. */

/* Whether the system clock is the one in use. */
extern bool __OBClockIsSystem;

inline double __OBSystemMonotonicNow(void)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

/* Deadlines beyond this (some 30 million years of uptime, an infinite
 * one among them) do not fit a timespec; they are slept towards a day at
 * a time, which never ends. */
constexpr double kOBClockFarthestDeadline = 1e15;

[[noreturn]] void __OBSystemWaitForever(void);

/* Sleeps until the monotonic deadline.  The run loop waits only for a
 * deadline it has just found ahead, so the clock is not read first: a
 * sleep to a time already past returns at once.  A sleep to an absolute
 * time that returns without a signal has reached it; after a signal
 * (EINTR) the same sleep is made again, so a signal never ends the wait
 * early.  The wake-up comes a nanosecond after the deadline (at most
 * two), so a wait never ends before it. */
inline void __OBSystemWaitUntil(double deadline)
{
    /* Monotonic time is positive: anything else (NaN too) is past. */
    if (!(deadline > 0))
        return;
    if (deadline > kOBClockFarthestDeadline)
        __OBSystemWaitForever();
    timespec until;
    until.tv_sec = time_t(deadline);
    until.tv_nsec = long((deadline - double(until.tv_sec)) * 1e9) + 1;
    if (until.tv_nsec > 999999999L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

/* ---- The clock in use ---- */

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

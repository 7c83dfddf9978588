/*
 * OBClock.cpp - absolute time and the replaceable clock behind it: the
 * system clock (real time, real sleeping) and the virtual test clock.
 */
#include "OBClockPrivate.h"
#include "OBPrivate.h"

#include <cerrno>
#include <cmath>
#include <ctime>

namespace {

OBAbsoluteTime SystemNow(void *)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    /* Subtract the epoch offset in integers first so no precision is lost
     * to the large Unix seconds count. */
    return double(now.tv_sec - time_t(kOBAbsoluteTimeIntervalSince1970)) + double(now.tv_nsec) * 1e-9;
}

/* One nanosleep covers at most a day, so a far deadline cannot overflow
 * the timespec; the loop sleeps again for the rest. */
constexpr double kLongestSleep = 86400.0;

timespec IntervalToTimespec(double seconds)
{
    timespec ts{};
    ts.tv_sec = time_t(seconds);
    ts.tv_nsec = long((seconds - double(ts.tv_sec)) * 1e9);
    if (ts.tv_nsec >= 1000000000L)
        ts.tv_nsec = 999999999L;
    /* Never ask for zero: a remaining delta below a nanosecond still has to pass. */
    if (ts.tv_sec == 0 && ts.tv_nsec == 0)
        ts.tv_nsec = 1;
    return ts;
}

/* Sleeps the remaining delta, recomputed from the clock after every
 * wake-up: a signal (EINTR) or a clock that ran slow never returns early. */
void SystemWaitUntil(void *info, OBAbsoluteTime deadline)
{
    for (;;) {
        double remaining = deadline - SystemNow(info);
        if (!(remaining > 0.0)) /* also ends for a NaN deadline */
            return;
        timespec ts = IntervalToTimespec(std::fmin(remaining, kLongestSleep));
        nanosleep(&ts, nullptr);
    }
}

constexpr OBClock kSystemClock = {SystemNow, SystemWaitUntil, nullptr};

OBClock gClock = kSystemClock;

/* ---- The virtual test clock ---- */

OBAbsoluteTime gVirtualTime;

OBAbsoluteTime VirtualNow(void *)
{
    return gVirtualTime;
}

void VirtualWaitUntil(void *, OBAbsoluteTime deadline)
{
    if (deadline > gVirtualTime)
        gVirtualTime = deadline;
}

}  // namespace

OBAbsoluteTime OBAbsoluteTimeGetCurrent(void)
{
    return gClock.now(gClock.info);
}

void __OBClockWaitUntil(OBAbsoluteTime deadline)
{
    gClock.waitUntil(gClock.info, deadline);
}

void OBClockSet(const OBClock *clock)
{
    if (clock == nullptr || clock->now == nullptr || clock->waitUntil == nullptr)
        gClock = kSystemClock;
    else
        gClock = *clock;
}

void OBTestClockInstall(OBAbsoluteTime start)
{
    gVirtualTime = start;
    const OBClock virtualClock = {VirtualNow, VirtualWaitUntil, nullptr};
    OBClockSet(&virtualClock);
}

void OBTestClockUninstall(void)
{
    OBClockSet(nullptr);
}

void OBTestClockSetTime(OBAbsoluteTime time)
{
    gVirtualTime = time;
}

void OBTestClockAdvance(OBTimeInterval seconds)
{
    gVirtualTime += seconds;
}

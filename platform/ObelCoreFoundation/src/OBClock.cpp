// SPDX-License-Identifier: MIT
/*
 * OBClock.cpp - absolute time and the replaceable clock behind it: the
 * system clocks (real time, real sleeping) and the virtual test clock.
 *
 * Two clocks: the wall clock gives absolute time and may be stepped at any
 * moment (NTP, an operator, a device whose clock was set at boot); the
 * monotonic clock never jumps and measures every wait of the run loop.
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

double SystemMonotonicNow(void *)
{
    return __OBSystemMonotonicNow();
}

void SystemWaitUntil(void *, double deadline)
{
    __OBSystemWaitUntil(deadline);
}

constexpr OBClock kSystemClock = {SystemNow, SystemMonotonicNow, SystemWaitUntil, nullptr};

OBClock gClock = kSystemClock;

/* ---- The virtual test clock ----
 *
 * It keeps the wall clock and the wall clock's lead over the monotonic
 * one.  Without a step the lead is 0 and both read the same value, so a
 * run loop's fire dates come out exactly as scheduled. */

OBAbsoluteTime gVirtualTime;
double gVirtualLead;

OBAbsoluteTime VirtualNow(void *)
{
    return gVirtualTime;
}

double VirtualMonotonicNow(void *)
{
    return gVirtualTime - gVirtualLead;
}

void VirtualWaitUntil(void *, double deadline)
{
    if (deadline > VirtualMonotonicNow(nullptr))
        gVirtualTime = deadline + gVirtualLead;
}

} // namespace

bool __OBClockIsSystem = true;

[[noreturn]] void __OBSystemWaitForever(void)
{
    for (;;) {
        const timespec day = {86400, 0};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &day, nullptr);
    }
}

OBAbsoluteTime OBAbsoluteTimeGetCurrent(void)
{
    return gClock.now(gClock.info);
}

double __OBClockMonotonicNow(void)
{
    return gClock.monotonicNow(gClock.info);
}

double __OBClockWallLead(void)
{
    return gClock.now(gClock.info) - gClock.monotonicNow(gClock.info);
}

void __OBClockWaitUntil(double deadline)
{
    gClock.waitUntil(gClock.info, deadline);
}

void OBClockSet(const OBClock *clock)
{
    double leadBefore = __OBClockWallLead();
    __OBClockIsSystem =
        clock == nullptr || clock->now == nullptr || clock->monotonicNow == nullptr || clock->waitUntil == nullptr;
    gClock = __OBClockIsSystem ? kSystemClock : *clock;
    __OBRunLoopShiftTimers(leadBefore - __OBClockWallLead());
}

double OBClockGetMonotonicTime(void)
{
    return __OBClockMonotonicNow();
}

void OBTestClockInstall(OBAbsoluteTime start)
{
    gVirtualTime = start;
    gVirtualLead = 0;
    const OBClock virtualClock = {VirtualNow, VirtualMonotonicNow, VirtualWaitUntil, nullptr};
    OBClockSet(&virtualClock);
}

void OBTestClockUninstall(void)
{
    OBClockSet(nullptr);
}

void OBTestClockSetTime(OBAbsoluteTime time)
{
    gVirtualLead += time - gVirtualTime;
    gVirtualTime = time;
}

void OBTestClockAdvance(OBTimeInterval seconds)
{
    gVirtualTime += seconds;
}

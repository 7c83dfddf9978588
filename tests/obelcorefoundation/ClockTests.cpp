// SPDX-License-Identifier: MIT
/* Absolute time and the replaceable clock. */
#include <ObelCoreFoundation/ObelCoreFoundation.h>
#include <ObelCoreFoundation/OBTest.h>

#include <gtest/gtest.h>

#include <ctime>
#include <vector>

namespace {

// Checks that wall time, monotonic time and run loop waits go through one clock that can be
// replaced. The installed clock is shared by the whole process, so the tests that replace it put
// the system clock back before they end, and the tests of the system clock install it first. Real
// clocks are compared with clock_gettime within half a second, while virtual and scripted clocks
// are compared exactly.
double UnixNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

TEST(ClockTest, SystemClockCountsSecondsSince2001)
{
    OBClockSet(nullptr);
    double expected = UnixNow() - kOBAbsoluteTimeIntervalSince1970;
    OBAbsoluteTime now = OBAbsoluteTimeGetCurrent();
    EXPECT_NEAR(now, expected, 0.5);
    /* Sub-second resolution, not whole seconds. */
    OBAbsoluteTime later = OBAbsoluteTimeGetCurrent();
    // Two reads in a row may give the same value, so up to 1000 further reads are allowed before
    // the clock has to have moved.
    for (int i = 0; i < 1000 && later == now; i++)
        later = OBAbsoluteTimeGetCurrent();
    EXPECT_GT(later, now);
    EXPECT_LT(later - now, 0.01);
}

TEST(ClockTest, VirtualClockMovesOnlyWhenTold)
{
    OBTestClockInstall(1000.0);
    EXPECT_EQ(OBAbsoluteTimeGetCurrent(), 1000.0);
    EXPECT_EQ(OBAbsoluteTimeGetCurrent(), 1000.0);
    OBTestClockAdvance(2.5);
    EXPECT_EQ(OBAbsoluteTimeGetCurrent(), 1002.5);
    OBTestClockSetTime(5.0);
    EXPECT_EQ(OBAbsoluteTimeGetCurrent(), 5.0);

    OBTestClockUninstall();
    EXPECT_NEAR(OBAbsoluteTimeGetCurrent(), UnixNow() - kOBAbsoluteTimeIntervalSince1970, 0.5);
}

/* Setting the wall clock is a step: the monotonic clock stays where it
 * is; letting time pass moves both. */
TEST(ClockTest, VirtualWallClockStepsWhileMonotonicTimeFlows)
{
    OBTestClockInstall(1000.0);
    double monotonic = OBClockGetMonotonicTime();
    OBTestClockSetTime(400.0);
    EXPECT_EQ(OBAbsoluteTimeGetCurrent(), 400.0);
    EXPECT_EQ(OBClockGetMonotonicTime(), monotonic);
    OBTestClockAdvance(2.5);
    EXPECT_EQ(OBAbsoluteTimeGetCurrent(), 402.5);
    EXPECT_EQ(OBClockGetMonotonicTime(), monotonic + 2.5);
    OBTestClockSetTime(4000.0);
    EXPECT_EQ(OBClockGetMonotonicTime(), monotonic + 2.5);
    OBTestClockUninstall();
}

TEST(ClockTest, SystemMonotonicClockIsCLOCK_MONOTONIC)
{
    OBClockSet(nullptr);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    EXPECT_NEAR(OBClockGetMonotonicTime(), double(now.tv_sec) + double(now.tv_nsec) * 1e-9, 0.5);
}

// A clock that does not sleep: waiting notes the deadline and jumps there, so the test ends at
// once and can inspect each wait.
struct ScriptedClock {
    OBAbsoluteTime now;
    std::vector<OBAbsoluteTime> waits;
};

OBAbsoluteTime ScriptedNow(void *info)
{
    return static_cast<ScriptedClock *>(info)->now;
}

void ScriptedWaitUntil(void *info, double deadline)
{
    auto *clock = static_cast<ScriptedClock *>(info);
    clock->waits.push_back(deadline);
    clock->now = deadline;
}

void Nothing(OBRunLoopTimerRef, void *) {}

TEST(ClockTest, RunLoopWaitsThroughTheInstalledClock)
{
    ScriptedClock scripted{42.0, {}};
    // Both reading slots share one function, so the fire date 45.25 reaches the wait as deadline
    // 45.25 without conversion.
    OBClock clock = {ScriptedNow, ScriptedNow, ScriptedWaitUntil, &scripted};
    OBClockSet(&clock);
    clock.now = nullptr; /* the record was copied */
    EXPECT_EQ(OBAbsoluteTimeGetCurrent(), 42.0);

    OBRunLoopTimerRef timer = OBRunLoopTimerCreate(nullptr, 45.25, 0.0, 0, 0, Nothing, nullptr);
    OBRunLoopAddTimer(OBRunLoopGetCurrent(), timer, kOBRunLoopDefaultMode);
    // The interval of 0.0 makes the timer fire once, after which the run loop has nothing left and
    // returns.
    OBRunLoopRun();
    // Has to happen before `scripted` goes out of scope, as the installed clock holds a pointer to
    // it.
    OBClockSet(nullptr);

    /* One wait, straight to the fire date. */
    EXPECT_EQ(scripted.waits, std::vector<OBAbsoluteTime>{45.25});
    EXPECT_FALSE(OBRunLoopTimerIsValid(timer));
    OBRelease(timer);
    EXPECT_NEAR(OBAbsoluteTimeGetCurrent(), UnixNow() - kOBAbsoluteTimeIntervalSince1970, 0.5);
}

} // namespace

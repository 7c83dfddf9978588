// SPDX-License-Identifier: MIT
/*
 * Time past January 2038 (and past 2106, beyond any 32-bit seconds count),
 * as the device's 32-bit system must handle it: time_t, the wall clock the
 * status lines blink by, the run loop's timers and the recovery
 * schedules' interval numbers.
 */
#include "Tev2UI.h"

#include <ObelCoreFoundation/ObelCoreFoundation.h>
#include <ObelCoreFoundation/OBTest.h>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>

namespace {

/* Unix seconds of some moments that 32 bits cannot hold. */
constexpr int64_t kUnix2038Overflow = int64_t(INT32_MAX) + 1;  /* 2038-01-19 03:14:08 */
constexpr int64_t kUnix2040 = 2208988800;                      /* 2040-01-01 00:00:00 */
constexpr int64_t kUnix2106Overflow = int64_t(UINT32_MAX) + 1; /* 2106-02-07 06:28:16 */

OBAbsoluteTime AbsoluteFromUnix(int64_t unixSeconds)
{
    return double(unixSeconds) - kOBAbsoluteTimeIntervalSince1970;
}

std::string UTCText(int64_t unixSeconds)
{
    time_t t = time_t(unixSeconds);
    tm broken{};
    if (gmtime_r(&t, &broken) == nullptr)
        return "(gmtime failed)";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &broken);
    return text;
}

class VirtualClock : public ::testing::Test {
protected:
    void TearDown() override { OBTestClockUninstall(); }
};

TEST(Time64, TimeTIsWideEnoughForTheDevicesLifetime)
{
    EXPECT_EQ(sizeof(time_t), 8u);
    EXPECT_EQ(sizeof(timespec::tv_sec), 8u);
    EXPECT_EQ(UTCText(kUnix2038Overflow), "2038-01-19 03:14:08");
    EXPECT_EQ(UTCText(kUnix2106Overflow), "2106-02-07 06:28:16");
}

TEST(Time64, SystemClockAndAbsoluteTimeAgree)
{
    OBClockSet(nullptr);
    double absolute = OBAbsoluteTimeGetCurrent();
    time_t now = time(nullptr);
    EXPECT_NEAR(absolute + kOBAbsoluteTimeIntervalSince1970, double(now), 2.0);
    EXPECT_NEAR(double(UIWallClockSeconds()), double(now), 2.0);
}

TEST_F(VirtualClock, WallClockSecondsGoOnPast2038And2106)
{
    for (int64_t unixSeconds : {kUnix2038Overflow - 1, kUnix2038Overflow, kUnix2040, kUnix2106Overflow + 5}) {
        SCOPED_TRACE(UTCText(unixSeconds));
        OBTestClockInstall(AbsoluteFromUnix(unixSeconds) + 0.75);
        EXPECT_EQ(UIWallClockSeconds(), unixSeconds);
        /* The status lines blink by the parity of this second. */
        OBTestClockAdvance(1.0);
        EXPECT_EQ(UIWallClockSeconds(), unixSeconds + 1);
    }
}

/* The service's own floor() (the service maps no mathematics library):
 * every kind of double rounds as floor() rounds it. */
TEST(Time64, TheServicesFloorRoundsAsFloorDoes)
{
    const double values[] = {0.0,     -0.0,          0.25,           -0.25,        1.0,           -1.0,     1.5,
                             -1.5,    1799000000.75, -1799000000.75, 0x1p52 - 0.5, -0x1p52 + 0.5, 0x1p52,   0x1p60,
                             -0x1p60, 1e300,         -1e300,         INFINITY,     -INFINITY,     4.9e-324, -4.9e-324};
    for (double value : values) {
        SCOPED_TRACE(value);
        EXPECT_EQ(UIFloor(value), std::floor(value));
    }
    EXPECT_TRUE(std::isnan(UIFloor(NAN)));
}

void CountFire(OBRunLoopTimerRef, void *info)
{
    ++*static_cast<int *>(info);
}

/* Absolute time itself passes 2^31 seconds in 2069; a timer schedule of
 * the 50 Hz panel timer still fires at every tick then. */
TEST_F(VirtualClock, RunLoopTimersKeepTheirRateWhenAbsoluteTimePasses32Bits)
{
    OBAbsoluteTime start = double(INT32_MAX) + 1000.0;
    OBTestClockInstall(start);
    int fired = 0;
    OBRunLoopTimerContext context = {0, &fired, nullptr, nullptr, nullptr};
    OBRunLoopTimerRef timer = OBRunLoopTimerCreate(nullptr, start + 0.02, 0.02, 0, 0, CountFire, &context);
    OBRunLoopAddTimer(OBRunLoopGetCurrent(), timer, kOBRunLoopDefaultMode);
    OBRunLoopRunInMode(kOBRunLoopDefaultMode, 1.0, false);
    OBRunLoopTimerInvalidate(timer);
    OBRelease(timer);
    EXPECT_NEAR(fired, 50, 1);
}

/* The recovery schedules count whole intervals on the absolute scale as a
 * 64-bit number; with one-second intervals that count passes 2^31 in 2069. */
TEST(Time64, IntervalNumbersPast32BitsStillFireOncePerInterval)
{
    ServiceResetState(); /* no delay */
    RecoverIntervalState state = {0, 0};
    double time = double(INT32_MAX) + 100.5;
    EXPECT_FALSE(__ProcessInterval(&state, time, 1.0, 0)) << "the first check only records";
    EXPECT_EQ(state.lastInterval, int64_t(INT32_MAX) + 100);
    EXPECT_FALSE(__ProcessInterval(&state, time + 0.25, 1.0, 0));
    EXPECT_TRUE(__ProcessInterval(&state, time + 1.0, 1.0, 0));
    EXPECT_EQ(state.lastInterval, int64_t(INT32_MAX) + 101);
}

} // namespace

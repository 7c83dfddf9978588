// SPDX-License-Identifier: MIT
/*
 * tevfleet's retries: growing waits in the device's own slots, and a
 * fleet that lost its broker coming back spread, whatever the outage.
 */
#include "FleetSchedule.h"

#include <Common/MiscDelay.h>
#include <ObelCoreFoundation/OBHolder.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

double FactorOf(const char *serial)
{
    OBHolder<OBStringRef> text(OBStringCreateWithCString(nullptr, serial, kOBStringEncodingUTF8));
    return GetDelayFactorBySerial(text.get());
}

double ShareOf(const char *serial)
{
    return FleetSpreadShare(FactorOf(serial), FleetSerialNextDigit(serial));
}

/* A fleet's shares of the window, from serials made by `format` with the
 * numbers first, first + 1, ... */
std::vector<double> FleetShares(const char *format, int first, int devices)
{
    std::vector<double> shares;
    for (int i = first; i < first + devices; ++i) {
        char serial[32];
        std::snprintf(serial, sizeof serial, format, i);
        shares.push_back(ShareOf(serial));
    }
    return shares;
}

/* When a device whose connection was lost at 0 is back with a broker that
 * returns at `back`: its first try at or after it. */
double ReturnTime(double factor, double back)
{
    double at = FleetNextTry(0, 0, true, factor);
    for (unsigned failures = 1; at < back; ++failures)
        at = FleetNextTry(at, failures, true, factor);
    return at;
}

/* The most devices that come back within one second (a sliding window). */
size_t PeakPerSecond(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    size_t peak = 0;
    for (size_t first = 0, last = 0; last < times.size(); ++last) {
        while (times[last] - times[first] >= 1.0)
            ++first;
        peak = std::max(peak, last - first + 1);
    }
    return peak;
}

size_t WorstPeak(const std::vector<double> &factors)
{
    size_t worst = 0;
    for (double back = 0.25; back <= 3600; back += back < 300 ? 0.25 : 7.3) {
        std::vector<double> times;
        for (double factor : factors)
            times.push_back(ReturnTime(factor, back));
        worst = std::max(worst, PeakPerSecond(times));
    }
    return worst;
}

TEST(FleetSchedule, WaitsDoubleFromOneSecondToMinutes)
{
    std::vector<double> waits;
    for (unsigned failures = 1; failures <= 12; ++failures)
        waits.push_back(FleetBackoff(failures));
    EXPECT_EQ(waits, (std::vector<double>{1, 2, 4, 8, 16, 32, 64, 128, 240, 240, 240, 240}));
    EXPECT_EQ(FleetBackoff(1000), kFleetRetryCeiling);
}

TEST(FleetSchedule, TriesFallInTheDevicesSlotsAndNeverComeSooner)
{
    const double factor = 0.5; /* its slots: 15 s, then every 30 s */
    EXPECT_EQ(FleetNextTry(0, 0, false, factor), 0) << "the first try at start is at once";
    EXPECT_EQ(FleetNextTry(0, 0, true, factor), 15) << "after a loss: the device's share of the window";
    double at = 15;
    for (unsigned failures = 1; failures < 20; ++failures) {
        double next = FleetNextTry(at, failures, true, factor);
        EXPECT_GE(next - at, FleetBackoff(failures)) << failures;
        EXPECT_LT(next - at, FleetBackoff(failures) + kFleetSpreadWindow) << failures;
        EXPECT_NEAR(std::fmod(next - 15, kFleetSpreadWindow), 0, 1e-6) << failures;
        at = next;
    }
    EXPECT_EQ(FleetNextTry(0, 1, true, 0.5, 1.0), 1.5) << "a test's window of 1 s";
}

/* 250 devices that lost the broker together: for outages from a quarter
 * of a second to an hour, no second sees a tenth of them come back; the
 * fleet's serials as a maker numbers them (a production run, the last
 * digit the fastest), and serials whose factor's digits run through their
 * values. */
TEST(FleetSchedule, AFleetComesBackSpreadAfterAnyOutage)
{
    const struct {
        const char *name;
        const char *format;
        int first;
    } fleets[] = {
        {"a production run", "TEV2-000A1%03X", 0xB37},
        {"a production run from a factor's edge", "TEV2-000A1%03X", 0xFF0 - 250},
        {"the factor's digits running", "TEV2-000A1%02X0", 0},
    };
    for (const auto &fleet : fleets) {
        const std::vector<double> shares = FleetShares(fleet.format, fleet.first, 250);
        size_t peak = WorstPeak(shares);
        EXPECT_LE(peak, 250u / 10) << fleet.name;
        std::printf("%s: worst second after an outage, %zu of 250 devices\n", fleet.name, peak);
    }
    /* The same fleet without the spread comes back in one second. */
    EXPECT_EQ(WorstPeak(std::vector<double>(250, 0.0)), 250u);
}

/* The share is the factor moved by the serial's next digit, or the
 * factor alone where the serial has no digit there. */
TEST(FleetSchedule, TheShareIsTheFactorRefinedByTheSerialsNextDigit)
{
    EXPECT_EQ(FleetSerialNextDigit("TEV2-000A1B80"), 0);
    EXPECT_EQ(FleetSerialNextDigit("TEV2-000A1B8f"), 15);
    EXPECT_EQ(FleetSerialNextDigit("TEV2-000A1B8"), -1) << "too short";
    EXPECT_EQ(FleetSerialNextDigit("TEV2-000A1B8-"), -1) << "not a hex digit";
    EXPECT_EQ(FleetSpreadShare(0.25, -1), 0.25);
    /* "B8" and "0": the factor, 0xB8 / 256. */
    EXPECT_DOUBLE_EQ(ShareOf("TEV2-000A1B80"), 0xB8 / 256.0);
    /* Neighbours of a production run are a sixteenth of the window apart,
     * round the window's end. */
    EXPECT_DOUBLE_EQ(ShareOf("TEV2-000A1B81") - ShareOf("TEV2-000A1B80"), 1 / 16.0);
    EXPECT_DOUBLE_EQ(ShareOf("TEV2-000A1B8F"), 0xB8 / 256.0 + 15 / 16.0 - 1);
    for (const char *serial : {"TEV2-000A1B80", "TEV2-000A1FFF", "TEV2-000A10000"})
        EXPECT_TRUE(ShareOf(serial) >= 0 && ShareOf(serial) < 1) << serial;
}

} // namespace

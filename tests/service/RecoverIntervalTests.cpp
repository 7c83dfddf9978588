// SPDX-License-Identifier: MIT
/*
 * The interval check behind every recovery schedule: when it fires, when
 * it only records, and how the per-device delay moves its moment.
 */
#include "RecoverPrivate.h"
#include "Tev2UI.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

/* A moment that is a multiple of 900 s and of a full hour. */
constexpr double kT0 = 720000000.0;
constexpr int64_t kN0 = 800000; /* kT0 / 900 */
constexpr double kI = 900;

struct Evaluation {
    double time;
    bool fires;
    int64_t lastInterval; /* the record afterwards */
};

struct IntervalCase {
    const char *name;
    double delayFactor;
    uint32_t maxDelay;
    double interval;
    std::vector<Evaluation> evaluations; /* on a fresh record, in order */
};

std::ostream &operator<<(std::ostream &out, const IntervalCase &c)
{
    return out << c.name;
}

// clang-format off
const IntervalCase kIntervalCases[] = {
    {"FirstEvaluationOnlyRecords", 0, 120, kI, {{kT0 + 5, false, kN0}}},
    {"FirstEvaluationOnlyRecordsNearZero", 0, 120, kI, {{5, false, 0}, {900, true, 1}}},
    {"FirstEvaluationOnAMultipleOnlyRecords", 0, 120, kI, {{kT0, false, kN0}}},
    {"SameIntervalDoesNotFire", 0, 120, kI,
     {{kT0 + 5, false, kN0}, {kT0 + 6, false, kN0}, {kT0 + 899.5, false, kN0}}},
    {"NextIntervalFiresOnce", 0, 120, kI,
     {{kT0 + 5, false, kN0}, {kT0 + 899, false, kN0}, {kT0 + 900, true, kN0 + 1}, {kT0 + 901, false, kN0 + 1}}},
    {"BackByOneNeitherFiresNorMoves", 0, 120, kI,
     {{kT0 + 5, false, kN0}, {kT0 + 5 - kI, false, kN0}, {kT0 + 6, false, kN0}, {kT0 + 900, true, kN0 + 1}}},
    {"BackByTwoFires", 0, 120, kI, {{kT0 + 5, false, kN0}, {kT0 + 5 - 2 * kI, true, kN0 - 2}}},
    {"BackByTwentyFires", 0, 120, kI, {{kT0 + 5, false, kN0}, {kT0 + 5 - 20 * kI, true, kN0 - 20}}},
    {"BackByTwentyOneReRecords", 0, 120, kI,
     {{kT0 + 5, false, kN0}, {kT0 + 5 - 21 * kI, false, kN0 - 21}, {kT0 + 5 - 20 * kI, true, kN0 - 20}}},
    {"ForwardByTwentyFires", 0, 120, kI, {{kT0 + 5, false, kN0}, {kT0 + 5 + 20 * kI, true, kN0 + 20}}},
    {"ForwardByTwentyOneReRecords", 0, 120, kI,
     {{kT0 + 5, false, kN0}, {kT0 + 5 + 21 * kI, false, kN0 + 21}, {kT0 + 5 + 22 * kI, true, kN0 + 22}}},
    {"HalfFactorMovesTheMomentSixtySecondsAhead", 0.5, 120, kI,
     {{kT0 + 5, false, kN0}, {kT0 + 839.5, false, kN0}, {kT0 + 840, true, kN0 + 1}}},
    {"HalfFactorOfTheHourlyCheckIsOneHundredFiftySeconds", 0.5, 300, 3600,
     {{kT0 + 5, false, 200000}, {kT0 + 3449.9, false, 200000}, {kT0 + 3450, true, 200001}}},
    /* 171/256 x 300 = 200.390625 s, exact in binary. */
    {"FactorABOfTheHourlyCheck", 171.0 / 256, 300, 3600,
     {{kT0 + 5, false, 200000}, {kT0 + 3399.609, false, 200000}, {kT0 + 3399.609375, true, 200001}}},
    {"FactorZeroFiresOnTheMultiple", 0, 120, kI,
     {{kT0 + 5, false, kN0}, {kT0 + 899.999, false, kN0}, {kT0 + 900, true, kN0 + 1}}},
    /* A sign in the serial gives a negative factor: the moment comes after the multiple. */
    {"NegativeFactorMovesTheMomentAfter", -5.0 / 256, 120, kI,
     {{kT0 + 5, false, kN0}, {kT0 + 902.3, false, kN0}, {kT0 + 902.34375, true, kN0 + 1}}},
};
// clang-format on

class ProcessInterval : public ::testing::TestWithParam<IntervalCase> {
protected:
    void TearDown() override { ServiceResetState(); }
};

TEST_P(ProcessInterval, FiresAndRecordsByTheTable)
{
    const IntervalCase &c = GetParam();
    __recover.__delayFactorBySerial = c.delayFactor;
    RecoverIntervalState state = {0, 0};
    for (size_t i = 0; i < c.evaluations.size(); i++) {
        const Evaluation &e = c.evaluations[i];
        SCOPED_TRACE("evaluation " + std::to_string(i) + " at " + std::to_string(e.time));
        EXPECT_EQ(__ProcessInterval(&state, e.time, c.interval, c.maxDelay), e.fires);
        EXPECT_EQ(state.hasLastInterval, 1);
        EXPECT_EQ(state.lastInterval, e.lastInterval);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ProcessInterval, ::testing::ValuesIn(kIntervalCases),
                         [](const auto &info) { return std::string(info.param.name); });

/* Values no schedule should meet (an interval of 0, a clock gone wild)
 * still give a defined result: the record is re-made and nothing fires. */
TEST(ProcessIntervalLimits, OutOfRangeIntervalNumbersReRecordWithoutFiring)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char *name;
        RecoverIntervalState before;
        double time;
        double interval;
        int64_t lastInterval;
    } cases[] = {
        {"ZeroInterval", {1, kN0}, kT0, 0, std::numeric_limits<int64_t>::max()},
        {"NegativeZeroInterval", {1, kN0}, kT0, -0.0, std::numeric_limits<int64_t>::min()},
        {"InfiniteTime", {1, kN0}, inf, kI, std::numeric_limits<int64_t>::max()},
        {"MinusInfiniteTime", {1, kN0}, -inf, kI, std::numeric_limits<int64_t>::min()},
        {"NaNTime", {1, kN0}, nan, kI, 0},
        {"HugeTime", {1, kN0}, 1e300, kI, std::numeric_limits<int64_t>::max()},
        /* The difference itself would overflow 64 bits. */
        {"RecordAtTheLowLimit", {1, std::numeric_limits<int64_t>::min()}, kT0, kI, kN0},
        {"RecordAtTheHighLimit", {1, std::numeric_limits<int64_t>::max()}, -kT0, kI, -kN0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RecoverIntervalState state = c.before;
        EXPECT_FALSE(__ProcessInterval(&state, c.time, c.interval, 120));
        EXPECT_EQ(state.hasLastInterval, 1);
        EXPECT_EQ(state.lastInterval, c.lastInterval);
    }
}

} // namespace

// SPDX-License-Identifier: MIT
/*
 * ButtonUsageTests.cpp - the storage usage on the LED bar: the filled bar
 * in steps of ten per cent and the blinking edge while the logger is
 * active, as the simulated expander's latches show them.
 */
#include "ButtonPrivate.h"
#include "ButtonTestSupport.h"

#include <climits>
#include <string>

namespace {

/* How the logger's last packet access is set. */
enum class Access { Missing, Fresh, TenSecondsOld, AlmostTenSecondsOld };

struct UsageCase {
    const char *name;
    std::string usage; /* as stored; empty: no value */
    Access access;
    int64_t second;
    uint16_t output; /* the expander's port lines afterwards */
};

void PrintTo(const UsageCase &c, std::ostream *out)
{
    static const char *const kAccess[] = {"no packet access", "fresh packet access", "packet access 10 s old",
                                          "packet access 9.75 s old"};
    *out << "usage " << (c.usage.empty() ? "missing" : c.usage) << ", " << kAccess[int(c.access)] << ", "
         << (c.second % 2 != 0 ? "odd" : "even") << " second";
}

class ButtonUsageTest : public ButtonWorldTest, public testing::WithParamInterface<UsageCase> {};

TEST_P(ButtonUsageTest, BarShowsTheUsage)
{
    const UsageCase &c = GetParam();
    const OBAbsoluteTime now = AtUnixSecond(c.second);
    OBTestClockSetTime(now);
    if (!c.usage.empty())
        redis({"HSET", "logger.state", "usage", c.usage});
    double age = c.access == Access::Fresh ? 1.5 : c.access == Access::TenSecondsOld ? 10.0 : 9.75;
    if (c.access != Access::Missing) {
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", now - age);
        redis({"HSET", "logger.state", "lastPacketAccess", text});
    }

    calc_usage_and_update_led_bar(0);

    EXPECT_EQ(PanelSimulatorExpanderOutput(), c.output) << std::hex << PanelSimulatorExpanderOutput();
    EXPECT_EQ(PanelSimulatorLitSegments(), uint16_t(~c.output & 0x3FF));
    EXPECT_TRUE(buttonLines().empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Usage, ButtonUsageTest,
    testing::Values(
        /* Nothing shown: no segment lit; with activity segment 9 lights. */
        UsageCase{"Missing", "", Access::Missing, kOddSecond, 0xFFFF},
        UsageCase{"Zero", "0", Access::Missing, kOddSecond, 0xFFFF},
        UsageCase{"ZeroActiveOdd", "0", Access::Fresh, kOddSecond, 0xFDFF},
        UsageCase{"ZeroActiveEven", "0", Access::Fresh, kEvenSecond, 0xFFFF},
        UsageCase{"Four", "4", Access::Missing, kEvenSecond, 0xFFFF},
        UsageCase{"FourActiveOdd", "4", Access::Fresh, kOddSecond, 0xFDFF},
        /* One segment: with activity it is the edge, dark in odd seconds. */
        UsageCase{"Five", "5", Access::Missing, kOddSecond, 0xFDFF},
        UsageCase{"FiveActiveOdd", "5", Access::Fresh, kOddSecond, 0xFFFF},
        UsageCase{"FiveActiveEven", "5", Access::Fresh, kEvenSecond, 0xFDFF},
        UsageCase{"Fourteen", "14", Access::Missing, kEvenSecond, 0xFDFF},
        UsageCase{"FourteenActiveOdd", "14", Access::Fresh, kOddSecond, 0xFFFF},
        UsageCase{"Fifty", "50", Access::Missing, kOddSecond, 0xFC1F},
        UsageCase{"FiftyActiveOdd", "50", Access::Fresh, kOddSecond, 0xFC3F},
        UsageCase{"FiftyActiveEven", "50", Access::Fresh, kEvenSecond, 0xFC1F},
        UsageCase{"FiftyAlmostTenSecondsOld", "50", Access::AlmostTenSecondsOld, kOddSecond, 0xFC3F},
        UsageCase{"FiftyTenSecondsOld", "50", Access::TenSecondsOld, kOddSecond, 0xFC1F},
        UsageCase{"NinetyFive", "95", Access::Missing, kOddSecond, 0xFC00},
        UsageCase{"NinetyFiveActiveOdd", "95", Access::Fresh, kOddSecond, 0xFC01},
        UsageCase{"NinetyNine", "99", Access::TenSecondsOld, kOddSecond, 0xFC00},
        UsageCase{"NinetyNineActiveOdd", "99", Access::Fresh, kOddSecond, 0xFC01},
        UsageCase{"NinetyNineActiveEven", "99", Access::Fresh, kEvenSecond, 0xFC00},
        /* Full: the whole pattern is 0 and nothing blinks. */
        UsageCase{"Hundred", "100", Access::Missing, kEvenSecond, 0x0000},
        UsageCase{"HundredActiveOdd", "100", Access::Fresh, kOddSecond, 0x0000},
        UsageCase{"TwoHundredFifty", "250", Access::Fresh, kOddSecond, 0x0000},
        UsageCase{"Largest", std::to_string(INT32_MAX), Access::Missing, kOddSecond, 0x0000},
        /* Below zero nothing is lit. */
        UsageCase{"Negative", "-7", Access::Missing, kOddSecond, 0xFFFF},
        UsageCase{"NegativeActiveOdd", "-7", Access::Fresh, kOddSecond, 0xFDFF},
        UsageCase{"VeryNegative", "-100", Access::Missing, kEvenSecond, 0xFFFF},
        UsageCase{"Smallest", std::to_string(INT32_MIN), Access::Fresh, kOddSecond, 0xFDFF}),
    [](const testing::TestParamInfo<UsageCase> &info) { return std::string(info.param.name); });
// clang-format on

using ButtonBarTest = ButtonWorldTest;

/* Every step of ten per cent lights one more segment from segment 9 down. */
TEST_F(ButtonBarTest, EachTenPerCentLightsTheNextSegment)
{
    uint16_t lit = 0;
    for (int usage = 0; usage <= 99; usage++) {
        SCOPED_TRACE(usage);
        if (usage % 10 == 5)
            lit = uint16_t(lit >> 1 | 0x200);
        redis({"HSET", "logger.state", "usage", std::to_string(usage)});
        calc_usage_and_update_led_bar(0);
        EXPECT_EQ(PanelSimulatorLitSegments(), lit);
    }
}

/* A flag other than 0 lights the whole bar without asking the database. */
TEST_F(ButtonBarTest, FlagLightsAllSegmentsWithoutReadingTheDatabase)
{
    redis({"HSET", "logger.state", "usage", "20"});
    const long long readsBefore = server().commandCalls("hget");
    recorder.calls.clear();
    calc_usage_and_update_led_bar(1);
    EXPECT_EQ(BarPatternsWritten(recorder.calls), std::vector<unsigned>{0xFC00});
    EXPECT_EQ(PanelSimulatorLitSegments(), 0x3FF);
    EXPECT_EQ(server().commandCalls("hget"), readsBefore);
}

/* The blinking edge over a few seconds, through the 1 s tick, while the
 * logger keeps writing its last packet access. */
TEST_F(ButtonBarTest, EdgeBlinksWhilePacketsKeepComing)
{
    redis({"HSET", "logger.state", "usage", "30"});
    std::vector<unsigned> shown;
    for (int64_t second = kEvenSecond; second < kEvenSecond + 4; second++) {
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", AtUnixSecond(second) - 0.5);
        redis({"HSET", "logger.state", "lastPacketAccess", text});
        std::vector<unsigned> bar = tick(second, false);
        shown.insert(shown.end(), bar.begin(), bar.end());
    }
    /* Segments 9 to 7; segment 7 dark in the odd seconds. */
    EXPECT_EQ(shown, (std::vector<unsigned>{0xFC7F, 0xFCFF, 0xFC7F, 0xFCFF}));
    /* The packets stop: ten seconds later the edge stays lit. */
    tick(kEvenSecond + 13, false);
    EXPECT_EQ(PanelSimulatorExpanderOutput(), 0xFC7F);
}

/* ---- A bar that cannot be written ---- */

struct BarFailureCase {
    const char *name;
    PanelSimFault fault;
    const char *usage;
    int32_t counter;  /* hold counter before the tick (the button is held) */
    const char *line; /* logged, or nullptr */
};

void PrintTo(const BarFailureCase &c, std::ostream *out)
{
    *out << c.name << ": usage " << c.usage << ", hold counter " << c.counter;
}

class ButtonBarFailureTest : public ButtonWorldTest, public testing::WithParamInterface<BarFailureCase> {};

TEST_P(ButtonBarFailureTest, OnlyAFailedUsageUpdateIsLogged)
{
    const BarFailureCase &c = GetParam();
    redis({"HSET", "logger.state", "usage", c.usage});
    __button.logger_button_timer = c.counter;
    PanelSimulatorSetFault(c.fault, EIO);
    tick(kOddSecond, c.counter > 0);
    PanelSimulatorSetFault(c.fault, 0);

    std::vector<LogLine> lines;
    for (const LogLine &line : buttonLines())
        if (line.text != "button is down")
            lines.push_back(line);
    if (c.line == nullptr)
        EXPECT_TRUE(lines.empty()) << lines[0];
    else
        EXPECT_EQ(lines, (std::vector<LogLine>{{getpid(), c.line}}));

    /* The next tick tries again and gets through. */
    __button.logger_button_timer = 0;
    tick(kOddSecond + 1, false);
    EXPECT_NE(PanelSimulatorExpanderOutput(), 0xFFFF);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Failures, ButtonBarFailureTest,
    testing::Values(BarFailureCase{"WriteFails", kPanelSimFaultWriteI2C, "50", 0, "led_bar_update failed with -1"},
                    BarFailureCase{"AddressFails", kPanelSimFaultSetAddress, "50", 0,
                                   "led_bar_update failed with -1"},
                    /* Reported as 0, which cannot be told from success. */
                    BarFailureCase{"OpenFails", kPanelSimFaultOpenI2C, "50", 0, nullptr},
                    BarFailureCase{"FullBarIsNotChecked", kPanelSimFaultWriteI2C, "100", 0, nullptr},
                    BarFailureCase{"BlinkingIsNotChecked", kPanelSimFaultWriteI2C, "50", 6, nullptr},
                    BarFailureCase{"AllLitIsNotChecked", kPanelSimFaultWriteI2C, "50", 11, nullptr}),
    [](const testing::TestParamInfo<BarFailureCase> &info) { return std::string(info.param.name); });
// clang-format on

} // namespace

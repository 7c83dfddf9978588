// SPDX-License-Identifier: MIT
/*
 * ButtonHoldTests.cpp - holding the front-panel button: the hold counter,
 * the warning on the LED bar, and the erase or reset asked for at the
 * release, driven through the 20 ms and 1 s ticks on the simulated board.
 */
#include "ButtonPrivate.h"
#include "ButtonTestSupport.h"
#include "ConfigurationPrivate.h"
#include "StatusPrivate.h"

#include <tuple>

namespace {

/* Usage 50 per cent: segments 9 to 5 lit, no activity shown. */
constexpr unsigned kUsage50Pattern = 0xFC1F;
constexpr uint16_t kUsage50Segments = 0x3E0;
constexpr unsigned kAllLit = 0x0000;
constexpr unsigned kBlinkDark = 0x03FF;

const char *const kDryRunLine = "Sudo process NOT started (you optioned '--dryrun' or '-n')";

/* How long the button is held, whether the dry-run switch is on, and
 * whether "sudoPath" names the command (else "TevSudo" through PATH). */
using HoldCase = std::tuple<int, bool, bool>;

class ButtonHoldTest : public ButtonWorldTest, public testing::WithParamInterface<HoldCase> {};

TEST_P(ButtonHoldTest, HoldThenReleaseWarnsAndAsksForTheAction)
{
    const auto [held, dryrun, configured] = GetParam();
    const std::string standIn = std::string(STANDIN_BIN_DIR) + "/TevSudo";
    const std::string command = configured ? standIn : "TevSudo";
    __configuration.__dryrun = dryrun;
    redis({"HSET", "logger.state", "usage", "50"});
    if (configured)
        redis({"HSET", "device.environment", "sudoPath", standIn});

    for (int k = 1; k <= held; k++) {
        SCOPED_TRACE(testing::Message() << "tick " << k << " with the button held");
        const int64_t second = kEvenSecond + k - 1;
        const size_t mark = logLines().size();
        const int32_t count = std::min(k, 15);
        unsigned bar = count >= 10 ? kAllLit : count >= 5 ? (second % 2 == 0 ? kBlinkDark : kAllLit) : kUsage50Pattern;

        EXPECT_EQ(tick(second, true), std::vector<unsigned>{bar});
        EXPECT_EQ(__button.logger_button_timer, count);
        EXPECT_EQ(buttonLines(mark), (std::vector<LogLine>{{getpid(), "button is down"}}));
    }

    SCOPED_TRACE("the release");
    const size_t mark = logLines().size();
    std::vector<unsigned> bar = tick(kEvenSecond + held, false);
    std::vector<int> statuses = reapStarted(mark);

    EXPECT_EQ(__button.logger_button_timer, 0);
    EXPECT_EQ(PanelSimulatorLitSegments(), kUsage50Segments) << "the same tick shows the usage again";
    const std::vector<unsigned> usageOnly{kUsage50Pattern};
    const std::vector<unsigned> litThenUsage{kAllLit, kUsage50Pattern};
    EXPECT_EQ(bar, held >= 10 ? litThenUsage : usageOnly);

    if (held < 5) {
        EXPECT_TRUE(buttonLines(mark).empty());
        EXPECT_TRUE(statuses.empty());
        EXPECT_TRUE(standInRuns().empty());
        return;
    }
    const std::string announcement = held >= 10 ? "should reset to factory defaults now" : "should erase flash now";
    const std::string option = held >= 10 ? "--reset-to-factory-defaults" : "--erase-data";
    if (dryrun) {
        EXPECT_EQ(buttonLines(mark), (std::vector<LogLine>{{getpid(), announcement}, {getpid(), kDryRunLine}}));
        EXPECT_TRUE(statuses.empty());
        EXPECT_TRUE(standInRuns().empty());
        return;
    }

    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_TRUE(WIFEXITED(statuses[0]) && WEXITSTATUS(statuses[0]) == 0) << "status " << statuses[0];
    const pid_t child = startedChildren(mark)[0];
    std::vector<LogLine> lines = buttonLines(mark);
    std::vector<LogLine> service, inChild;
    for (const LogLine &line : lines)
        (line.pid == child ? inChild : service).push_back(line);
    EXPECT_EQ(service, (std::vector<LogLine>{{getpid(), announcement},
                                             {getpid(), "result of fork is " + std::to_string(child)},
                                             {getpid(), "Sudo process started"}}));
    EXPECT_EQ(inChild,
              (std::vector<LogLine>{{child, "result of fork is 0"}, {child, "executing sudo command " + command}}));

    std::vector<StandInRun> runs = standInRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].pid, child) << "exec replaced the child itself";
    EXPECT_EQ(runs[0].argv, (std::vector<std::string>{command, option}));
}

INSTANTIATE_TEST_SUITE_P(Holds, ButtonHoldTest,
                         testing::Combine(testing::Values(3, 5, 7, 10, 30), testing::Bool(), testing::Bool()),
                         [](const testing::TestParamInfo<HoldCase> &info) {
                             return "Held" + std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "DryRun" : "") +
                                    (std::get<2>(info.param) ? "SudoPath" : "ThroughPath");
                         });

/* ---- Ticks at which the panel could not be read ---- */

using ButtonPanelFailureTest = ButtonWorldTest;

/* What the 20 ms tick sees: the button held or released, or a panel that
 * cannot be reached (with the button in either state). */
enum class Sample { Held, Released, Unreachable };

struct FailureCase {
    const char *name;
    PanelSimFault fault;
    std::vector<Sample> samples; /* one per second, the last one included */
    int32_t counter;             /* the hold counter after the last tick */
    const char *option;          /* the action asked for, or nullptr */
};

void PrintTo(const FailureCase &c, std::ostream *out)
{
    static const char *const kSamples[] = {"held", "released", "unreachable"};
    *out << c.name << ":";
    for (Sample sample : c.samples)
        *out << " " << kSamples[int(sample)];
}

class ButtonUnreachablePanelTest : public ButtonWorldTest, public testing::WithParamInterface<FailureCase> {};

std::vector<Sample> Repeat(Sample sample, int count, std::vector<Sample> after = {})
{
    std::vector<Sample> samples(size_t(count), sample);
    samples.insert(samples.end(), after.begin(), after.end());
    return samples;
}

TEST_P(ButtonUnreachablePanelTest, AnUnreadablePanelNeitherCountsNorEndsAHold)
{
    const FailureCase &c = GetParam();
    redis({"HSET", "logger.state", "usage", "50"});
    int64_t second = kEvenSecond;
    int32_t expected = 0;
    for (Sample sample : c.samples) {
        SCOPED_TRACE(testing::Message() << "second " << second - kEvenSecond);
        const size_t mark = logLines().size();
        /* The button stays held behind the failing panel. */
        PanelSimulatorSetFault(c.fault, sample == Sample::Unreachable ? EIO : 0);
        tick(second++, sample != Sample::Released);

        if (sample == Sample::Unreachable) {
            EXPECT_EQ(__status.in_status, -1);
            EXPECT_EQ(__button.logger_button_timer, expected) << "the hold stands as it was";
            EXPECT_TRUE(buttonLines(mark).empty()) << "no line, no action";
            EXPECT_TRUE(startedChildren(mark).empty());
        } else if (sample == Sample::Held) {
            expected = std::min(expected + 1, 15);
            EXPECT_EQ(__button.logger_button_timer, expected);
        } else {
            expected = 0;
        }
    }
    PanelSimulatorSetFault(c.fault, 0);
    std::vector<int> statuses = reapStarted();
    EXPECT_EQ(__button.logger_button_timer, c.counter);

    std::vector<StandInRun> runs = standInRuns();
    if (c.option == nullptr) {
        EXPECT_TRUE(statuses.empty());
        EXPECT_TRUE(runs.empty());
    } else {
        ASSERT_EQ(runs.size(), 1u) << "exactly one action, at the release seen";
        EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"TevSudo", c.option}));
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Samples, ButtonUnreachablePanelTest,
    testing::Values(
        /* Counted as presses these would be 7 ticks, an erase. */
        FailureCase{"ShortHoldStaysShort", kPanelSimFaultOpenMem,
                    Repeat(Sample::Held, 4, Repeat(Sample::Unreachable, 3, {Sample::Released})), 0, nullptr},
        /* Counted as a release this would erase at once. */
        FailureCase{"FailureWhileHeldStartsNothing", kPanelSimFaultOpenMem,
                    Repeat(Sample::Held, 7, Repeat(Sample::Unreachable, 6)), 7, nullptr},
        FailureCase{"LongHoldKeepsWaiting", kPanelSimFaultMapMem,
                    Repeat(Sample::Held, 12, Repeat(Sample::Unreachable, 20)), 12, nullptr},
        /* The hold resumes and ends with the release that is seen. */
        FailureCase{"HoldResumesAfterAFlakyPanel", kPanelSimFaultMapMem,
                    Repeat(Sample::Held, 3,
                           Repeat(Sample::Unreachable, 2, {Sample::Held, Sample::Unreachable, Sample::Held,
                                                           Sample::Released})),
                    0, "--erase-data"},
        FailureCase{"ReleaseAfterTheFailureStillResets", kPanelSimFaultOpenMem,
                    Repeat(Sample::Held, 10, Repeat(Sample::Unreachable, 4, {Sample::Released})), 0,
                    "--reset-to-factory-defaults"},
        FailureCase{"IdleButtonStaysIdle", kPanelSimFaultOpenMem,
                    Repeat(Sample::Unreachable, 3, {Sample::Released}), 0, nullptr}),
    [](const testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });
// clang-format on

/* While the panel cannot be read the bar keeps the warning of the hold
 * as it stood. */
TEST_F(ButtonPanelFailureTest, WarningStaysWhileThePanelCannotBeRead)
{
    redis({"HSET", "logger.state", "usage", "50"});
    int64_t second = kEvenSecond;
    for (int k = 0; k < 6; k++)
        tick(second++, true);
    PanelSimulatorSetFault(kPanelSimFaultOpenMem, ENODEV);
    EXPECT_EQ(tick(second, true), std::vector<unsigned>{second % 2 == 0 ? kBlinkDark : kAllLit});
    second++;
    EXPECT_EQ(tick(second, true), std::vector<unsigned>{second % 2 == 0 ? kBlinkDark : kAllLit});
    EXPECT_EQ(__button.logger_button_timer, 6);
    PanelSimulatorSetFault(kPanelSimFaultOpenMem, 0);
}

/* A sample that is neither 1 nor 0 counts as no sample. */
TEST_F(ButtonPanelFailureTest, OnlyOneCountsAsPressed)
{
    for (int32_t sample : {-1, 2, -7}) {
        SCOPED_TRACE(sample);
        __button.logger_button_timer = 6;
        __status.in_status = sample;
        handle_button_down();
        EXPECT_EQ(__button.logger_button_timer, 6);
    }
    EXPECT_TRUE(buttonLines().empty());
    EXPECT_TRUE(standInRuns().empty());
}

} // namespace

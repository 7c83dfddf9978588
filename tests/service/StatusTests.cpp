// SPDX-License-Identifier: MIT
/*
 * StatusTests.cpp - the state shown on the indicator lines and the button
 * sample of the 20 ms tick.
 */
#include "PanelTestSupport.h"
#include "RecoverPrivate.h"
#include "SdCardPrivate.h"
#include "StatusPrivate.h"
#include "Tev2UI.h"
#include "VpnPrivate.h"

#include <ObelCoreFoundation/OBTest.h>

#include <cstring>

namespace {

/* Absolute time of a whole wall-clock second (Unix time), a little past
 * the full second so that rounding cannot move it. */
OBAbsoluteTime AtUnixSecond(int64_t seconds)
{
    // Turns Unix time into the library's absolute time by subtracting the distance between the two
    // epochs. The quarter second keeps the value inside the wanted second: rounded down, it still
    // gives that second after converting back.
    return static_cast<double>(seconds) - kOBAbsoluteTimeIntervalSince1970 + 0.25;
}

// Two neighbouring seconds. Blinking depends on whether the second is even or odd, so this pair
// covers both halves of a blink.
const int64_t kEvenSecond = 1700000000;
const int64_t kOddSecond = 1700000001;

/* ---- The rules, one row each ---- */

struct RuleCase {
    const char *name;
    SdCardTransferPhase phase;
    // 0 means unreachable; the rows with 1, 2 and 3 expect the same treatment as one another.
    int32_t reachability;
    bool plixNet;
    bool vpnConnected;
    // Signed and 64 bits wide, because the rows include times before 1970 and 4102444800, which is
    // beyond the 32-bit limit of 2147483647.
    int64_t seconds;
    int32_t status;
};

void PrintTo(const RuleCase &c, std::ostream *os)
{
    *os << c.name;
}

class StatusRuleTest : public testing::TestWithParam<RuleCase> {};

TEST_P(StatusRuleTest, FirstMatchingRowGivesTheStatus)
{
    const RuleCase &c = GetParam();
    EXPECT_EQ(StatusCompute(c.phase, c.reachability, c.plixNet, c.vpnConnected, c.seconds), c.status);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rules, StatusRuleTest,
    testing::Values(
        RuleCase{"TransferBlinksLine0Even", kSdCardTransferPhaseRunning, 0, false, false, kEvenSecond, 1},
        RuleCase{"TransferBlinksLine0Odd", kSdCardTransferPhaseRunning, 0, false, false, kOddSecond, 0},
        RuleCase{"TransferOverridesNetworkEven", kSdCardTransferPhaseRunning, 3, true, false, kEvenSecond, 1},
        RuleCase{"TransferOverridesNetworkOdd", kSdCardTransferPhaseRunning, 3, true, false, kOddSecond, 0},
        RuleCase{"TransferOverridesVpn", kSdCardTransferPhaseRunning, 2, true, true, kOddSecond, 0},
        RuleCase{"UnreachableIsSteady", kSdCardTransferPhaseIdle, 0, true, true, kOddSecond, 1},
        RuleCase{"UnreachableBeforePlixNet", kSdCardTransferPhaseIdle, 0, false, false, kEvenSecond, 1},
        RuleCase{"NoPlixNetIsSteady", kSdCardTransferPhaseIdle, 1, false, false, kOddSecond, 2},
        RuleCase{"NoPlixNetWhateverTheVpn", kSdCardTransferPhaseIdle, 3, false, true, kOddSecond, 2},
        RuleCase{"VpnConnectedIsSteady", kSdCardTransferPhaseWaiting, 2, true, true, kOddSecond, 2},
        RuleCase{"VpnDownBlinksLine1Even", kSdCardTransferPhaseSucceeded, 1, true, false, kEvenSecond, 2},
        RuleCase{"VpnDownBlinksLine1Odd", kSdCardTransferPhaseSucceeded, 1, true, false, kOddSecond, 0},
        RuleCase{"StartingShowsTheNetwork", kSdCardTransferPhaseStarting, 0, false, false, kOddSecond, 1},
        RuleCase{"FailedShowsTheNetwork", kSdCardTransferPhaseFailed, 3, false, false, kEvenSecond, 2},
        RuleCase{"UnknownShowsTheNetwork", kSdCardTransferPhaseUnknown, 3, true, false, kOddSecond, 0},
        RuleCase{"BeforeTheEpochOdd", kSdCardTransferPhaseRunning, 0, false, false, -1, 0},
        RuleCase{"BeforeTheEpochEven", kSdCardTransferPhaseRunning, 0, false, false, -2, 1},
        RuleCase{"After2038Even", kSdCardTransferPhaseIdle, 1, true, false, 4102444800, 2},
        RuleCase{"After2038Odd", kSdCardTransferPhaseIdle, 1, true, false, 4102444801, 0}),
    [](const testing::TestParamInfo<RuleCase> &info) { return std::string(info.param.name); });
// clang-format on

/* ---- Every combination, as the lines show it ---- */

TEST(StatusRules, EveryCombinationShowsTheStateOnTheRightLine)
{
    // Covers the phases numbered from Unknown to Waiting; a phase added outside that range would
    // not be tested here. The expected lines are worked out again from the rules, independently of
    // the table above.
    for (SdCardTransferPhase phase = kSdCardTransferPhaseUnknown; phase <= kSdCardTransferPhaseWaiting; phase++)
        for (int32_t reachability = 0; reachability <= 3; reachability++)
            for (bool plixNet : {false, true})
                for (bool vpn : {false, true})
                    for (int64_t seconds : {kEvenSecond, kOddSecond}) {
                        // Adds the combination to a failure message, which would otherwise show
                        // the same source line for each pass of the loops.
                        SCOPED_TRACE(testing::Message()
                                     << "phase " << phase << ", reachability " << reachability << ", PlixNet "
                                     << plixNet << ", VPN " << vpn << ", second " << seconds);
                        const bool even = seconds % 2 == 0;
                        int32_t status = StatusCompute(phase, reachability, plixNet, vpn, seconds);
                        // Bits other than the two line bits must be 0, as there is no line for
                        // them to appear on.
                        ASSERT_EQ(status & ~3, 0);
                        bool line0 = status & 1, line1 = status & 2;
                        // The branches keep the order of the rules: the transfer is tested before
                        // reachability, so a running transfer hides an unreachable network.
                        if (phase == kSdCardTransferPhaseRunning) {
                            EXPECT_EQ(line0, even) << "line 0 blinks during a transfer";
                            EXPECT_FALSE(line1);
                        } else if (reachability == 0) {
                            EXPECT_TRUE(line0);
                            EXPECT_FALSE(line1);
                        } else {
                            EXPECT_FALSE(line0);
                            bool steady = !plixNet || vpn;
                            EXPECT_EQ(line1, steady || even);
                        }
                    }
}

/* ---- The tick, against the simulated board ---- */

class StatusTickTest : public PanelBoardTest {
protected:
    // The clock stands still at an even second until a test moves it, so a blinking line has a
    // known level. The starting state is unreachable, which gives status 1.
    void SetUp() override
    {
        PanelBoardTest::SetUp();
        OBTestClockInstall(AtUnixSecond(kEvenSecond));
        ServiceResetState();
        setState(kSdCardTransferPhaseIdle, 0, false, false);
    }

    // The service state is global and outlives the fixture, so it is reset here as well, or the
    // next test would start with this one's values.
    void TearDown() override
    {
        OBTestClockUninstall();
        ServiceResetState();
        PanelBoardTest::TearDown();
    }

    // Writes the service's global fields directly, in place of the transfer, recovery and VPN code
    // that sets them in operation.
    static void setState(SdCardTransferPhase phase, int32_t reachability, bool plixNet, bool vpn)
    {
        __sdCard.__sdCardTransferPhase = phase;
        __recover.__network_Reachability = reachability;
        __recover.__isPlixNetEnabled = plixNet;
        __vpn.__isConnected = vpn;
    }

    // Calls the timer callback itself, so each call is exactly one tick and no run loop or waiting
    // is needed.
    static void tick() { __UITimerCallBack(nullptr, nullptr); }

    static std::vector<int> lines()
    {
        return {PanelSimulatorLineLevel(kPanelLineIndicator0), PanelSimulatorLineLevel(kPanelLineIndicator1)};
    }
};

struct TickCase {
    const char *name;
    SdCardTransferPhase phase;
    int32_t reachability;
    bool plixNet;
    bool vpn;
    // Expected line levels, first for the even and then for the odd second; equal pairs mean a
    // steady display.
    int evenLine0, evenLine1, oddLine0, oddLine1;
};

void PrintTo(const TickCase &c, std::ostream *os)
{
    *os << c.name;
}

class StatusTickLinesTest : public StatusTickTest, public testing::WithParamInterface<TickCase> {};

TEST_P(StatusTickLinesTest, LinesFollowTheStateAndTheSecond)
{
    const TickCase &c = GetParam();
    setState(c.phase, c.reachability, c.plixNet, c.vpn);

    OBTestClockSetTime(AtUnixSecond(kEvenSecond));
    tick();
    EXPECT_EQ(lines(), (std::vector<int>{c.evenLine0, c.evenLine1})) << "even second";
    EXPECT_EQ(__status.out_status, c.evenLine0 | c.evenLine1 << 1);

    OBTestClockSetTime(AtUnixSecond(kOddSecond));
    tick();
    EXPECT_EQ(lines(), (std::vector<int>{c.oddLine0, c.oddLine1})) << "odd second";
    EXPECT_EQ(__status.out_status, c.oddLine0 | c.oddLine1 << 1);
    EXPECT_EQ(__status.in_status, 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(States, StatusTickLinesTest,
                         testing::Values(TickCase{"Transfer", kSdCardTransferPhaseRunning, 3, true, true, 1, 0, 0, 0},
                                         TickCase{"Unreachable", kSdCardTransferPhaseIdle, 0, true, false, 1, 0, 1, 0},
                                         TickCase{"NoPlixNet", kSdCardTransferPhaseFailed, 2, false, false, 0, 1, 0, 1},
                                         TickCase{"VpnConnected", kSdCardTransferPhaseWaiting, 3, true, true, 0, 1, 0, 1},
                                         TickCase{"VpnDown", kSdCardTransferPhaseSucceeded, 1, true, false, 0, 1, 0, 0}),
                         [](const testing::TestParamInfo<TickCase> &info) { return std::string(info.param.name); });
// clang-format on

TEST_F(StatusTickTest, EachTickMakesOnePanelAccessAndNoBusAccess)
{
    tick();

    int opens = 0;
    for (const std::string &call : recorder.calls) {
        EXPECT_EQ(call.find("i2c"), std::string::npos) << call;
        // rfind with position 0 matches at the start of the text alone, so a call that merely
        // contains "open" is not counted.
        opens += call.rfind("open", 0) == 0;
    }
    EXPECT_EQ(opens, 1);
    // The last call closes the descriptor, so a tick does not leave one open; at 50 ticks a
    // second, leftover descriptors would soon run out.
    EXPECT_EQ(recorder.calls.back(), "close fd");
}

TEST_F(StatusTickTest, BlinkingLineIsHighForWholeEvenSeconds)
{
    setState(kSdCardTransferPhaseIdle, 3, true, false);
    OBTestClockSetTime(static_cast<double>(kEvenSecond) - kOBAbsoluteTimeIntervalSince1970);

    /* Four seconds of ticks: 50 a second. */
    std::vector<int> highTicksPerSecond(4, 0);
    for (int n = 0; n < 200; n++) {
        tick();
        // Ticks 0 to 49 count for the first second and ticks 150 to 199 for the fourth. The level
        // is 0 or 1, so the sum is the number of ticks with the line high.
        highTicksPerSecond[n / 50] += PanelSimulatorLineLevel(kPanelLineIndicator1);
        EXPECT_EQ(PanelSimulatorLineLevel(kPanelLineIndicator0), 0);
        OBTestClockAdvance(0.02);
    }

    /* The tick at the very start of a second may still see the one before. */
    EXPECT_GE(highTicksPerSecond[0], 49);
    // 0.02 has no exact binary form, so the summed time can lie a hair before the full second. One
    // tick of tolerance covers this: 49 or 50 high ticks in even seconds, 0 or 1 in odd ones.
    EXPECT_LE(highTicksPerSecond[1], 1);
    EXPECT_GE(highTicksPerSecond[2], 49);
    EXPECT_LE(highTicksPerSecond[3], 1);
}

TEST_F(StatusTickTest, AButtonPressShowsAtTheNextTickAndGoesWithTheRelease)
{
    // The tick before the press must give 0, so the 1 that follows can only come from the press.
    tick();
    EXPECT_EQ(__status.in_status, 0);

    PanelSimulatorSetButtonPressed(true);
    tick();
    EXPECT_EQ(__status.in_status, 1);

    PanelSimulatorSetButtonPressed(false);
    tick();
    EXPECT_EQ(__status.in_status, 0);
}

TEST_F(StatusTickTest, WithoutDevMemTheFirstTickReportsAndEveryTickRecordsTheFailure)
{
    // The lines first show status 2 with the device working. The state then changes to unreachable
    // after the fault is set, so the computed status, 1, differs from what the lines show, and the
    // test can tell the two apart.
    setState(kSdCardTransferPhaseIdle, 2, false, false);
    tick();
    ASSERT_EQ(lines(), (std::vector<int>{0, 1}));
    PanelSimulatorSetFault(kPanelSimFaultOpenMem, ENOENT);
    setState(kSdCardTransferPhaseIdle, 0, false, false);

    for (int n = 0; n < 3; n++) {
        // Capturing starts anew for each tick, so a message repeated by the second or third tick
        // would be noticed.
        testing::internal::CaptureStderr();
        tick();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  n == 0 ? std::string("Unable to open /dev/mem: ") + strerror(ENOENT) + "\n" : "")
            << "tick " << n;
        // -1 marks a failed sample and is distinct from 0, the value for a button that is not
        // pressed.
        EXPECT_EQ(__status.in_status, -1);
        EXPECT_EQ(__status.out_status, 1) << "the status is computed all the same";
    }
    EXPECT_EQ(lines(), (std::vector<int>{0, 1})) << "the lines keep what they showed";

    // Once the device opens again, a single tick brings the sample back to 0 and the lines to the
    // status they had missed, without a restart.
    PanelSimulatorSetFault(kPanelSimFaultOpenMem, 0);
    tick();
    EXPECT_EQ(__status.in_status, 0);
    EXPECT_EQ(lines(), (std::vector<int>{1, 0}));
}

} // namespace

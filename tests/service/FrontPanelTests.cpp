// SPDX-License-Identifier: MIT
/*
 * The published front panel ("frontPanel.info") through the service's own
 * ticks on the controllable clock, against a real redis-server: what each
 * field says for each state of the panel, that a change costs one write
 * and a steady panel none, and how a failing panel or server shows.
 */
#include "ButtonTestSupport.h"
#include "ConfigurationPrivate.h"
#include "SdCardPrivate.h"

#include <map>

namespace {

using Fields = std::map<std::string, std::string>;

class FrontPanelTest : public ButtonWorldTest {
protected:
    void SetUp() override
    {
        ButtonWorldTest::SetUp();
        /* Button holds only log what they would start. */
        __configuration.__dryrun = true;
        redis({"HSET", "network.state", "reachability", "global"});
        redis({"HSET", "logger.state", "usage", "42"});
    }

    /* The whole hash, field by field. */
    Fields published() const
    {
        std::vector<std::string> words = SplitLines(redis({"HGETALL", "frontPanel.info"}));
        Fields fields;
        for (size_t i = 0; i + 1 < words.size(); i += 2)
            fields[words[i]] = words[i + 1];
        return fields;
    }

    std::string field(const std::string &name) const { return redis({"HGET", "frontPanel.info", name}); }

    /* The commands that change the hash ("hset", "del"), so far. */
    long long writes() const { return server().commandCalls("hset") + server().commandCalls("del"); }

    /* "lastPacketAccess" that many seconds before the given wall-clock second. */
    void lastPacketAccessBefore(int64_t second, double secondsAgo)
    {
        char text[64];
        std::snprintf(text, sizeof text, "%f", AtUnixSecond(second) - secondsAgo);
        redis({"HSET", "logger.state", "lastPacketAccess", text});
    }

    /* Enough 2 s ticks for the VPN poll to read "vpn.state" once. */
    void pollVpn()
    {
        for (int i = 0; i < 5; i++)
            __UITimer2sCallBack(nullptr, nullptr);
    }
};

/* ---- The indicator lines, by the status rule that applies ---- */

struct LineCase {
    const char *name;
    bool transferRunning;
    const char *reachability;
    const char *vpnEnabled;
    const char *vpnState;
    const char *line0;
    const char *line1;
};

void PrintTo(const LineCase &c, std::ostream *out)
{
    *out << c.name;
}

// clang-format off
const LineCase kLineCases[] = {
    {"TransferRunning",  true,  "global", "TRUE",  "DISCONNECTED", "blinking", "off"},
    {"Unreachable",      false, "none",   "TRUE",  "CONNECTED",    "on",       "off"},
    {"NoVpnWanted",      false, "local",  "FALSE", "DISCONNECTED", "off",      "on"},
    {"VpnConnected",     false, "home",   "TRUE",  "CONNECTED",    "off",      "on"},
    {"VpnNotConnected",  false, "global", "TRUE",  "DISCONNECTED", "off",      "blinking"},
};
// clang-format on

class FrontPanelLines : public FrontPanelTest, public testing::WithParamInterface<LineCase> {};

TEST_P(FrontPanelLines, ShowTheRuleThatAppliesAndBlinkWithoutWrites)
{
    const LineCase &c = GetParam();
    redis({"HSET", "network.state", "reachability", c.reachability});
    redis({"HSET", "vpn.config", "enabled", c.vpnEnabled});
    redis({"HSET", "vpn.state", "state", c.vpnState});
    pollVpn();
    if (c.transferRunning)
        __sdCard.__sdCardTransferPhase = kSdCardTransferPhaseRunning;

    tick(kEvenSecond, false);
    EXPECT_EQ(field("line0"), c.line0);
    EXPECT_EQ(field("line1"), c.line1);

    /* Blinking lines change level every second; what they mean does not. */
    const long long before = writes();
    for (int64_t second = kOddSecond; second < kOddSecond + 4; second++)
        tick(second, false);
    EXPECT_EQ(writes(), before);
    EXPECT_EQ(field("line0"), c.line0);
    EXPECT_EQ(field("line1"), c.line1);
}

INSTANTIATE_TEST_SUITE_P(Rules, FrontPanelLines, testing::ValuesIn(kLineCases),
                         [](const testing::TestParamInfo<LineCase> &info) { return std::string(info.param.name); });

TEST_F(FrontPanelTest, ALineChangeWritesThatLineAndTheTimeOnly)
{
    tick(kEvenSecond, false);
    const Fields before = published();
    ASSERT_EQ(before.at("line0"), "off");

    redis({"HSET", "network.state", "reachability", "none"});
    const long long hsets = server().commandCalls("hset");
    tick(kOddSecond, false);
    EXPECT_EQ(server().commandCalls("hset"), hsets + 1);

    Fields expected = before;
    expected["line0"] = "on";
    expected["line1"] = "off";
    char time[64];
    std::snprintf(time, sizeof time, "%f", AtUnixSecond(kOddSecond));
    expected["lastChange"] = time;
    EXPECT_EQ(published(), expected);
}

/* ---- The first publication ---- */

TEST_F(FrontPanelTest, FirstPublicationReplacesTheWholeHash)
{
    redis({"HSET", "frontPanel.info", "line0", "on", "formerField", "stale"});
    const long long dels = server().commandCalls("del");
    const long long hsets = server().commandCalls("hset");
    tick(kEvenSecond, false);

    EXPECT_EQ(server().commandCalls("del"), dels + 1);
    EXPECT_EQ(server().commandCalls("hset"), hsets + 1);
    char time[64];
    std::snprintf(time, sizeof time, "%f", AtUnixSecond(kEvenSecond));
    const Fields expected = {
        {"line0", "off"},    {"line1", "on"},           {"ledBar", "usage"},
        {"ledBarLit", "4"},  {"ledBarEdge", "FALSE"},   {"button", "released"},
        {"buttonHeld", "0"}, {"panelAnswered", "TRUE"}, {"lastChange", time},
    };
    EXPECT_EQ(published(), expected);

    /* The service state reset for a new run starts over with a whole hash. */
    ServiceResetState();
    __configuration.__configurationLogLevel = 0;
    __configuration.__dryrun = true;
    tick(kOddSecond, false);
    EXPECT_EQ(server().commandCalls("del"), dels + 2);
    EXPECT_EQ(published().size(), expected.size());
}

/* ---- A steady panel ---- */

TEST_F(FrontPanelTest, ASteadyPanelSendsNothingButTheTicksOwnReads)
{
    /* Everything that can blink, blinking: the VPN line and the bar's edge. */
    redis({"HSET", "vpn.config", "enabled", "TRUE"});
    redis({"HSET", "vpn.state", "state", "DISCONNECTED"});
    pollVpn();
    lastPacketAccessBefore(kEvenSecond, -5.0); /* the logger stays active for the next 15 s */
    tick(kEvenSecond, false);
    ASSERT_EQ(field("line1"), "blinking");
    ASSERT_EQ(field("ledBarEdge"), "TRUE");

    const long long commands = CommandsRun(server());
    const long long reads = server().commandCalls("hget");
    for (int64_t second = kOddSecond; second < kOddSecond + 9; second++)
        tick(second, false);
    EXPECT_EQ(CommandsRun(server()) - commands, server().commandCalls("hget") - reads)
        << "a command other than the tick's reads";
}

/* ---- The LED bar and the button ---- */

struct HoldStep {
    int ticks; /* 1 s ticks with the button as below */
    bool pressed;
    const char *ledBar;
    const char *ledBarLit;
    const char *button;
    int buttonHeldAfter; /* the hold counter after the last of them */
};

TEST_F(FrontPanelTest, AHoldWarnsOnTheBarAndTheBarShowsTheUsageAgainAfterTheRelease)
{
    // clang-format off
    const HoldStep steps[] = {
        {1, false, "usage",         "4",  "released", 0},
        {4, true,  "usage",         "4",  "held",     4},
        {1, true,  "erase-warning", "10", "held",     5},
        {4, true,  "erase-warning", "10", "held",     9},
        {1, true,  "reset-warning", "10", "held",     10},
        {7, true,  "reset-warning", "10", "held",     15}, /* the counter stops at 15 */
        {1, false, "usage",         "4",  "released", 0},
    };
    // clang-format on
    int64_t second = kEvenSecond;
    for (const HoldStep &step : steps) {
        for (int i = 0; i < step.ticks; i++) {
            const long long hsets = server().commandCalls("hset");
            tick(second++, step.pressed);
            /* Every tick changes the counter here but the last five of the
             * long hold, where it stays at 15: one write or none. */
            const bool changed = !(step.buttonHeldAfter == 15 && i >= 5);
            EXPECT_EQ(server().commandCalls("hset") - hsets, changed ? 1 : 0) << "second " << second - 1;
        }
        SCOPED_TRACE(testing::Message() << step.ledBar << " held " << step.buttonHeldAfter);
        const Fields fields = published();
        EXPECT_EQ(fields.at("ledBar"), step.ledBar);
        EXPECT_EQ(fields.at("ledBarLit"), step.ledBarLit);
        EXPECT_EQ(fields.at("ledBarEdge"), "FALSE");
        EXPECT_EQ(fields.at("button"), step.button);
        EXPECT_EQ(fields.at("buttonHeld"), std::to_string(step.buttonHeldAfter));
    }
}

struct UsageCase {
    const char *usage;
    double lastPacketAgo; /* seconds */
    const char *ledBarLit;
    const char *ledBarEdge;
};

TEST_F(FrontPanelTest, TheUsageBarShowsItsSegmentsAndWhetherTheEdgeBlinks)
{
    // clang-format off
    const UsageCase cases[] = {
        {"0",   1.0,  "0",  "TRUE"},  /* segment 9 blinks on */
        {"42",  1.0,  "4",  "TRUE"},  /* the fourth blinks off */
        {"42",  10.0, "4",  "FALSE"}, /* ten seconds back: no longer active */
        {"97",  1.0,  "10", "TRUE"},
        {"100", 1.0,  "10", "FALSE"}, /* above 99 the bar is full and steady */
        {"-20", 1.0,  "0",  "TRUE"},
    };
    // clang-format on
    int64_t second = kEvenSecond;
    for (const UsageCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "usage " << c.usage << ", last packet " << c.lastPacketAgo << " s ago");
        redis({"HSET", "logger.state", "usage", c.usage});
        /* Both halves of a blink period: the edge's level changes, its meaning not. */
        for (int i = 0; i < 2; i++, second++) {
            lastPacketAccessBefore(second, c.lastPacketAgo);
            tick(second, false);
            EXPECT_EQ(field("ledBar"), "usage");
            EXPECT_EQ(field("ledBarLit"), c.ledBarLit);
            EXPECT_EQ(field("ledBarEdge"), c.ledBarEdge);
        }
    }
}

/* ---- A failing panel ---- */

struct PanelFaultCase {
    const char *name;
    PanelSimFault fault;
    int error;
};

TEST_F(FrontPanelTest, AFailedPanelAccessShowsUntilThePanelAnswersAgain)
{
    // clang-format off
    const PanelFaultCase cases[] = {
        {"/dev/mem does not open",     kPanelSimFaultOpenMem,    ENOENT},
        {"/dev/mem does not map",      kPanelSimFaultMapMem,     EINVAL},
        {"/dev/i2c-0 does not open",   kPanelSimFaultOpenI2C,    ENOENT}, /* led_bar_update's 0 says nothing */
        {"no expander address",        kPanelSimFaultSetAddress, EBUSY},
        {"the bus refuses the write",  kPanelSimFaultWriteI2C,   EIO},
    };
    // clang-format on
    int64_t second = kEvenSecond;
    tick(second++, false);
    ASSERT_EQ(field("panelAnswered"), "TRUE");
    for (const PanelFaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        PanelSimulatorSetFault(c.fault, c.error);
        const long long hsets = server().commandCalls("hset");
        tick(second++, false);
        EXPECT_EQ(field("panelAnswered"), "FALSE");
        tick(second++, false);
        EXPECT_EQ(server().commandCalls("hset"), hsets + 1) << "a lasting fault is written once";

        PanelSimulatorSetFault(c.fault, 0);
        tick(second++, false);
        EXPECT_EQ(field("panelAnswered"), "TRUE");
        /* What the service meant to show stood throughout. */
        EXPECT_EQ(field("ledBar"), "usage");
        EXPECT_EQ(field("line1"), "on");
    }
}

/* ---- Without a server ---- */

TEST_F(FrontPanelTest, WithoutAServerNothingIsWrittenAndTheHashIsWholeOnceItIsBack)
{
    tick(kEvenSecond, false);
    server().kill();
    tick(kOddSecond, true); /* a change that cannot be written */
    ASSERT_TRUE(server().start());
    EXPECT_EQ(redis({"EXISTS", "frontPanel.info"}), "0") << "a fresh server";
    redis({"HSET", "network.state", "reachability", "global"});

    tick(kOddSecond + 1, true);
    const Fields fields = published();
    EXPECT_EQ(fields.size(), 9u);
    EXPECT_EQ(fields.at("button"), "held");
    EXPECT_EQ(fields.at("buttonHeld"), "2");
    EXPECT_EQ(fields.at("line1"), "on");
}

/* A server that restarted empty while the panel showed the same thing
 * gets the whole hash at the next tick: the tick's own reads made the
 * connection again, and that is what tells. */
TEST_F(FrontPanelTest, AServerThatRestartedEmptyGetsTheWholeHashAgain)
{
    tick(kEvenSecond, false);
    ASSERT_EQ(published().size(), 9u);
    tick(kEvenSecond + 2, false);
    server().kill();
    ASSERT_TRUE(server().start());
    redis({"HSET", "network.state", "reachability", "global"});
    redis({"HSET", "logger.state", "usage", "42"});

    tick(kEvenSecond + 4, false);
    const Fields fields = published();
    EXPECT_EQ(fields.size(), 9u);
    EXPECT_EQ(fields.at("button"), "released");
    EXPECT_EQ(fields.at("ledBar"), "usage");
    /* And then nothing more while nothing changes. */
    const long long before = writes();
    tick(kEvenSecond + 6, false);
    EXPECT_EQ(writes(), before);
}

/* ---- The end of the run ---- */

TEST_F(FrontPanelTest, AtTheEndTheBarIsDarkAndEachLineKeepsItsLastLevel)
{
    redis({"HSET", "vpn.config", "enabled", "TRUE"});
    redis({"HSET", "vpn.state", "state", "DISCONNECTED"});
    const std::pair<int64_t, const char *> cases[] = {{kEvenSecond, "on"}, {kOddSecond, "off"}};
    for (const auto &[second, line1] : cases) {
        SCOPED_TRACE(second);
        tick(second, false);
        ASSERT_EQ(field("line1"), "blinking");
        __UITimerCallBack(nullptr, nullptr); /* the lines as the next 20 ms step leaves them */
        FrontPanelPublishStopped();
        const Fields fields = published();
        EXPECT_EQ(fields.at("line0"), "off");
        EXPECT_EQ(fields.at("line1"), line1);
        EXPECT_EQ(fields.at("ledBar"), "dark");
        EXPECT_EQ(fields.at("ledBarLit"), "0");
        EXPECT_EQ(fields.at("ledBarEdge"), "FALSE");
    }
}

} // namespace

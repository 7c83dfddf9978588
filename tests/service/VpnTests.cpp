// SPDX-License-Identifier: MIT
/*
 * The 2 s tick: VPN state every fifth tick, the lazy VPN reconfiguration
 * every 150th, the SD-card poll every time.
 */
#include "SdCardPrivate.h"
#include "ServiceProcessTestSupport.h"
#include "VpnPrivate.h"

#include <ObelCoreFoundation/OBTest.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <sys/stat.h>
#include <string>
#include <vector>

namespace {

// Calls the timer callback directly; one call stands for 2 s of operation, with no run loop
// involved.
void Tick()
{
    __UITimer2sCallBack(nullptr, nullptr);
}

/* ---- Which texts count as connected ---- */

struct StateCase {
    const char *name;
    // With null the test writes no field at all, which differs from the Empty row, where the field
    // exists with no text in it.
    const char *state; /* none: no value */
    // True for the exact text CONNECTED alone; another case, a blank at either end or a similar
    // word counts as not connected.
    bool connected;
};

void PrintTo(const StateCase &vpn, std::ostream *out)
{
    *out << vpn.name;
}

class VpnState : public ::testing::TestWithParam<StateCase> {};

// The flag starts as the opposite of the expected value, so a read is visible in either direction.
// The counter starts at 1 and goes up before it is tested: three ticks make it 2, 3 and 4 without
// a read, and the fourth makes it 5 and reads. In the NoValue row the flag must drop from true to
// false, so a missing value does not keep the old state.
TEST_P(VpnState, IsReadAtEveryFifthTickOnly)
{
    const StateCase &vpn = GetParam();
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        if (vpn.state != nullptr)
            service.SetHashField("vpn.state", "state", vpn.state);
        __vpn.__isConnected = !vpn.connected;
        ASSERT_EQ(__vpn.counter, 1);
        for (int tick = 1; tick <= 3; tick++) {
            Tick();
            EXPECT_EQ(__vpn.__isConnected, !vpn.connected) << "read at tick " << tick;
        }
        Tick(); /* counter 5 */
        EXPECT_EQ(__vpn.__isConnected, vpn.connected);
        EXPECT_EQ(__vpn.counter, 5);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Texts, VpnState,
    ::testing::Values(StateCase{"Connected", "CONNECTED", true}, StateCase{"LowerCase", "connected", false},
                      StateCase{"OneLetterLower", "CONNECTEd", false}, StateCase{"TrailingBlank", "CONNECTED ", false},
                      StateCase{"LeadingBlank", " CONNECTED", false}, StateCase{"Connecting", "CONNECTING", false},
                      StateCase{"Empty", "", false}, StateCase{"NoValue", nullptr, false}),
    [](const ::testing::TestParamInfo<StateCase> &info) { return std::string(info.param.name); });

/* ---- On the run loop, in seconds ---- */

TEST(VpnPoll, FlagFollowsTheStateWithinTenSeconds)
{
    // The ticks at 0, 2, 4 and 6 s bring the counter to 2, 3, 4 and 5, so the first read comes at
    // 6 s. The next needs counter 10, five ticks later at 16 s, which is why the change made at 7
    // s is not seen until then. The checks a tenth of a second before and after pin each read to
    // its tick.
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        const OBAbsoluteTime start = OBAbsoluteTimeGetCurrent();
        OBTestClockInstall(start);
        /* As the frame makes it: due at once, then every 2 s. */
        OBRunLoopTimerRef timer = OBRunLoopTimerCreate(nullptr, start, 2.0, 0, 0, __UITimer2sCallBack, nullptr);
        OBRunLoopAddTimer(OBRunLoopGetCurrent(), timer, kOBRunLoopCommonModes);
        auto runUntil = [&](double seconds) {
            // The argument is a point in time counted from the start, not a duration, so the time
            // already used is subtracted and successive calls do not add up.
            OBRunLoopRunInMode(kOBRunLoopDefaultMode, start + seconds - OBAbsoluteTimeGetCurrent(), false);
        };

        service.SetHashField("vpn.state", "state", "CONNECTED");
        runUntil(5.9);
        EXPECT_FALSE(__vpn.__isConnected) << "first read 6 s after the first tick";
        runUntil(6.1);
        EXPECT_TRUE(__vpn.__isConnected);

        runUntil(7);
        service.SetHashField("vpn.state", "state", "DISCONNECTED");
        runUntil(15.9);
        EXPECT_TRUE(__vpn.__isConnected);
        runUntil(16.1);
        EXPECT_FALSE(__vpn.__isConnected) << "9 s after the change";

        OBRunLoopTimerInvalidate(timer);
        OBRelease(timer);
        OBTestClockUninstall();
    });
}

/* ---- The lazy reconfiguration ---- */

struct LazyCase {
    // The value before the tick. The tick adds one first, so 149 is the row that reaches 150.
    int32_t counterBefore;
    bool runs;
    const char *exitCode; /* the helper's */
};

void PrintTo(const LazyCase &lazy, std::ostream *out)
{
    *out << "counter " << lazy.counterBefore << ", helper exit " << lazy.exitCode;
}

class LazyReconfigure : public ::testing::TestWithParam<LazyCase> {};

// The helper runs when the raised counter divides by 150: 149, 299 and 449 lead to 150, 300 and
// 450. The rows 148 and 150 lie one to either side, and 144 and 74 lead to 145 and 75, where the
// state is read but no helper runs. Row 449 has the helper exit with 3, and the state must be read
// all the same.
TEST_P(LazyReconfigure, RunsAtMultiplesOf150BeforeTheStateReadAndThePoll)
{
    const LazyCase &lazy = GetParam();
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        service.SetStandIn({.exitCode = lazy.exitCode});
        service.SetHashField("vpn.state", "state", "CONNECTED");
        service.SetCard(Card::Absent);
        __vpn.counter = lazy.counterBefore;

        Tick();

        auto runs = service.StandInRuns();
        if (lazy.runs) {
            // Stops the test unless exactly one run was logged, because the next line reads the
            // first element.
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"TevSudo", "--lazy-reconfigure-vpn"}));
        } else {
            EXPECT_TRUE(runs.empty());
        }
        EXPECT_EQ(__vpn.__isConnected, (lazy.counterBefore + 1) % 5 == 0)
            << "the state is read whatever the helper did";
        EXPECT_EQ(__sdCard.__sdCardTransferPhase, kSdCardTransferPhaseIdle) << "the SD-card poll ends every tick";
        EXPECT_FALSE(HasChildren()) << "the tick waits for the helper";
        service.SignalWindow();
        EXPECT_EQ(__sdCard.__sdCardTransferPhase, kSdCardTransferPhaseIdle);
    });
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Counters, LazyReconfigure,
                         ::testing::Values(LazyCase{149, true, "0"}, LazyCase{299, true, "0"},
                                           LazyCase{449, true, "3"}, LazyCase{148, false, "0"},
                                           LazyCase{150, false, "0"}, LazyCase{144, false, "0"},
                                           LazyCase{74, false, "0"}, LazyCase{1, false, "0"}),
                         [](const ::testing::TestParamInfo<LazyCase> &info) {
                             // The counter alone gives distinct names here; the exit code is added
                             // to show the failing row, Counter449Exit3. The PrintTo text has
                             // blanks and a comma, which a test name may not contain.
                             return "Counter" + std::to_string(info.param.counterBefore) + "Exit" + info.param.exitCode;
                         });
// clang-format on

/* A TevSudo that another account could have put first on PATH is not
 * run; one line says why, and the tick goes on as without a helper. */
TEST(LazyReconfigure, HelperInAWorldWritableDirectoryIsNotRun)
{
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        std::filesystem::create_directories("/tmp/shared");
        std::filesystem::copy_file(STANDIN_BIN_DIR "/TevSudo", "/tmp/shared/TevSudo");
        ASSERT_EQ(chmod("/tmp/shared", 0777), 0);
        setenv("PATH", ("/tmp/shared:" STANDIN_BIN_DIR ":" + std::string(getenv("PATH"))).c_str(), 1);
        service.SetHashField("vpn.state", "state", "CONNECTED");
        service.SetCard(Card::Absent);
        service.TakeLogLines();
        __vpn.counter = 149;
        Tick();
        EXPECT_TRUE(service.StandInRuns().empty());
        const std::vector<std::string> lines = service.TakeLogLines();
        ASSERT_FALSE(lines.empty());
        /* Then the SD-card poll's own line. */
        EXPECT_EQ(lines[0], "the lazy VPN reconfiguration cannot run TevSudo: /tmp/shared is writable by other accounts");
        EXPECT_EQ(lines.size(), 2u);
        EXPECT_TRUE(__vpn.__isConnected);
        EXPECT_FALSE(HasChildren());
    });
}

/* The helper runs by its checked path, with no shell in between: a
 * directory whose name the shell would take for two commands is just a
 * directory. */
TEST(LazyReconfigure, HelperPathIsNeverReadByAShell)
{
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        const std::string odd = "/tmp/a dir;touch /tmp/injected";
        std::filesystem::create_directories(odd);
        std::filesystem::copy_file(STANDIN_BIN_DIR "/TevSudo", odd + "/TevSudo");
        setenv("PATH", (odd + ":/usr/bin:/bin").c_str(), 1);
        service.SetCard(Card::Absent);
        __vpn.counter = 149;
        Tick();
        auto runs = service.StandInRuns();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"TevSudo", "--lazy-reconfigure-vpn"}));
        EXPECT_FALSE(std::filesystem::exists("/tmp/injected"));
        EXPECT_FALSE(HasChildren());
    });
}

// Counter 150 is also a multiple of 5, so the same tick that fails to find the helper must still
// read the state and set the flag. The counter moves on as usual, so there is no second try at the
// next tick.
TEST(LazyReconfigure, MissingHelperChangesNothing)
{
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        setenv("PATH", "/nonexistent", 1);
        service.SetHashField("vpn.state", "state", "CONNECTED");
        __vpn.counter = 149;
        Tick();
        EXPECT_TRUE(__vpn.__isConnected);
        EXPECT_EQ(__vpn.counter, 150);
        EXPECT_FALSE(HasChildren());
    });
}

} // namespace

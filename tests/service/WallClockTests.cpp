// SPDX-License-Identifier: MIT
/*
 * A wall clock that is set while the service runs, as NTP or an operator
 * does on a device whose clock was off.  The service's timers wait on the
 * monotonic clock, so they go on at their intervals; what is defined on
 * the wall clock (the blink phase, packet ages, the recovery schedules)
 * follows the wall clock, and the recovery rules for clocks stepped by one
 * interval, by a few or by many come into play.
 *
 * In-process on the virtual clock through the service's real timers, and
 * the service executable whose wall clock a preloaded library steps.
 */
#include "ServiceProcess.h"
#include "ServiceProcessTestSupport.h"

#include <ObelCoreFoundation/OBTest.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace {

/* Register accesses of one panel access: 14 writes and a read. */
constexpr uint64_t kRegisterAccessesPerTick = 15;

uint64_t PanelTicks()
{
    return PanelSimulatorBoard()->pioAccesses / kRegisterAccessesPerTick;
}

size_t CountRuns(const std::vector<StandInRun> &runs, const std::string &option)
{
    size_t count = 0;
    for (const StandInRun &run : runs)
        count += run.argv.size() > 1 && run.argv[1] == option;
    return count;
}

/* Lets every helper started so far end and be reaped, so that the
 * stand-in's log is complete. */
void ReapAllHelpers(ServiceProcessHarness &service)
{
    EXPECT_TRUE(WaitFor(
        [&] {
            service.SignalWindow();
            return !HasChildren();
        },
        10));
}

void StopRunLoop(OBRunLoopTimerRef, void *)
{
    OBRunLoopStop(OBRunLoopGetCurrent());
}

/* The service's run (its three timers beside the signals timer) for
 * `seconds` of monotonic time. */
void RunService(double seconds)
{
    OBRunLoopTimerRef stop =
        OBRunLoopTimerCreate(nullptr, OBAbsoluteTimeGetCurrent() + seconds, 0, 0, 0, StopRunLoop, nullptr);
    OBRunLoopAddTimer(OBRunLoopGetCurrent(), stop, kOBRunLoopCommonModes);
    OBErrorRef error = UIProcess();
    EXPECT_EQ(error, nullptr);
    OBRunLoopTimerInvalidate(stop);
    OBRelease(stop);
}

struct StepCase {
    const char *name;
    double seconds;          /* the step of the wall clock */
    size_t recoveriesAtOnce; /* "--recover-ip" starts in the five seconds after it */
};

void PrintTo(const StepCase &c, std::ostream *out)
{
    *out << c.name;
}

/* IP checks every 15 minutes (900 s) on an unreachable network: every check
 * starts "--recover-ip".  The run starts 100 s after a check; a check
 * moment lies 800 s ahead. */
// clang-format off
const StepCase kStepCases[] = {
    {"BackTenMinutes", -600, 0},          /* inside the interval before: nothing */
    {"BackOneInterval", -900, 0},         /* the moment passed is not repeated */
    {"BackOneHour", -3600, 1},            /* 4 intervals back: checks at once */
    {"ForwardOneHour", 3600, 1},          /* 4 intervals ahead: checks at once */
    {"BackSixHours", -6 * 3600, 0},       /* 24 intervals: starts counting afresh */
    {"ForwardTwoDays", 2 * 86400, 0},
};
// clang-format on

class ServiceAcrossWallClockStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(ServiceAcrossWallClockStep, TimersGoOnAndRecoveryFollowsTheWallClock)
{
    const StepCase &c = GetParam();
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        service.SetHashField("network.config", "ipRecoveryEnabled", "TRUE");
        service.SetHashField("network.config", "ipRecoveryInterval", "15");
        service.SetHashField("network.state", "reachability", "local");
        service.SetHashField("sdCard.state", "sdCardPresent", "FALSE");
        const OBAbsoluteTime start = std::floor(OBAbsoluteTimeGetCurrent() / 900) * 900 + 100;
        OBTestClockInstall(start);
        ASSERT_EQ(RecoverInitialize(), nullptr);

        RunService(5);
        ReapAllHelpers(service);
        EXPECT_EQ(CountRuns(service.StandInRuns(), "--recover-ip"), 0u) << "the first step only records";
        const uint64_t ticksBefore = PanelTicks();
        const double monotonicBefore = OBClockGetMonotonicTime();

        OBTestClockSetTime(OBAbsoluteTimeGetCurrent() + c.seconds);
        RunService(5);

        EXPECT_EQ(OBClockGetMonotonicTime(), monotonicBefore + 5);
        EXPECT_NEAR(OBAbsoluteTimeGetCurrent(), start + 10 + c.seconds, 1e-6);
        EXPECT_EQ(PanelTicks() - ticksBefore, 250u) << "50 panel accesses a second across the step";
        ReapAllHelpers(service);
        EXPECT_EQ(CountRuns(service.StandInRuns(), "--recover-ip"), c.recoveriesAtOnce);
        OBTestClockUninstall();
    });
}

INSTANTIATE_TEST_SUITE_P(Steps, ServiceAcrossWallClockStep, ::testing::ValuesIn(kStepCases),
                         [](const ::testing::TestParamInfo<StepCase> &info) { return std::string(info.param.name); });

/* ---- The executable, its wall clock stepped by a preloaded library ---- */

/* The shift every CLOCK_REALTIME reading of the service gets, shared
 * with the library preloaded into it. */
class WallClockShift {
public:
    static constexpr const char *kPath = "/tmp/wall-clock-shift";

    WallClockShift()
    {
        int fd = open(kPath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0 && ftruncate(fd, sizeof(int64_t)) == 0) {
            void *mapped = mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (mapped != MAP_FAILED)
                shift_ = static_cast<volatile int64_t *>(mapped);
        }
        if (fd >= 0)
            close(fd);
    }
    ~WallClockShift()
    {
        if (shift_ != nullptr)
            munmap(const_cast<int64_t *>(shift_), sizeof(int64_t));
    }
    bool ready() const { return shift_ != nullptr; }
    void step(double seconds) { *shift_ = *shift_ + int64_t(seconds * 1e9); }

    /* What the service's environment needs for it. */
    static std::vector<std::pair<std::string, std::string>> environment()
    {
        return {{"LD_PRELOAD", WALL_CLOCK_SHIFT_LIBRARY},
                {"WALL_CLOCK_SHIFT_FILE", kPath},
                /* A preloaded library comes before a sanitizer's runtime. */
                {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    }

private:
    volatile int64_t *shift_ = nullptr;
};

/* The second of the day ("HH:MM:SS" after the date) of the last log line
 * that holds `text`; -1 when there is none. */
int LoggedSecondOfLast(const std::string &log, const std::string &text)
{
    size_t at = log.rfind(text);
    if (at == std::string::npos)
        return -1;
    size_t lineStart = log.rfind('\n', at);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    int hours = 0, minutes = 0, seconds = 0;
    if (std::sscanf(log.c_str() + lineStart, "%*d-%*d-%*d %d:%d:%d", &hours, &minutes, &seconds) != 3)
        return -1;
    return hours * 3600 + minutes * 60 + seconds;
}

TEST(ServiceBinaryWallClock, SteppedBackTenMinutesTheServiceRunsOnAndStopsInOrder)
{
    if (access(ServiceBinaryPath().c_str(), X_OK) != 0)
        GTEST_SKIP() << ServiceBinaryPath() << " is not built";
    TEV_IN_SERVICE_SANDBOX({
        ServiceSandboxRedis().command({"HSET", "logger.state", "usage", "42"});
        ServiceSandboxRedis().command({"HSET", "sdCard.state", "sdCardPresent", "FALSE"});
        setenv("STANDIN_LOG", "/tmp/standin.log", 1);
        WallClockShift shift;
        ASSERT_TRUE(shift.ready());

        ServiceProcess service;
        ASSERT_TRUE(service.start({"-v"}, WallClockShift::environment()));
        ASSERT_TRUE(service.waitUntilRunning()) << service.standardError();
        ASSERT_TRUE(service.waitForError("phase unknown", 10)) << service.standardError();
        const int before = LoggedSecondOfLast(service.standardError(), "phase unknown");

        shift.step(-600);
        const uint64_t accesses = ServiceProcess::panelAccesses();
        Pause(2);
        const uint64_t ticks = (ServiceProcess::panelAccesses() - accesses) / kRegisterAccessesPerTick;
        EXPECT_GE(ticks, 80u) << "about 50 panel accesses a second go on";
        EXPECT_LE(ticks, 110u) << "and no burst";

        /* The service's clock really went back: its log says so. */
        size_t afterStep = service.standardError().size();
        ASSERT_TRUE(service.waitForError("(waiting for sd-card)", 5, afterStep)) << service.standardError();
        const int after = LoggedSecondOfLast(service.standardError(), "(waiting for sd-card)");
        const int back = ((before - after) % 86400 + 86400) % 86400;
        EXPECT_GE(back, 580) << "log second " << before << " then " << after;
        EXPECT_LE(back, 600) << "log second " << before << " then " << after;

        /* A hold of five ticks asks for an erase. */
        PanelSimulatorSetButtonPressed(true);
        ASSERT_TRUE(WaitFor([&] { return service.count("button is down") >= 5; }, 10)) << service.standardError();
        PanelSimulatorSetButtonPressed(false);
        ASSERT_TRUE(service.waitForError("Sudo process started", 5)) << service.standardError();
        ASSERT_TRUE(WaitFor(
            [] { return ReadWholeFile("/tmp/standin.log").find("|TevSudo|--erase-data") != std::string::npos; }, 5))
            << ReadWholeFile("/tmp/standin.log");

        const auto sent = std::chrono::steady_clock::now();
        service.terminateInOrder(10);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        EXPECT_LT(seconds, 2.5) << "stops at the next signal window";
        EXPECT_EQ(PanelSimulatorLitSegments(), 0) << "the exit handler darkened the bar";
    });
}

} // namespace

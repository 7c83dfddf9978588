// SPDX-License-Identifier: MIT
/*
 * The service's three ticks with one allocation refused at a time, while
 * something happens in each: in the 1 s tick the button is let go after
 * an erase hold and an IP recovery is due, in the 2 s tick a writable
 * card has just been inserted and the VPN state is read.  Whatever a
 * tick could not do, it leaves nothing open and no child unrecorded, and
 * the next tick with memory to spare is a normal one: the panel is
 * driven and the published panel catches up.
 */
#include "AllocationTestSupport.h"

#include "../../src/Common/DatabasePrivate.h"
#include "ButtonPrivate.h"
#include "ConfigurationPrivate.h"
#include "FrontPanelPrivate.h"
#include "PanelSimulator.h"
#include "PrivateWorld.h"
#include "RecoverPrivate.h"
#include "RedisServer.h"
#include "SdCardPrivate.h"
#include "StandInLog.h"
#include "StatusPrivate.h"
#include "Tev2UI.h"
#include "VpnPrivate.h"

#include <ObelCoreFoundation/OBHolder.hpp>
#include <ObelCoreFoundation/OBTest.h>
#include <TevLibrary/TevLibrary.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

/* A quarter second into an even wall-clock second, and a multiple of a
 * minute: the moment the IP check of a one-minute interval falls on. */
constexpr double kTickTime = 1700000040.0 - kOBAbsoluteTimeIntervalSince1970 + 0.25;

/* Processes whose parent is this one. */
std::vector<pid_t> Children()
{
    std::vector<pid_t> pids;
    DIR *dir = opendir("/proc");
    if (dir == nullptr)
        return pids;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        /* A process that ends meanwhile fails the read (ESRCH), which the
         * stream's buffer reports by throwing. */
        std::string stat;
        try {
            std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
            stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure &) {
            continue;
        }
        size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 4 < stat.size() &&
            std::strtol(stat.c_str() + close + 4, nullptr, 10) == getpid())
            pids.push_back(pid_t(std::atol(entry->d_name)));
    }
    closedir(dir);
    return pids;
}

/* The service's world in this process, as start-up leaves it: a private
 * redis-server behind the database module, the simulated board, the
 * virtual clock, signals held back but in the window, the child records
 * of the SD card and the recovery, the stand-in helpers first on PATH. */
class TickAllocation : public AllocationLeakCheck {
protected:
    static void SetUpTestSuite()
    {
        OBInitialize();
        TevInitialize();
    }

    void SetUp() override
    {
        AllocationLeakCheck::SetUp();
        server_ = std::make_unique<RedisServer>();
        ASSERT_TRUE(server_->start());
        OBHolder<OBStringRef> path(
            OBStringCreateWithCString(nullptr, server_->socketPath().c_str(), kOBStringEncodingUTF8));
        OBHolder<TevRedisConnectionRef> connection(TevRedisConnectionCreateConnectedToUnixSocket(nullptr, path.get()));
        ASSERT_TRUE(connection);
        __DatabaseSetRedisConnection(connection.get());

        redis({"HSET", "logger.state", "usage", "42", "lastPacketAccess", "0.0"});
        redis({"HSET", "network.config", "ipRecoveryEnabled", "TRUE", "ipRecoveryInterval", "1.0"});
        redis({"HSET", "network.state", "reachability", "none"});
        redis({"HSET", "vpn.config", "enabled", "FALSE"});
        redis({"HSET", "vpn.state", "state", "CONNECTED"});
        redis({"HSET", "sdCard.state", "sdCardPresent", "FALSE", "sdCardWritable", "FALSE"});

        logPath_ = server_->directory() + "/service.log";
        logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(logFd_, 0);
        OBLogSetDescriptor(logFd_);
        standInLog_ = server_->directory() + "/standin.log";
        setenv("STANDIN_LOG", standInLog_.c_str(), 1);
        setenv("STANDIN_SLEEP_MS", "0", 1);
        unsetenv("STANDIN_EXIT");
        const char *path0 = std::getenv("PATH");
        savedPath_ = path0 ? path0 : "/usr/bin:/bin";
        setenv("PATH", (std::string(STANDIN_BIN_DIR) + ":" + savedPath_).c_str(), 1);

        PanelSimulatorDetachFile();
        PanelSimulatorReset();
        PanelIOSet(PanelSimulatorGetIO());
        OBTestClockInstall(kTickTime);

        ServiceResetState();
        __configuration.__configurationDatabase = DatabaseCreate(nullptr);
        __configuration.__configurationLogLevel = 0;
        SDCardInitialize();
        ASSERT_EQ(SignalsInitialize(), nullptr);
        ASSERT_EQ(RecoverInitialize(), nullptr);
        __recover.__delayFactorBySerial = 0;
        std::string why;
        if (!MakeHelperPlacesRunnable({STANDIN_BIN_DIR}, &why))
            GTEST_SKIP() << why;
    }

    void TearDown() override
    {
        reapChildren();
        EXPECT_EQ(otherChildren(), std::vector<pid_t>{}) << "children left running";
        SignalsFinalize();
        ConfigurationFinalize();
        OBTestClockUninstall();
        PanelIOSet(nullptr);
        setenv("PATH", savedPath_.c_str(), 1);
        OBLogSetDescriptor(STDERR_FILENO);
        if (logFd_ >= 0)
            close(logFd_);
        __DatabaseSetRedisConnection(nullptr);
        ServiceResetState();
        server_.reset();
        AllocationLeakCheck::TearDown();
    }

    std::string redis(std::initializer_list<std::string> words) const { return server_->command(words); }

    /* The children but the server. */
    std::vector<pid_t> otherChildren() const
    {
        std::vector<pid_t> pids;
        for (pid_t pid : Children())
            if (pid != serverPid())
                pids.push_back(pid);
        return pids;
    }
    pid_t serverPid() const
    {
        if (serverPid_ == 0) {
            std::string info = redis({"INFO", "server"});
            size_t at = info.find("process_id:");
            serverPid_ = at == std::string::npos ? -1 : pid_t(std::atol(info.c_str() + at + 11));
        }
        return serverPid_;
    }

    /* Waits until every child has ended, then opens the signal window, so
     * that the service's own handling reaps them and records how they
     * ended, as the run loop would. */
    void reapChildren() const
    {
        for (pid_t pid : otherChildren()) {
            siginfo_t info;
            while (waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
            }
        }
        __SignalsTimerCallBack(nullptr, nullptr);
    }

    /* The stand-in's starts since the last call, by their option. */
    std::map<std::string, std::vector<pid_t>> newStarts()
    {
        std::vector<StandInRun> runs = ReadStandInLog(standInLog_);
        std::map<std::string, std::vector<pid_t>> starts;
        for (size_t i = runsSeen_; i < runs.size(); i++)
            starts[runs[i].argv.size() > 1 ? runs[i].argv[1] : ""].push_back(runs[i].pid);
        runsSeen_ = runs.size();
        return starts;
    }

    /* The published panel, field by field. */
    std::map<std::string, std::string> published() const
    {
        std::map<std::string, std::string> fields;
        std::istringstream lines(redis({"HGETALL", "frontPanel.info"}));
        for (std::string name, value; std::getline(lines, name) && std::getline(lines, value);)
            fields[name] = value;
        fields.erase("lastChange");
        return fields;
    }

    /* The recovery schedules as after a step a second ago: the IP check
     * is due at this step when `ipCheckDue`, nothing else is. */
    static void scheduleRecovery(bool ipCheckDue)
    {
        const double now = OBAbsoluteTimeGetCurrent();
        const int64_t minute = int64_t(std::floor(now / 60));
        __recover.__recoverIpState = {1, ipCheckDue ? minute - 1 : minute};
        __recover.__recoverIpUpdateState = {1, int64_t(std::floor((now + 60) / 60))};
        __recover.__recoverVpnState = {1, int64_t(std::floor(now / 3600))};
    }

    std::unique_ptr<RedisServer> server_;
    std::string logPath_;
    int logFd_ = -1;
    std::string standInLog_;
    std::string savedPath_;
    size_t runsSeen_ = 0;
    mutable pid_t serverPid_ = 0;
};

/* The usage bar of 42 %: four segments from segment 9 down, no edge
 * blinking (the logger is idle). */
constexpr uint16_t kFourSegments = 0x3C0;

const std::map<std::string, std::string> kReleasedPanel = {
    {"line0", "on"},      {"line1", "off"},     {"ledBar", "usage"},     {"ledBarLit", "4"},
    {"ledBarEdge", "FALSE"}, {"button", "released"}, {"buttonHeld", "0"}, {"panelAnswered", "TRUE"},
};

TEST_F(TickAllocation, TwentyMillisecondTickDrivesTheLinesWhateverIsRefused)
{
    __recover.__network_Reachability = kNetworkReachabilityNone;
    SweepAllocationFailures("__UITimerCallBack", [&](AllocationFailurePoint &point) {
        PanelSimulatorReset();
        const AllocationBaseline before = baseline();
        point.arm();
        __UITimerCallBack(nullptr, nullptr);
        point.disarm();
        EXPECT_EQ(PanelSimulatorLineLevel(kPanelLineIndicator0), 1);
        EXPECT_EQ(PanelSimulatorLineLevel(kPanelLineIndicator1), 0);
        EXPECT_EQ(StatusGetButtonSample(), 0);
        expectNothingLeftSince(before);
    });
}

/* The button was held for an erase (six ticks) and is let go at a step
 * where the IP check is due with nothing reachable. */
TEST_F(TickAllocation, OneSecondTickWithAButtonReleaseAndARecoveryStart)
{
    SweepAllocationFailures("__UITimer1sCallBack", [&](AllocationFailurePoint &point) {
        /* The hold, published as the panel shows it. */
        scheduleRecovery(false);
        PanelSimulatorSetButtonPressed(true);
        __UITimerCallBack(nullptr, nullptr);
        __button.logger_button_timer = 5;
        __UITimer1sCallBack(nullptr, nullptr);
        ASSERT_EQ(published().at("ledBar"), "erase-warning");
        reapChildren();
        newStarts();
        /* The release, with the check due. */
        scheduleRecovery(true);
        PanelSimulatorSetButtonPressed(false);
        __UITimerCallBack(nullptr, nullptr);
        const AllocationBaseline before = baseline();

        point.arm();
        __UITimer1sCallBack(nullptr, nullptr);
        point.disarm();

        EXPECT_EQ(__button.logger_button_timer, 0) << "the release is taken, whether or not the helper could start";
        const int32_t recorded = __recover.__RecoverIpPid;
        reapChildren();
        std::map<std::string, std::vector<pid_t>> starts = newStarts();
        EXPECT_LE(starts["--erase-data"].size(), 1u);
        if (recorded != 0)
            EXPECT_EQ(starts["--recover-ip"], std::vector<pid_t>{recorded}) << "a recorded recovery that never ran";
        else
            EXPECT_EQ(starts["--recover-ip"], std::vector<pid_t>{}) << "a recovery running unrecorded";
        EXPECT_EQ(__recover.__RecoverIpPid, 0) << "the recovery's end was not recorded";
        expectNothingLeftSince(before, true);

        /* The next tick, with memory to spare, is a normal one.  A check
         * that the tick could not even tell was due (the settings went
         * unread) is made now; none is made twice. */
        __UITimerCallBack(nullptr, nullptr);
        __UITimer1sCallBack(nullptr, nullptr);
        EXPECT_EQ(PanelSimulatorLitSegments(), kFourSegments);
        EXPECT_EQ(published(), kReleasedPanel);
        __UITimerCallBack(nullptr, nullptr);
        EXPECT_EQ(PanelSimulatorLineLevel(kPanelLineIndicator0), 1);
        EXPECT_EQ(PanelSimulatorLineLevel(kPanelLineIndicator1), 0);
        reapChildren();
        for (const auto &[option, pids] : newStarts())
            starts[option].insert(starts[option].end(), pids.begin(), pids.end());
        EXPECT_LE(starts["--erase-data"].size(), 1u) << "the release acted on twice";
        EXPECT_LE(starts["--recover-ip"].size(), 1u) << "one check started two recoveries";
        starts.erase("--erase-data");
        starts.erase("--recover-ip");
        EXPECT_EQ(starts, (std::map<std::string, std::vector<pid_t>>{})) << "another helper started";
    });
}

/* A writable card was inserted since the last poll, and this tick also
 * reads the VPN state (the fifth 2 s tick). */
TEST_F(TickAllocation, TwoSecondTickWithACardInsertedAndTheVpnRead)
{
    redis({"HSET", "sdCard.state", "sdCardPresent", "TRUE", "sdCardWritable", "TRUE"});
    SweepAllocationFailures("__UITimer2sCallBack", [&](AllocationFailurePoint &point) {
        __sdCard.__sdCardTransferPhase = kSdCardTransferPhaseIdle;
        __sdCard.__sdCardPresent = false;
        __vpn.__isConnected = true;
        __vpn.counter = 4;
        newStarts();
        const AllocationBaseline before = baseline();

        point.arm();
        __UITimer2sCallBack(nullptr, nullptr);
        point.disarm();

        const int32_t phase = __sdCard.__sdCardTransferPhase;
        const int32_t recorded = __sdCard.__sdCardTransferPid;
        reapChildren();
        std::vector<pid_t> transfers = newStarts()["--backup-data"];
        EXPECT_LE(transfers.size(), 1u);
        if (phase == kSdCardTransferPhaseRunning) {
            EXPECT_EQ(transfers, std::vector<pid_t>{recorded});
            EXPECT_EQ(__sdCard.__sdCardTransferPhase, kSdCardTransferPhaseSucceeded)
                << "the transfer's end was not recorded";
        } else {
            EXPECT_EQ(transfers, std::vector<pid_t>{}) << "a transfer running unrecorded (phase " << phase << ")";
            /* Not read: the next poll serves the card; could not be started: failed, as a failed fork. */
            EXPECT_TRUE(phase == kSdCardTransferPhaseIdle || phase == kSdCardTransferPhaseFailed) << phase;
        }
        expectNothingLeftSince(before, true);

        /* The next poll, with memory to spare: a card that was not read
         * is served now, and the VPN state is read again. */
        const bool served = phase == kSdCardTransferPhaseIdle;
        __vpn.counter = 4;
        __UITimer2sCallBack(nullptr, nullptr);
        EXPECT_TRUE(VpnIsConnected());
        reapChildren();
        EXPECT_EQ(newStarts()["--backup-data"].size(), served ? 1u : 0u);
        EXPECT_NE(__sdCard.__sdCardTransferPhase, kSdCardTransferPhaseIdle);
    });
}

} // namespace

/* The 150th 2 s tick: the lazy VPN reconfiguration runs TevSudo and waits
 * for it, then the VPN state is read and the card polled. */
TEST_F(TickAllocation, TwoSecondTickWithTheLazyVpnReconfiguration)
{
    SweepAllocationFailures("__UITimer2sCallBack", [&](AllocationFailurePoint &point) {
        __vpn.counter = 149;
        newStarts();
        const AllocationBaseline before = baseline();

        point.arm();
        __UITimer2sCallBack(nullptr, nullptr);
        point.disarm();

        /* Waited for: no child of it is left for the signal window. */
        EXPECT_EQ(otherChildren(), std::vector<pid_t>{});
        std::map<std::string, std::vector<pid_t>> starts = newStarts();
        EXPECT_EQ(starts["--lazy-reconfigure-vpn"].size(), 1u) << "the reconfiguration needs no memory of the service";
        starts.erase("--lazy-reconfigure-vpn");
        EXPECT_EQ(starts, (std::map<std::string, std::vector<pid_t>>{})) << "another helper started";
        expectNothingLeftSince(before, true);

        __vpn.counter = 4;
        __UITimer2sCallBack(nullptr, nullptr);
        EXPECT_TRUE(VpnIsConnected());
    });
}

/* SPDX-License-Identifier: MIT */
/*
 * ButtonTestSupport.h - the world of the 1 s tick: a private redis-server
 * behind the service's database object, the simulated panel with every
 * device call recorded, a virtual clock, the service's log lines in a
 * file, and the stand-in helper command first on PATH.
 */
#ifndef BUTTON_TEST_SUPPORT_H
#define BUTTON_TEST_SUPPORT_H

#include "../../src/Common/DatabasePrivate.h"
#include "ConfigurationPrivate.h"
#include "PanelTestSupport.h"
#include "PrivateWorld.h"
#include "RedisServer.h"
#include "ServiceProcess.h"
#include "StandInLog.h"
#include "Tev2UI.h"

#include <ObelCoreFoundation/OBHolder.hpp>
#include <ObelCoreFoundation/OBTest.h>
#include <TevLibrary/TevLibrary.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

/* Wall-clock seconds (Unix time) of the tests. */
constexpr int64_t kEvenSecond = 1700000000;
constexpr int64_t kOddSecond = 1700000001;

/* Absolute time a quarter second into a whole wall-clock second. */
inline OBAbsoluteTime AtUnixSecond(int64_t seconds)
{
    return static_cast<double>(seconds) - kOBAbsoluteTimeIntervalSince1970 + 0.25;
}

/* The LED-bar patterns written in the recorded calls: the latch message
 * (0x14, port A, port B) of each update. */
inline std::vector<unsigned> BarPatternsWritten(const std::vector<std::string> &calls)
{
    std::vector<unsigned> patterns;
    for (const std::string &call : calls) {
        unsigned portA = 0, portB = 0;
        if (std::sscanf(call.c_str(), "write fd 14 %x %x", &portA, &portB) == 2)
            patterns.push_back(portB << 8 | portA);
    }
    return patterns;
}

/* One log line: the process that wrote it and its message. */
struct LogLine {
    pid_t pid;
    std::string text;
    bool operator==(const LogLine &other) const { return pid == other.pid && text == other.text; }
};

inline std::ostream &operator<<(std::ostream &out, const LogLine &line)
{
    return out << "[" << line.pid << "] " << line.text;
}

inline std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

/* Commands the server has run, INFO (the tests' own queries) aside. */
inline long long CommandsRun(const RedisServer &server)
{
    long long total = 0;
    for (const std::string &line : SplitLines(server.command({"INFO", "commandstats"}))) {
        long long calls = 0;
        char name[64];
        if (std::sscanf(line.c_str(), "cmdstat_%63[^:]:calls=%lld", name, &calls) == 2 && std::string(name) != "info")
            total += calls;
    }
    return total;
}

/* Was the line written by the button code? (The recovery step that ends
 * the tick logs lines of its own.) */
inline bool IsButtonLine(const std::string &text)
{
    // clang-format off
    static const char *const kPrefixes[] = {
        "button is down", "should erase flash now", "should reset to factory defaults now", "Sudo process",
        "result of fork is", "executing sudo command", "Unable to start erase command", "led_bar_update failed",
    };
    // clang-format on
    for (const char *prefix : kPrefixes)
        if (text.rfind(prefix, 0) == 0)
            return true;
    return false;
}

class ButtonWorldTest : public testing::Test {
protected:
    PanelRecorder &recorder = PanelRecorder::shared();

    void SetUp() override
    {
        TevInitialize();
        server_ = std::make_unique<RedisServer>();
        ASSERT_TRUE(server_->start());
        {
            OBHolder<OBStringRef> path(
                OBStringCreateWithCString(nullptr, server_->socketPath().c_str(), kOBStringEncodingUTF8));
            OBHolder<TevRedisConnectionRef> connection(
                TevRedisConnectionCreateConnectedToUnixSocket(nullptr, path.get()));
            ASSERT_TRUE(connection);
            __DatabaseSetRedisConnection(connection.get());
        }
        allocator_ = OBTestCreateTestAllocator(kOBAllocatorSystemDefault);
        OBAllocatorSetDefault(allocator_);
        ServiceResetState();
        __configuration.__configurationDatabase = DatabaseCreate(nullptr);
        __configuration.__configurationLogLevel = 0;
        /* Keep the recovery step at the end of the tick from starting
         * helpers of its own. */
        redis({"HSET", "network.config", "ipRecoveryEnabled", "FALSE"});
        redis({"HSET", "vpn.config", "enabled", "FALSE"});

        OBTestClockInstall(AtUnixSecond(kEvenSecond));
        PanelSimulatorDetachFile();
        PanelSimulatorReset();
        recorder.install();

        logPath_ = server_->directory() + "/service.log";
        logFd_ = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(logFd_, 0);
        OBLogSetDescriptor(logFd_);

        standInLog_ = server_->directory() + "/standin.log";
        setenv("STANDIN_LOG", standInLog_.c_str(), 1);
        unsetenv("STANDIN_EXIT");
        unsetenv("STANDIN_SLEEP_MS");
        const char *path = std::getenv("PATH");
        savedPath_ = path ? path : "/usr/bin:/bin";
        setenv("PATH", (std::string(STANDIN_BIN_DIR) + ":" + savedPath_).c_str(), 1);
        std::string why;
        if (!MakeHelperPlacesRunnable({STANDIN_BIN_DIR, server_->directory()}, &why))
            GTEST_SKIP() << why;
    }

    void TearDown() override
    {
        int status = 0;
        pid_t leftOver = waitpid(-1, &status, WNOHANG);
        EXPECT_LE(leftOver, 0) << "a child process was left unreaped";

        setenv("PATH", savedPath_.c_str(), 1);
        OBLogSetDescriptor(STDERR_FILENO);
        if (logFd_ >= 0)
            close(logFd_);
        PanelIOSet(nullptr);
        OBTestClockUninstall();
        ConfigurationFinalize();
        OBAllocatorSetDefault(kOBAllocatorSystemDefault);
        if (allocator_ != nullptr) {
            EXPECT_EQ(OBTestAllocatorGetOpenAllocationCount(allocator_), 0) << "the service leaked";
        }
        OBRelease(allocator_);
        __DatabaseSetRedisConnection(nullptr);
        ServiceResetState();
    }

    std::string redis(std::initializer_list<std::string> words) const { return server_->command(words); }
    RedisServer &server() const { return *server_; }

    /* Every log line so far, oldest first. */
    std::vector<LogLine> logLines() const
    {
        std::vector<LogLine> lines;
        for (const std::string &line : SplitLines(ReadWholeFile(logPath_))) {
            size_t end = line.find("]: ");
            size_t start = line.rfind('[', end);
            if (end == std::string::npos || start == std::string::npos)
                continue;
            lines.push_back({pid_t(std::atol(line.c_str() + start + 1)), line.substr(end + 3)});
        }
        return lines;
    }

    /* The button code's lines from line `from` on. */
    std::vector<LogLine> buttonLines(size_t from = 0) const
    {
        std::vector<LogLine> lines = logLines();
        std::vector<LogLine> result;
        for (size_t i = from; i < lines.size(); i++)
            if (IsButtonLine(lines[i].text))
                result.push_back(lines[i]);
        return result;
    }

    /* The children the service reported starting (the parent's "result of
     * fork is N" lines from line `from` on). */
    std::vector<pid_t> startedChildren(size_t from = 0) const
    {
        std::vector<pid_t> pids;
        for (const LogLine &line : buttonLines(from)) {
            long pid = 0;
            if (line.pid == getpid() && std::sscanf(line.text.c_str(), "result of fork is %ld", &pid) == 1 && pid > 0)
                pids.push_back(pid_t(pid));
        }
        return pids;
    }

    /* Waits for a child; its wait status, or -1 if it could not be reaped. */
    static int reap(pid_t pid)
    {
        int status = 0;
        pid_t result;
        do
            result = waitpid(pid, &status, 0);
        while (result < 0 && errno == EINTR);
        return result == pid ? status : -1;
    }

    /* Reaps every child started from line `from` on; their wait statuses. */
    std::vector<int> reapStarted(size_t from = 0) const
    {
        std::vector<int> statuses;
        for (pid_t pid : startedChildren(from))
            statuses.push_back(reap(pid));
        return statuses;
    }

    std::vector<StandInRun> standInRuns() const { return ReadStandInLog(standInLog_); }

    /* One 20 ms tick with the button as given, then the 1 s tick, at the
     * wall-clock second; the LED-bar patterns the 1 s tick wrote. */
    std::vector<unsigned> tick(int64_t second, bool pressed)
    {
        OBTestClockSetTime(AtUnixSecond(second));
        PanelSimulatorSetButtonPressed(pressed);
        __UITimerCallBack(nullptr, nullptr);
        recorder.calls.clear();
        __UITimer1sCallBack(nullptr, nullptr);
        return BarPatternsWritten(recorder.calls);
    }

    std::unique_ptr<RedisServer> server_;
    OBAllocatorRef allocator_ = nullptr;
    std::string logPath_;
    int logFd_ = -1;
    std::string standInLog_;
    std::string savedPath_;
};

} // namespace

#endif

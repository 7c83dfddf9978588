// SPDX-License-Identifier: MIT
/*
 * What the service tells a service manager (systemd's notify protocol):
 * the status line for each state of the panel, and the service executable
 * on the simulated board sending to a datagram socket the test binds, as
 * systemd would: readiness after the first panel access, a status line
 * only when it changes, watchdog pings at their cadence, the stop; and
 * nothing at all without "NOTIFY_SOCKET".
 */
#include "Notify.h"
#include "PrivateWorld.h"
#include "RedisServer.h"
#include "ServiceProcess.h"
#include "ServiceSandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

/* ---- The status line ---- */

struct StatusCase {
    const char *name;
    FrontPanelView view;
    int32_t usage;
    const char *line;
};

void PrintTo(const StatusCase &c, std::ostream *out)
{
    *out << c.name;
}

constexpr StatusLines kOnline = {kStatusLineOff, kStatusLineOn};
constexpr ButtonLEDBarView kUsageBar = {kButtonLEDBarUsage, 4, false};

const StatusCase kStatusCases[] = {
    {"VpnNotConnected", {{kStatusLineOff, kStatusLineBlinking}, kUsageBar, 0, true}, 42,
     "lamp 0 off, lamp 1 blinking (VPN enabled, not connected), bar 42 %"},
    {"Online", {kOnline, kUsageBar, 0, true}, 42, "lamp 0 off, lamp 1 on (online), bar 42 %"},
    {"Unreachable", {{kStatusLineOn, kStatusLineOff}, kUsageBar, 0, true}, 42,
     "lamp 0 on (network unreachable), lamp 1 off, bar 42 %"},
    {"Transfer", {{kStatusLineBlinking, kStatusLineOff}, kUsageBar, 0, true}, 42,
     "lamp 0 blinking (SD-card transfer), lamp 1 off, bar 42 %"},
    {"Logging", {kOnline, {kButtonLEDBarUsage, 10, true}, 0, true}, 100,
     "lamp 0 off, lamp 1 on (online), bar 100 % (logging)"},
    {"UsageNotRead", {kOnline, {kButtonLEDBarUsage, 10, false}, 0, true}, -1,
     "lamp 0 off, lamp 1 on (online), bar 10 of 10 lit"},
    {"EraseWarning", {kOnline, {kButtonLEDBarEraseWarning, 10, false}, 7, true}, -1,
     "lamp 0 off, lamp 1 on (online), bar blinking (release erases the data)"},
    {"ResetWarning", {kOnline, {kButtonLEDBarResetWarning, 10, false}, 12, true}, -1,
     "lamp 0 off, lamp 1 on (online), bar lit (release resets to factory defaults)"},
    {"Dark", {kOnline, {kButtonLEDBarDark, 0, false}, 0, true}, -1, "lamp 0 off, lamp 1 on (online), bar dark"},
    {"PanelNotAnswering", {kOnline, kUsageBar, 0, false}, 42,
     "lamp 0 off, lamp 1 on (online), bar 42 %, panel not answering"},
};

class NotifyStatusLine : public ::testing::TestWithParam<StatusCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, NotifyStatusLine, ::testing::ValuesIn(kStatusCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(NotifyStatusLine, SaysWhatThePanelShows)
{
    const StatusCase &c = GetParam();
    char text[160];
    size_t length = NotifyFormatStatus(c.view, c.usage, text, sizeof text);
    EXPECT_STREQ(text, c.line);
    EXPECT_EQ(length, std::strlen(c.line));
}

TEST(NotifyStatusLineCut, FitsTheBufferAndGivesTheWholeLength)
{
    const StatusCase &c = kStatusCases[0];
    char text[12];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(NotifyFormatStatus(c.view, c.usage, text, sizeof text), std::strlen(c.line));
    EXPECT_STREQ(text, "lamp 0 off,");
}

/* While the database does not answer, the lamps and the bar show its
 * silence (no reachability, no usage read): the line says so instead. */
TEST(NotifyStatusLineWithoutDatabase, SaysTheDatabaseIsNotAnswering)
{
    const StatusCase &unreachable = kStatusCases[2];
    char text[160];
    EXPECT_EQ(NotifyFormatServiceStatus(unreachable.view, 0, false, text, sizeof text),
              std::strlen("database not answering"));
    EXPECT_STREQ(text, "database not answering");
    FrontPanelView silentPanel = unreachable.view;
    silentPanel.panelAnswered = false;
    NotifyFormatServiceStatus(silentPanel, 0, false, text, sizeof text);
    EXPECT_STREQ(text, "database not answering, panel not answering");
    NotifyFormatServiceStatus(unreachable.view, unreachable.usage, true, text, sizeof text);
    EXPECT_STREQ(text, unreachable.line) << "a database that answers: the panel's line";
}

/* ---- The service executable and a manager's socket ---- */

/* A datagram socket as systemd binds it for a service, with a thread that
 * takes every message as it comes (the kernel queues only a few), each
 * with the time it arrived. */
class ManagerSocket {
public:
    /* A path, or an abstract name with a leading '@'. */
    explicit ManagerSocket(std::string name) : name_(std::move(name))
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name_.data(), name_.size());
        socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + name_.size());
        if (name_[0] == '@')
            address.sun_path[0] = '\0';
        else
            length++;
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&address), length) == 0;
        if (bound_)
            reader_ = std::thread([this] { read(); });
    }
    ~ManagerSocket()
    {
        stop_ = true;
        if (reader_.joinable())
            reader_.join();
        if (fd_ >= 0)
            close(fd_);
        if (name_[0] == '/')
            unlink(name_.c_str());
    }
    ManagerSocket(const ManagerSocket &) = delete;
    ManagerSocket &operator=(const ManagerSocket &) = delete;

    bool bound() const { return bound_; }
    const std::string &name() const { return name_; }

    struct Message {
        std::string text;
        std::chrono::steady_clock::time_point arrived;
        uint64_t panelAccesses; /* of the simulated board, when it arrived */
    };
    std::vector<Message> messages()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    /* The messages' lines, in order. */
    std::vector<std::string> lines()
    {
        std::vector<std::string> all;
        for (const Message &message : messages()) {
            size_t start = 0, end;
            while ((end = message.text.find('\n', start)) != std::string::npos) {
                all.push_back(message.text.substr(start, end - start));
                start = end + 1;
            }
            EXPECT_EQ(start, message.text.size()) << "every line ends with a newline: " << message.text;
        }
        return all;
    }
    bool waitForLine(const std::string &line, double seconds)
    {
        return WaitFor(
            [&] {
                std::vector<std::string> all = lines();
                return std::find(all.begin(), all.end(), line) != all.end();
            },
            seconds);
    }

private:
    void read()
    {
        while (!stop_) {
            pollfd ready = {fd_, POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0)
                continue;
            char buffer[4096];
            ssize_t count = recv(fd_, buffer, sizeof buffer, 0);
            if (count < 0)
                continue;
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back(
                {std::string(buffer, size_t(count)), std::chrono::steady_clock::now(), ServiceProcess::panelAccesses()});
        }
    }

    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::vector<Message> messages_;
};

size_t CountLines(const std::vector<std::string> &lines, const std::string &line)
{
    return size_t(std::count(lines.begin(), lines.end(), line));
}

class ServiceNotify : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access(ServiceBinaryPath().c_str(), X_OK) != 0)
            GTEST_SKIP() << ServiceBinaryPath() << " is not built";
    }
};

TEST_F(ServiceNotify, ReadyAfterTheFirstPanelAccessStatusWhenItChangesStoppingOnSigterm)
{
    TEV_IN_SERVICE_SANDBOX({
        const RedisServer &redis = ServiceSandboxRedis();
        redis.command({"HSET", "logger.state", "usage", "42"});
        redis.command({"HSET", "network.state", "reachability", "global"});
        redis.command({"HSET", "vpn.config", "enabled", "TRUE"});
        redis.command({"HSET", "vpn.state", "state", "DISCONNECTED"});
        redis.command({"HSET", "sdCard.state", "sdCardPresent", "FALSE", "sdCardWritable", "FALSE"});
        ServiceProcess service;
        ManagerSocket manager("/tmp/notify.sock");
        ASSERT_TRUE(manager.bound());
        /* The service's own allocator is checked for leaks at its end
         * (terminateInOrder).  LeakSanitizer's own check is left out here:
         * in this sandbox its tracer cannot open the service's task list
         * ("Can't open /proc/PID/task") and ends the service with status 1. */
        ASSERT_TRUE(service.start({"-v"}, {{"NOTIFY_SOCKET", manager.name()}, {"LSAN_OPTIONS", "detect_leaks=0"}}));
        const std::string vpnLine = "STATUS=lamp 0 off, lamp 1 blinking (VPN enabled, not connected), bar 42 %";
        ASSERT_TRUE(manager.waitForLine("READY=1", 10)) << service.standardError();
        std::vector<ManagerSocket::Message> first = manager.messages();
        EXPECT_EQ(first[0].text, "READY=1\n" + vpnLine + "\n");
        EXPECT_GT(first[0].panelAccesses, 0u) << "ready before the run loop reached the panel";

        /* The panel shows the same for a while: nothing more is said. */
        Pause(2.5);
        EXPECT_EQ(manager.messages().size(), 1u) << manager.messages().back().text;

        redis.command({"HSET", "network.state", "reachability", "none"});
        EXPECT_TRUE(manager.waitForLine("STATUS=lamp 0 on (network unreachable), lamp 1 off, bar 42 %", 3));
        redis.command({"HSET", "logger.state", "usage", "75"});
        EXPECT_TRUE(manager.waitForLine("STATUS=lamp 0 on (network unreachable), lamp 1 off, bar 75 %", 3));
        Pause(1.5);

        service.terminateInOrder(10);
        ASSERT_TRUE(manager.waitForLine("STOPPING=1", 2));
        const std::vector<std::string> lines = manager.lines();
        EXPECT_EQ(lines.back(), "STOPPING=1");
        EXPECT_EQ(CountLines(lines, "READY=1"), 1u);
        EXPECT_EQ(CountLines(lines, "STOPPING=1"), 1u);
        EXPECT_EQ(CountLines(lines, "WATCHDOG=1"), 0u) << "no watchdog was asked for";
        EXPECT_EQ(lines.size(), 5u) << "READY, three status lines, STOPPING";
        for (size_t i = 1; i < lines.size(); i++)
            EXPECT_NE(lines[i], lines[i - 1]) << "said twice";
    });
}

struct WatchdogCase {
    const char *name;
    const char *microseconds; /* WATCHDOG_USEC, or nullptr */
    const char *pid;          /* WATCHDOG_PID, or nullptr */
    size_t fewest, most;      /* pings over the run */
};

void PrintTo(const WatchdogCase &c, std::ostream *out)
{
    *out << c.name;
}

/* 40 s of service time on the virtual clock; the last tick may come
 * before the stop or not. */
constexpr int kRunSeconds = 40;

const WatchdogCase kWatchdogCases[] = {
    {"TenSecondsPingsEveryFiveTicks", "10000000", nullptr, 8, 9},
    {"ThreeSecondsPingsEverySecondTick", "3000000", nullptr, 20, 21},
    {"TwoSecondsPingsEveryTick", "2000000", nullptr, 40, 41},
    {"HalfASecondStillOnlyEveryTick", "500000", nullptr, 40, 41},
    {"ForThisProcess", "10000000", "$PID", 8, 9},
    {"ForAnotherProcess", "10000000", "1", 0, 0},
    {"NoWatchdog", nullptr, nullptr, 0, 0},
    {"UnreadableInterval", "ten", nullptr, 0, 0},
};

class ServiceWatchdog : public ::testing::TestWithParam<WatchdogCase> {
protected:
    void SetUp() override
    {
        if (access(ServiceBinaryPath().c_str(), X_OK) != 0)
            GTEST_SKIP() << ServiceBinaryPath() << " is not built";
    }
};

INSTANTIATE_TEST_SUITE_P(Cases, ServiceWatchdog, ::testing::ValuesIn(kWatchdogCases),
                         [](const auto &info) { return std::string(info.param.name); });

/* The socket at an abstract name, as systemd may give it; no Redis.  The
 * virtual clock runs the 40 s in a blink, faster than a reader may be
 * scheduled: the private network's queue of datagrams is made long
 * enough to hold every message, so none is refused. */
TEST_P(ServiceWatchdog, PingsFromTheTickAtMostOncePerHalfInterval)
{
    const WatchdogCase &c = GetParam();
    TEV_IN_PRIVATE_WORLD({
        {
            std::ofstream queue("/proc/sys/net/unix/max_dgram_qlen");
            queue << 1000 << std::endl;
            ASSERT_TRUE(queue.good());
        }
        ServiceProcess service;
        ManagerSocket manager("@tev2ui-notify-test");
        ASSERT_TRUE(manager.bound());
        std::vector<std::pair<std::string, std::string>> environment = {
            {"NOTIFY_SOCKET", manager.name()},
            {"TEV2UI_CLOCK_RATE", "virtual"},
            {"TEV2UI_RUN_SECONDS", std::to_string(kRunSeconds)},
        };
        if (c.microseconds != nullptr)
            environment.push_back({"WATCHDOG_USEC", c.microseconds});
        if (c.pid != nullptr)
            environment.push_back({"WATCHDOG_PID", c.pid});
        ASSERT_TRUE(service.start({"-v"}, environment));
        int status = service.waitForExit(30);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << service.standardError();
        ASSERT_TRUE(manager.waitForLine("STOPPING=1", 2)) << service.standardError();

        const std::vector<std::string> lines = manager.lines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], "READY=1");
        EXPECT_EQ(lines[1].rfind("STATUS=", 0), 0u) << lines[1];
        if (c.fewest > 0) {
            EXPECT_EQ(lines[2], "WATCHDOG=1") << "the first tick pings";
        }
        const size_t pings = CountLines(lines, "WATCHDOG=1");
        EXPECT_GE(pings, c.fewest);
        EXPECT_LE(pings, c.most);
        EXPECT_EQ(lines.back(), "STOPPING=1");
    });
}

void SeedOnlineVpn(const RedisServer &redis)
{
    redis.command({"HSET", "logger.state", "usage", "42"});
    redis.command({"HSET", "network.state", "reachability", "global"});
    redis.command({"HSET", "vpn.config", "enabled", "TRUE"});
    redis.command({"HSET", "vpn.state", "state", "DISCONNECTED"});
    redis.command({"HSET", "sdCard.state", "sdCardPresent", "FALSE", "sdCardWritable", "FALSE"});
    redis.command({"HSET", "device.info", "serial", "TEV200000080"});
}

/* A redis-server that stops and comes back, seen at the default level as
 * an operator sees it: one warning when it goes, one when it answers
 * again, and meanwhile the status line says so rather than reading its
 * silence as an unreachable network and an empty disk. */
TEST_F(ServiceNotify, ADatabaseThatStopsIsSaidOnceShownInTheStatusAndItsReturnSaidOnce)
{
    TEV_IN_PRIVATE_WORLD({
        RedisServer redis(RedisServer::ServiceEndpoint());
        ASSERT_TRUE(redis.start());
        SeedOnlineVpn(redis);
        ServiceProcess service;
        ManagerSocket manager("/tmp/notify.sock");
        ASSERT_TRUE(manager.bound());
        ASSERT_TRUE(service.start({}, {{"NOTIFY_SOCKET", manager.name()}}));
        const std::string vpnLine = "STATUS=lamp 0 off, lamp 1 blinking (VPN enabled, not connected), bar 42 %";
        ASSERT_TRUE(manager.waitForLine(vpnLine, 10)) << service.standardError();

        redis.stop();
        ASSERT_TRUE(manager.waitForLine("STATUS=database not answering", 5)) << service.standardError();
        const std::string lost = "the database at /tmp/redis.sock is not answering";
        ASSERT_TRUE(service.waitForError(lost, 5)) << service.standardError();
        /* A few more ticks without it say nothing more. */
        const uint64_t accesses = ServiceProcess::panelAccesses();
        ASSERT_TRUE(WaitFor([&] { return ServiceProcess::panelAccesses() > accesses + 3 * 50; }, 10));

        ASSERT_TRUE(redis.start());
        SeedOnlineVpn(redis);
        const std::string back = "the database at /tmp/redis.sock answers again after ";
        ASSERT_TRUE(service.waitForError(back, 5)) << service.standardError();
        ASSERT_TRUE(WaitFor([&] { return CountLines(manager.lines(), vpnLine) == 2; }, 5)) << service.standardError();

        const std::string errors = service.terminateInOrder(10);
        EXPECT_EQ(service.count(lost), 1u) << errors;
        EXPECT_EQ(service.count(back), 1u) << errors;
        EXPECT_EQ(CountLines(manager.lines(), "STATUS=database not answering"), 1u);
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << "nothing else at the default level:\n"
                                                                     << errors;
    });
}

TEST_F(ServiceNotify, WithoutNotifySocketNothingIsSent)
{
    TEV_IN_PRIVATE_WORLD({
        for (const char *value : {static_cast<const char *>(nullptr), "", "notify.sock"}) {
            ServiceProcess service;
            ManagerSocket manager("/tmp/notify.sock");
            ASSERT_TRUE(manager.bound());
            std::vector<std::pair<std::string, std::string>> environment = {{"WATCHDOG_USEC", "2000000"}};
            if (value != nullptr)
                environment.push_back({"NOTIFY_SOCKET", value});
            ASSERT_TRUE(service.start({"-v"}, environment));
            ASSERT_TRUE(service.waitUntilRunning()) << service.standardError();
            Pause(2.2);
            service.terminateInOrder(10);
            Pause(0.1);
            EXPECT_TRUE(manager.messages().empty()) << manager.messages().front().text;
        }
    });
}

} // namespace

// SPDX-License-Identifier: MIT
/*
 * Start-up of network recovery against a real redis-server on the
 * service's endpoint: the two defaults written back, present settings read
 * and left alone, and a start without any server.
 */
#include "RecoverPrivate.h"
#include "RecoverTestSupport.h"
#include "ServiceProcess.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Compares by value, so the test does not depend on how the number was formatted: "15" and "15.0"
// both give 15. Text that is not a number gives -999, which no test here expects.
double StoredNumber(const RedisServer &redis, const char *subKey)
{
    std::string text = redis.command({"HGET", "network.config", subKey});
    char *end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // The first check rejects text where strtod consumed nothing, such as an empty string; the
    // second rejects trailing characters, so "15x" does not pass as 15.
    return end != text.c_str() && *end == '\0' ? value : -999;
}

TEST(RecoverStartup, MissingSettingsAreWrittenOnce)
{
    TEV_IN_PRIVATE_WORLD({
        RedisServer redis(RedisServer::ServiceEndpoint());
        ASSERT_TRUE(redis.start());
        ServiceDatabase serviceDatabase;
        ASSERT_TRUE(__recover.__isIpRecoveryEnabled) << "its value at process start";
        ASSERT_EQ(RecoverInitialize(), nullptr);
        EXPECT_EQ(__recover.__recoverIpInterval, 15);
        EXPECT_FALSE(__recover.__isIpRecoveryEnabled);
        EXPECT_EQ(__recover.__delayFactorBySerial, 0);

        EXPECT_EQ(StoredNumber(redis, "ipRecoveryInterval"), 15);
        EXPECT_EQ(redis.command({"HGET", "network.config", "ipRecoveryEnabled"}), "FALSE");
        /* Nothing else is written. */
        EXPECT_EQ(redis.command({"DBSIZE"}), "1");
        EXPECT_EQ(redis.command({"HLEN", "network.config"}), "2");
    });
}

// A nullptr leaves the field out, while an empty string is stored as a present but empty value.
// The two lead to different results: a missing interval becomes 15, an empty one reads as 0.
struct PresentCase {
    const char *name;
    const char *interval; /* nullptr: not stored */
    const char *enabled;  /* nullptr: not stored */
    const char *serial;   /* nullptr: not stored */
    double expectedInterval;
    bool expectedEnabled;
    double expectedFactor;
};

// GoogleTest prints a failing case's parameter through this operator, so the report shows the case
// name.
std::ostream &operator<<(std::ostream &out, const PresentCase &c)
{
    return out << c.name;
}

// The factor comes from the eleventh and twelfth characters of the serial, read as hexadecimal and
// divided by 256: "AB" is 171, giving 171/256, and "80" is 128, giving 0.5. Stored text that is no
// value reads as 0 or false and does not fall back to the default.
const PresentCase kPresentCases[] = {
    {"BothStored", "2.5", "TRUE", "TEV2000000AB", 2.5, true, 171.0 / 256},
    {"ZeroAndFalse", "0", "FALSE", "TEV200000080", 0, false, 0.5},
    {"LowerCaseTrue", "30", "true", nullptr, 30, true, 0},
    {"TextsThatAreNoValues", "fifteen", "yes", "short", 0, false, 0},
    {"EmptyTexts", "", "", "", 0, false, 0},
    {"OnlyIntervalStored", "60", nullptr, nullptr, 60, false, 0},
    {"OnlyEnabledStored", nullptr, "TRUE", nullptr, 15, true, 0},
};

class RecoverStartupPresent : public ::testing::TestWithParam<PresentCase> {};

TEST_P(RecoverStartupPresent, PresentSettingsAreReadAndLeftAlone)
{
    const PresentCase &c = GetParam();
    TEV_IN_PRIVATE_WORLD({
        RedisServer redis(RedisServer::ServiceEndpoint());
        ASSERT_TRUE(redis.start());
        if (c.interval != nullptr)
            redis.command({"HSET", "network.config", "ipRecoveryInterval", c.interval});
        if (c.enabled != nullptr)
            redis.command({"HSET", "network.config", "ipRecoveryEnabled", c.enabled});
        if (c.serial != nullptr)
            redis.command({"HSET", "device.info", "serial", c.serial});
        ServiceDatabase serviceDatabase;
        ASSERT_EQ(RecoverInitialize(), nullptr);
        EXPECT_EQ(__recover.__recoverIpInterval, c.expectedInterval);
        EXPECT_EQ(__recover.__isIpRecoveryEnabled, c.expectedEnabled);
        EXPECT_DOUBLE_EQ(__recover.__delayFactorBySerial, c.expectedFactor);

        if (c.interval != nullptr)
            EXPECT_EQ(redis.command({"HGET", "network.config", "ipRecoveryInterval"}), c.interval);
        else
            EXPECT_EQ(StoredNumber(redis, "ipRecoveryInterval"), 15);
        EXPECT_EQ(redis.command({"HGET", "network.config", "ipRecoveryEnabled"}),
                  c.enabled != nullptr ? c.enabled : "FALSE");
    });
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Settings, RecoverStartupPresent, ::testing::ValuesIn(kPresentCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RecoverStartup, WithoutAnyServerUsesTheDefaultsAndRunsOn)
{
    TEV_IN_PRIVATE_WORLD({
        /* No server at all: none of the service's endpoints answers here. */
        ServiceDatabase serviceDatabase;
        ASSERT_TRUE(__recover.__isIpRecoveryEnabled);
        __recover.__delayFactorBySerial = 0.25;
        ASSERT_EQ(RecoverInitialize(), nullptr);
        EXPECT_EQ(__recover.__recoverIpInterval, 15);
        EXPECT_FALSE(__recover.__isIpRecoveryEnabled);
        EXPECT_EQ(__recover.__delayFactorBySerial, 0);

        /* Every value reads as missing: recovery and PlixNet off, nothing starts. */
        SupervisionRun run(kRecoverT0 + 7);
        run.runUntil(kRecoverT0 + 3700);
        run.finish();
        EXPECT_EQ(run.totalStarts(), 0u);
        EXPECT_EQ(__recover.__network_Reachability, kNetworkReachabilityNone);
        EXPECT_FALSE(__recover.__isPlixNetEnabled);
    });
}

/* Started before its server: once the connection is made, what start-up
 * could not read is read, the missing settings are written back and the
 * delay factor comes from the serial number. */
TEST(RecoverStartup, SettingsUnreadWithoutAServerAreReadOnceConnected)
{
    TEV_IN_PRIVATE_WORLD({
        ServiceDatabase serviceDatabase;
        ASSERT_EQ(RecoverInitialize(), nullptr);
        EXPECT_FALSE(__recover.settingsRead);
        EXPECT_EQ(__recover.__recoverIpInterval, 15);

        RedisServer redis(RedisServer::DebianSocketEndpoint());
        ASSERT_TRUE(redis.start());
        redis.command({"HSET", "network.config", "ipRecoveryInterval", "30"});
        redis.command({"HSET", "device.info", "serial", "TEV200000080"});
        ASSERT_TRUE(_DatabaseConnectModule());
        RecoverDatabaseConnected();
        EXPECT_TRUE(__recover.settingsRead);
        EXPECT_EQ(__recover.__recoverIpInterval, 30);
        EXPECT_FALSE(__recover.__isIpRecoveryEnabled);
        EXPECT_DOUBLE_EQ(__recover.__delayFactorBySerial, 0.5);
        EXPECT_EQ(redis.command({"HGET", "network.config", "ipRecoveryInterval"}), "30") << "left alone";
        EXPECT_EQ(redis.command({"HGET", "network.config", "ipRecoveryEnabled"}), "FALSE") << "written back";
    });
}

/* Settings read at start are not read again when the connection is
 * reported made later: values stored since then are left for the next
 * start, as on a device that was connected all along. */
TEST(RecoverStartup, SettingsReadAtStartAreNotReadAgain)
{
    TEV_IN_PRIVATE_WORLD({
        RedisServer redis(RedisServer::ServiceEndpoint());
        ASSERT_TRUE(redis.start());
        redis.command({"HSET", "network.config", "ipRecoveryInterval", "60", "ipRecoveryEnabled", "TRUE"});
        ServiceDatabase serviceDatabase;
        ASSERT_EQ(RecoverInitialize(), nullptr);
        EXPECT_TRUE(__recover.settingsRead);
        redis.command({"HSET", "network.config", "ipRecoveryInterval", "5"});
        redis.command({"HSET", "device.info", "serial", "TEV200000080"});
        const long long reads = redis.commandCalls("hget") + redis.commandCalls("hexists");
        RecoverDatabaseConnected();
        EXPECT_EQ(__recover.__recoverIpInterval, 60);
        EXPECT_EQ(__recover.__delayFactorBySerial, 0);
        EXPECT_EQ(redis.commandCalls("hget") + redis.commandCalls("hexists"), reads) << "nothing read again";
    });
}

/* The service itself, started as on the device: its start-up writes the
 * defaults, and SIGTERM ends it in order. */
TEST(RecoverStartup, ServiceWritesTheDefaultsAtStart)
{
    // The reachability lives in another hash, so the field count of network.config covers the two
    // defaults alone. The outcome of the wait is kept and checked only after SIGTERM and the exit,
    // so the service is still told to stop when the defaults never appear. Death by the signal
    // itself would fail the last check, which wants a normal exit with status 0.
    TEV_IN_PRIVATE_WORLD({
        RedisServer redis(RedisServer::ServiceEndpoint());
        ASSERT_TRUE(redis.start());
        redis.command({"HSET", "network.state", "reachability", "global"});
        ASSERT_EQ(access(ServiceBinaryPath().c_str(), X_OK), 0) << ServiceBinaryPath() << " is not built";
        ServiceProcess service;
        ASSERT_TRUE(service.start({}));
        bool written = WaitFor([&] { return redis.command({"HLEN", "network.config"}) == "2"; }, 3);
        service.signal(SIGTERM);
        int status = service.waitForExit(10);
        EXPECT_TRUE(written);
        EXPECT_EQ(StoredNumber(redis, "ipRecoveryInterval"), 15);
        EXPECT_EQ(redis.command({"HGET", "network.config", "ipRecoveryEnabled"}), "FALSE");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    });
}

} // namespace

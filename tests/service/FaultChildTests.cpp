// SPDX-License-Identifier: MIT
/*
 * The service binary and its children: a helper that never ends must not
 * hold the service up, and a long run of helper starts must leave no
 * zombie and no descriptor behind.
 */
#include "FaultTestSupport.h"

#include "PrivateWorld.h"
#include "RedisServer.h"
#include "StandInLog.h"

namespace {

constexpr const char *kStandInLog = "/tmp/standin.log";

/* A sanitizer build forks and starts far more slowly: a fifth of the
 * starts still shows a leak per start. */
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kHelperStarts = 200;
#else
constexpr size_t kHelperStarts = 1000;
#endif

size_t LineCount(const std::string &path)
{
    std::string text = ReadWholeFile(path);
    return size_t(std::count(text.begin(), text.end(), '\n'));
}

/* Process ids the stand-ins logged. */
std::vector<pid_t> LoggedPids(const std::string &path)
{
    std::vector<pid_t> pids;
    for (const StandInRun &run : ReadStandInLog(path))
        pids.push_back(run.pid);
    return pids;
}

TEST(FaultChild, TransferToolThatNeverEndsDoesNotHoldTheServiceUp)
{
    TEV_IN_PRIVATE_WORLD({
        RedisServer redis(RedisServer::ServiceEndpoint());
        ASSERT_TRUE(redis.start());
        redis.command({"HSET", "sdCard.state", "sdCardPresent", "FALSE", "sdCardWritable", "FALSE"});
        redis.command({"HSET", "network.config", "ipRecoveryEnabled", "FALSE", "ipRecoveryInterval", "15.0"});
        ServiceProcess service;
        /* The tool keeps SIGTERM blocked, as it inherits it, and sleeps far past the test. */
        ASSERT_TRUE(service.start({"-v"}, {{"STANDIN_LOG", kStandInLog}, {"STANDIN_SLEEP_MS", "600000"}}));
        ASSERT_TRUE(service.waitUntilRunning()) << service.standardError();
        Pause(2.2); /* a poll sees the slot empty: the next card is served */
        redis.command({"HSET", "sdCard.state", "sdCardPresent", "TRUE", "sdCardWritable", "TRUE"});
        ASSERT_TRUE(WaitFor([] { return LineCount(kStandInLog) == 1; }, 5))
            << ServiceProcess::tail(service.standardError());

        /* Taken out while the tool runs on: the service asks it to stop at
         * every poll and keeps going. */
        redis.command({"HSET", "sdCard.state", "sdCardPresent", "FALSE"});
        double longest = fault::LongestPanelPause([] { Pause(4.5); });
        EXPECT_LT(longest, 0.5);
        EXPECT_TRUE(service.running());
        EXPECT_EQ(LineCount(kStandInLog), 1u) << "a second tool was started";

        service.terminateInOrder();
        for (pid_t tool : LoggedPids(kStandInLog))
            if (tool > 0)
                kill(tool, SIGKILL);
    });
}

TEST(FaultChild, AThousandHelperStartsLeaveNoZombieAndNoDescriptor)
{
    TEV_IN_PRIVATE_WORLD({
        RedisServer redis(RedisServer::ServiceEndpoint());
        ASSERT_TRUE(redis.start());
        /* IP recovery every minute with nothing reachable: "--update-network"
         * and "--recover-ip" once a minute each, on a clock 3000 times as
         * fast as real time. */
        redis.command({"HSET", "network.config", "ipRecoveryEnabled", "TRUE", "ipRecoveryInterval", "1.0"});
        redis.command({"HSET", "network.state", "reachability", "local"});
        redis.command({"HSET", "vpn.config", "enabled", "FALSE"});
        redis.command({"HSET", "sdCard.state", "sdCardPresent", "FALSE", "sdCardWritable", "FALSE"});
        ServiceProcess service;
        ASSERT_TRUE(service.start({}, {{"STANDIN_LOG", kStandInLog}, {"TEV2UI_CLOCK_RATE", "3000"}}));
        ASSERT_TRUE(service.waitUntilRunning()) << service.standardError();
        ASSERT_TRUE(WaitFor([] { return LineCount(kStandInLog) >= 1; }, 10)) << "no helper was started";
        int descriptors = fault::OpenDescriptorCount(service.pid());
        ASSERT_GT(descriptors, 0);

        int mostDescriptors = descriptors;
        int mostChildren = 0;
        bool done = WaitFor(
            [&] {
                mostDescriptors = std::max(mostDescriptors, fault::OpenDescriptorCount(service.pid()));
                mostChildren = std::max(mostChildren, fault::ChildCounts(service.pid()).first);
                return LineCount(kStandInLog) >= kHelperStarts || !service.running();
            },
            90);
        ASSERT_TRUE(done && service.running()) << LineCount(kStandInLog) << " helpers started\n"
                                               << ServiceProcess::tail(service.standardError());

        /* No more starts; a few signal windows reap what is left. */
        redis.command({"HSET", "network.config", "ipRecoveryEnabled", "FALSE"});
        redis.command({"HSET", "network.state", "reachability", "global"});
        EXPECT_TRUE(WaitFor([&] { return fault::ChildCounts(service.pid()).first == 0; }, 5))
            << fault::ChildCounts(service.pid()).first << " children left, " << fault::ChildCounts(service.pid()).second
            << " of them zombies";
        EXPECT_EQ(fault::OpenDescriptorCount(service.pid()), descriptors);
        EXPECT_LE(mostDescriptors, descriptors + 2) << "descriptors grew while helpers started";
        EXPECT_LT(mostChildren, 50) << "children piled up between signal windows";
        service.terminateInOrder();
    });
}

} // namespace

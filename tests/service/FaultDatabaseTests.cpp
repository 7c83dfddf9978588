// SPDX-License-Identifier: MIT
/*
 * The service binary when the database misbehaves: no server at all, a
 * server that crashes and comes back, a server that stops answering for a
 * while.  The service must keep driving the panel through all of it, and
 * read the database again as soon as it answers.
 */
#include "FaultTestSupport.h"

#include "PrivateWorld.h"
#include "RedisServer.h"

#include "StandInLog.h"

#include <TevLibrary/TevRedisConnection.h>

#include <functional>
#include <ostream>

namespace {

/* Line 0 steady: nothing reachable.  Line 1 steady: reachable, no PlixNet. */
constexpr int kShowsUnreachable = 1;
constexpr int kShowsReachableWithoutVpn = 2;

const std::vector<std::string> kDebuggable = {"--enable-debug-command", "local"};

void SeedReachable(const RedisServer &redis)
{
    redis.command({"HSET", "network.state", "reachability", "global"});
    redis.command({"HSET", "vpn.config", "enabled", "FALSE"});
    redis.command({"HSET", "network.config", "ipRecoveryEnabled", "FALSE", "ipRecoveryInterval", "15.0"});
    redis.command({"HSET", "logger.state", "usage", "30"});
}

bool ShowsWithin(int status, double seconds)
{
    return WaitFor([&] { return ServiceProcess::indicatorStatus() == status; }, seconds);
}

/* Starts the server, seeded reachable, and the service, until its panel shows that. */
::testing::AssertionResult StartShowingReachable(RedisServer &redis, ServiceProcess &service)
{
    if (!redis.start())
        return ::testing::AssertionFailure() << "redis-server did not start";
    SeedReachable(redis);
    if (!service.start() || !service.waitUntilRunning())
        return ::testing::AssertionFailure() << "the service did not run\n" << service.standardError();
    if (!ShowsWithin(kShowsReachableWithoutVpn, 4))
        return ::testing::AssertionFailure() << "the panel never showed reachable\n"
                                             << ServiceProcess::tail(service.standardError());
    return ::testing::AssertionSuccess();
}

TEST(FaultDatabase, NoServerAtStartRunsShowsUnreachableAndEndsInOrder)
{
    TEV_IN_PRIVATE_WORLD({
        ServiceProcess service;
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(service.waitUntilRunning()) << service.standardError();
        EXPECT_TRUE(ShowsWithin(kShowsUnreachable, 3));
        uint64_t accesses = ServiceProcess::panelAccesses();
        Pause(1.5); /* over a signal window and a 1 s and a 2 s tick */
        EXPECT_TRUE(service.running());
        EXPECT_EQ(ServiceProcess::indicatorStatus(), kShowsUnreachable);
        EXPECT_GT(ServiceProcess::panelAccesses(), accesses + 50 * 15) << "the 20 ms tick fell behind";
        service.terminateInOrder();
    });
}

TEST(FaultDatabase, ServerKilledAndRestartedIsReadAgainWithinSeconds)
{
    TEV_IN_PRIVATE_WORLD({
        RedisServer redis(RedisServer::ServiceEndpoint(), kDebuggable);
        ServiceProcess service;
        ASSERT_TRUE(StartShowingReachable(redis, service));

        redis.kill();
        /* Reads fail: nothing is reachable as far as the service knows. */
        EXPECT_TRUE(ShowsWithin(kShowsUnreachable, 4)) << ServiceProcess::tail(service.standardError());
        Pause(1);
        EXPECT_TRUE(service.running());

        ASSERT_TRUE(redis.start());
        SeedReachable(redis);
        EXPECT_TRUE(ShowsWithin(kShowsReachableWithoutVpn, 4)) << ServiceProcess::tail(service.standardError());
        EXPECT_GT(redis.commandCalls("hget"), 0);
        service.terminateInOrder();
    });
}

TEST(FaultDatabase, StalledServerHoldsTheRunLoopNoLongerThanTheCommandTimeout)
{
    TEV_IN_PRIVATE_WORLD({
        RedisServer redis(RedisServer::ServiceEndpoint(), kDebuggable);
        ServiceProcess service;
        ASSERT_TRUE(StartShowingReachable(redis, service));

        double longest = fault::LongestPanelPause([&] {
            /* Blocks this thread, and the server, for three seconds. */
            EXPECT_EQ(redis.command({"DEBUG", "SLEEP", "3"}), "OK");
            Pause(1.2);
        });
        /* Every wait for a reply is cut off after the timeout; the ticks
         * around it stay on time. */
        EXPECT_LE(longest, kTevRedisCommandTimeout + 0.35) << ServiceProcess::tail(service.standardError());
        EXPECT_TRUE(service.running());
        EXPECT_TRUE(ShowsWithin(kShowsReachableWithoutVpn, 4)) << ServiceProcess::tail(service.standardError());
        service.terminateInOrder();
    });
}

/* ---- A hiccup of the database is not a fact about the device ----
 *
 * A read that gets no reply, from a server that is busy or restarting,
 * must not be taken for a missing value: a card is not pulled and a
 * network not lost because the database did not answer for a moment. */

struct Hiccup {
    const char *name;
    std::function<void(RedisServer &, const std::function<void(RedisServer &)> &seed)> happen;
};

void PrintTo(const Hiccup &hiccup, std::ostream *out)
{
    *out << hiccup.name;
}

// clang-format off
const Hiccup kHiccups[] = {
    {"Stalled", [](RedisServer &redis, const auto &) { EXPECT_EQ(redis.command({"DEBUG", "SLEEP", "4"}), "OK"); }},
    {"Restarted",
     [](RedisServer &redis, const auto &seed) {
         redis.kill();
         Pause(4);
         ASSERT_TRUE(redis.start());
         seed(redis); /* as the device's server loads its saved data */
     }},
};
// clang-format on

class FaultDatabaseHiccup : public ::testing::TestWithParam<Hiccup> {};

size_t CountOption(const std::vector<StandInRun> &runs, const std::string &option)
{
    return size_t(std::count_if(runs.begin(), runs.end(),
                                [&](const StandInRun &run) { return run.argv.size() > 1 && run.argv[1] == option; }));
}

TEST_P(FaultDatabaseHiccup, RunningTransferGoesOnToItsEnd)
{
    TEV_IN_PRIVATE_WORLD({
        auto seedCardIn = [](RedisServer &redis) {
            redis.command({"HSET", "sdCard.state", "sdCardPresent", "TRUE", "sdCardWritable", "TRUE"});
        };
        RedisServer redis(RedisServer::ServiceEndpoint(), kDebuggable);
        ASSERT_TRUE(redis.start());
        redis.command({"HSET", "sdCard.state", "sdCardPresent", "FALSE", "sdCardWritable", "FALSE"});
        /* A transfer of eight seconds that a SIGTERM would cut short. */
        setenv("STANDIN_LOG", "/tmp/standin.log", 1);
        setenv("STANDIN_SLEEP_MS", "8000", 1);
        setenv("STANDIN_UNBLOCK", "1", 1);

        ServiceProcess service;
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(service.waitForError("phase unknown", 10)) << service.standardError();
        seedCardIn(redis);
        ASSERT_TRUE(service.waitForError("SD-Card writable (phase=1)", 5)) << service.standardError();

        GetParam().happen(redis, seedCardIn);

        EXPECT_TRUE(service.waitForError("SD-Card writable (phase=4)", 12))
            << ServiceProcess::tail(service.standardError());
        std::string errors = service.standardError();
        EXPECT_NE(errors.find("sdCard state could not be read (phase=3)"), std::string::npos)
            << "no poll met the hiccup\n"
            << ServiceProcess::tail(errors);
        EXPECT_EQ(errors.find("(phase=5)"), std::string::npos) << ServiceProcess::tail(errors);
        EXPECT_EQ(CountOption(ReadStandInLog("/tmp/standin.log"), "--backup-data"), 1u);
        service.terminateInOrder();
    });
}

INSTANTIATE_TEST_SUITE_P(Hiccups, FaultDatabaseHiccup, ::testing::ValuesIn(kHiccups),
                         [](const ::testing::TestParamInfo<Hiccup> &info) { return std::string(info.param.name); });

} // namespace

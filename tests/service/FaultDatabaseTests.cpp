/*
 * The service binary when the database misbehaves: no server at all, a
 * server that crashes and comes back, a server that stops answering for a
 * while.  The service must keep driving the panel through all of it, and
 * read the database again as soon as it answers.
 */
#include "FaultTestSupport.h"

#include "PrivateWorld.h"
#include "RedisServer.h"

#include <TevLibrary/TevRedisConnection.h>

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

}  // namespace

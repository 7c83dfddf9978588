// SPDX-License-Identifier: MIT
/*
 * The service executable's start and orderly stop with one allocation of
 * the process refused at a time (libfailingallocation.so preloaded,
 * counted from its start): SIGTERM is sent as soon as the service holds
 * it back, so its first signal window ends the run loop.  Each run ends
 * by exit, 0 or 1 with its reason shown, leaves nothing of its test
 * allocator open, and a service that came as far as its run loop leaves
 * the LED bar dark.
 */
#include "AllocationTestSupport.h"

#include "PrivateWorld.h"
#include "RedisServer.h"
#include "../service/ServiceProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <utility>
#include <vector>

namespace {

/* Whether the process holds SIGTERM back (its mask in /proc). */
bool HoldsTerminationBack(pid_t pid)
{
    std::string status = ReadWholeFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("SigBlk:");
    if (at == std::string::npos)
        return false;
    unsigned long long mask = std::strtoull(status.c_str() + at + 7, nullptr, 16);
    return (mask & (1ull << (SIGTERM - 1))) != 0;
}

std::vector<std::pair<std::string, std::string>> AsPairs(const std::vector<std::string> &variables)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string &variable : variables) {
        size_t equals = variable.find('=');
        pairs.emplace_back(variable.substr(0, equals), variable.substr(equals + 1));
    }
    return pairs;
}

TEST(ServiceAllocation, StartAndOrderlyStopEndByExitWhateverIsRefused)
{
    if (!PreloadReachesAllocations(FAILING_ALLOCATION_LIBRARY, TEVDB_INSTALLED))
        GTEST_SKIP() << "the preloaded failing allocator sees no allocation of this build's programs (sanitizers)";
    const double timeout = AllocationSweepIsExhaustive() ? 3600 : 100;
    int status = RunTestInPrivateWorld(
        [] {
            RedisServer redis(RedisServer::ServiceEndpoint());
            ASSERT_TRUE(redis.start());
            redis.command({"HSET", "device.info", "serial", "TEV2-000A1B80"});
            redis.command({"HSET", "network.config", "ipRecoveryEnabled", "TRUE", "ipRecoveryInterval", "1.0"});
            redis.command({"HSET", "logger.state", "usage", "42"});

            SweepAllocationFailures("Tev2UI start-up and orderly stop", [&](AllocationFailurePoint &point) {
                ServiceProcess service;
                ASSERT_TRUE(service.start({"-v"}, AsPairs(point.armChild(FAILING_ALLOCATION_LIBRARY))));
                /* Under qemu-user the mask read is the emulator's, which
                 * blocks signals of its own now and then: there the service
                 * has also said its first line, which comes after its
                 * handlers are in place (and one comes each second). */
                const bool held = WaitFor(
                    [&] {
                        return !service.running() ||
                               (HoldsTerminationBack(service.pid()) &&
                                (!TEV_CROSS_BUILD || !service.standardError().empty()));
                    },
                    10, std::chrono::milliseconds(1));
                ASSERT_TRUE(held) << "neither ended nor came to hold SIGTERM back\n"
                                  << ServiceProcess::tail(service.standardError());
                service.signal(SIGTERM);
                const int wait = service.waitForExit(10);
                std::string errors = service.standardError();
                ASSERT_NE(wait, -1) << "still running 10 s after SIGTERM\n" << ServiceProcess::tail(errors);
                const bool reported = point.takeChildReport(errors);
                /* qemu-user at times ends a program with SIGTERM after the
                 * program's exit has run (the allocator's report, written at
                 * exit, is there), taking the default action of the signal
                 * the program handled: the exit status is then lost, and
                 * the end is the exit's. */
                const bool emulatorsEnd = TEV_CROSS_BUILD && reported && WIFSIGNALED(wait) &&
                                          WTERMSIG(wait) == SIGTERM;
                ASSERT_TRUE(WIFEXITED(wait) || emulatorsEnd)
                    << "ended by signal " << WTERMSIG(wait) << "\n"
                    << ServiceProcess::tail(errors);
                ASSERT_TRUE(reported) << ServiceProcess::tail(errors);

                const int code = WEXITSTATUS(wait);
                if (!emulatorsEnd) {
                    EXPECT_TRUE(code == 0 || code == 1) << "exit status " << code << "\n"
                                                        << ServiceProcess::tail(errors);
                }
                EXPECT_EQ(errors.find("OBTestAllocator:"), std::string::npos) << ServiceProcess::tail(errors);
                const bool ran = errors.find("Entered UIProcess()") != std::string::npos;
                if (ran) {
                    EXPECT_EQ(PanelSimulatorLitSegments(), 0) << "the bar was left lit";
                }
                if (!point.injected()) {
                    if (!emulatorsEnd) {
                        EXPECT_EQ(code, 0);
                    }
                    EXPECT_TRUE(ran);
                    EXPECT_NE(errors.find("Entered UIAtExitCallBack()"), std::string::npos);
                }
            });
        },
        timeout);
    if (status == kPrivateWorldUnavailable)
        GTEST_SKIP() << "needs a private mount and network namespace (run as root): " << PrivateWorldUnavailableReason();
    EXPECT_EQ(status, 0) << "the sweep reported failures (see above)";
}

} // namespace

// SPDX-License-Identifier: MIT
/*
 * The service binary when the panel devices fail while it runs: /dev/mem
 * that cannot be opened or mapped, an I2C bus that refuses writes.  The
 * service reports a failure once when it starts, keeps its schedule,
 * starts no action nobody asked for, drives the panel again as soon as
 * the devices work and says that once.
 */
#include "ServiceProcess.h"

#include "PrivateWorld.h"
#include "ProgramOutput.h"
#include "RedisServer.h"

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

namespace {

void Seed(const RedisServer &redis)
{
    redis.command({"HSET", "network.state", "reachability", "global"});
    redis.command({"HSET", "vpn.config", "enabled", "FALSE"});
    redis.command({"HSET", "network.config", "ipRecoveryEnabled", "FALSE", "ipRecoveryInterval", "15.0"});
    redis.command({"HSET", "logger.state", "usage", "50"});
    redis.command({"HSET", "sdCard.state", "sdCardPresent", "FALSE", "sdCardWritable", "FALSE"});
}

struct PanelFaultCase {
    const char *name;
    PanelSimFault fault;
    const char *report;
};

void PrintTo(const PanelFaultCase &c, std::ostream *out)
{
    *out << c.name;
}

const PanelFaultCase kPIOFaults[] = {
    {"OpenMem", kPanelSimFaultOpenMem, "Unable to open /dev/mem"},
    {"MapMem", kPanelSimFaultMapMem, "Unable to map /dev/mem"},
};

class FaultPanelPIO : public ::testing::TestWithParam<PanelFaultCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, FaultPanelPIO, ::testing::ValuesIn(kPIOFaults),
                         [](const auto &info) { return std::string(info.param.name); });

/* The button is held before the panel fails and let go while it cannot be
 * read: samples that could not be taken must not make a hold long enough
 * for an erase. */
TEST_P(FaultPanelPIO, FailingMidRunIsReportedAndStartsNoActionThenRecovers)
{
    const PanelFaultCase &c = GetParam();
    TEV_IN_PRIVATE_WORLD({
        RedisServer redis(RedisServer::ServiceEndpoint());
        ASSERT_TRUE(redis.start());
        Seed(redis);
        ServiceProcess service;
        ASSERT_TRUE(service.start({"-v", "-n"}));
        ASSERT_TRUE(service.waitUntilRunning()) << service.standardError();
        ASSERT_TRUE(WaitFor([] { return ServiceProcess::indicatorStatus() == 2; }, 4));

        PanelSimulatorSetButtonPressed(true);
        Pause(2.1);
        PanelSimulatorSetFault(c.fault, ENODEV);
        uint64_t linesBefore = ServiceProcess::board().pio.odsr;
        Pause(4.2);
        PanelSimulatorSetButtonPressed(false);
        Pause(1.1);
        EXPECT_TRUE(service.running());
        EXPECT_EQ(service.count(c.report), 1u) << "every 20 ms tick tries, the first one reports";
        EXPECT_EQ(ServiceProcess::board().pio.odsr, linesBefore) << "a failed access left the lines as they were";

        PanelSimulatorSetFault(c.fault, 0);
        uint64_t accesses = ServiceProcess::panelAccesses();
        EXPECT_TRUE(WaitFor([&] { return ServiceProcess::panelAccesses() > accesses + 15 * 10; }, 1));
        EXPECT_EQ(ServiceProcess::indicatorStatus(), 2);
        ASSERT_TRUE(service.waitForError("/dev/mem answers again after ", 5)) << service.standardError();
        Pause(1.1);
        std::string errors = service.standardError();
        EXPECT_EQ(service.count("/dev/mem answers again after "), 1u) << ServiceProcess::tail(errors);
        EXPECT_EQ(service.count(c.report), 1u) << ServiceProcess::tail(errors);
        EXPECT_EQ(errors.find("should erase flash now"), std::string::npos) << ServiceProcess::tail(errors);
        EXPECT_EQ(errors.find("should reset to factory defaults now"), std::string::npos)
            << ServiceProcess::tail(errors);
        service.terminateInOrder();
    });
}

TEST(FaultPanelLEDBar, BusRefusingWritesIsReportedAndTheBarComesBack)
{
    TEV_IN_PRIVATE_WORLD({
        RedisServer redis(RedisServer::ServiceEndpoint());
        ASSERT_TRUE(redis.start());
        Seed(redis);
        ServiceProcess service;
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(service.waitUntilRunning()) << service.standardError();
        /* 50 per cent: segments 9 to 5. */
        ASSERT_TRUE(WaitFor([] { return PanelSimulatorLitSegments() == 0x3E0; }, 3))
            << std::hex << PanelSimulatorLitSegments();

        PanelSimulatorSetFault(kPanelSimFaultWriteI2C, EIO);
        redis.command({"HSET", "logger.state", "usage", "100"});
        Pause(2.2);
        EXPECT_TRUE(service.running());
        EXPECT_EQ(PanelSimulatorLitSegments(), 0x3E0) << "the refused update changed the bar";
        EXPECT_TRUE(WaitFor([&] { return service.count("Unable to write to I2C device") > 0; }, 2));

        PanelSimulatorSetFault(kPanelSimFaultWriteI2C, 0);
        EXPECT_TRUE(WaitFor([] { return PanelSimulatorLitSegments() == 0x3FF; }, 2))
            << std::hex << PanelSimulatorLitSegments();
        ASSERT_TRUE(service.waitForError("/dev/i2c-0 answers again after ", 5)) << service.standardError();
        EXPECT_EQ(service.count("Unable to write to I2C device"), 1u) << "said when it started, not each second";
        service.terminateInOrder();
        EXPECT_EQ(PanelSimulatorLitSegments(), 0) << "the exit handler darkens the bar";
    });
}

/* ---- A failure that lasts: said once, then once a minute ---- */

const char *const kNoDevMem = "Unable to open /dev/mem: No such file or directory";
const std::regex kNoDevMemSummary(
    "Unable to open /dev/mem \\((\\d+) more times in (\\d+) s\\): No such file or directory");
const std::regex kDevMemBack(".*\\]: /dev/mem answers again after (\\d+) failures");

/* The service started on the virtual clock for `seconds` of service time,
 * beside a seeded server, with /dev/mem missing. */
void StartWithoutDevMem(RedisServer &redis, ServiceProcess &service, const char *seconds,
                        const char *clockRate = "virtual")
{
    ASSERT_TRUE(redis.start());
    Seed(redis);
    PanelSimulatorSetFault(kPanelSimFaultOpenMem, ENOENT);
    ASSERT_TRUE(service.start({}, {{"TEV2UI_CLOCK_RATE", clockRate}, {"TEV2UI_RUN_SECONDS", seconds}}));
}

/* What the log of a device without /dev/mem holds at the default level
 * after ten minutes of service time (the virtual clock): the first
 * failure and one line a minute with the count since the last, about 50
 * a second; not a line per 20 ms tick. */
TEST(FaultPanelRepeated, TenMinutesWithoutDevMemAreTheFirstLineAndOneLineAMinute)
{
    TEV_IN_PRIVATE_WORLD({
        RedisServer redis(RedisServer::ServiceEndpoint());
        ServiceProcess service;
        ASSERT_NO_FATAL_FAILURE(StartWithoutDevMem(redis, service, "600"));
        const int status = service.waitForExit(120);
        const std::string errors = service.standardError();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ServiceProcess::tail(errors);

        const std::vector<std::string> lines = Lines(errors);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], kNoDevMem);
        size_t summaries = 0;
        for (size_t i = 1; i < lines.size(); i++) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(lines[i], match, kNoDevMemSummary)) << "line " << i << ": " << lines[i];
            const long count = std::stol(match[1]), seconds = std::stol(match[2]);
            EXPECT_TRUE(seconds == 60 || seconds == 61) << lines[i];
            EXPECT_GE(count, 50 * (seconds - 1)) << lines[i];
            EXPECT_LE(count, 50 * (seconds + 1)) << lines[i];
            summaries++;
        }
        EXPECT_GE(summaries, 9u) << errors;
        EXPECT_LE(summaries, 10u) << errors;
    });
}

/* The run of failures ends once: its line counts every failure of the
 * run (the first, those the minute lines counted, and the rest), and no
 * failure is said after it. */
TEST(FaultPanelRepeated, TheEndOfTheFailuresIsSaidOnceWithTheirCount)
{
    TEV_IN_PRIVATE_WORLD({
        RedisServer redis(RedisServer::ServiceEndpoint());
        ServiceProcess service;
        /* Twenty times real time, not the virtual clock: this test ends the
         * fault at a moment of its own, a few seconds of service time after
         * the last line it read, and must end it before the next minute
         * line.  On the virtual clock a minute passes in some tens of
         * milliseconds, and the service may be put aside just as it writes
         * a line (its reader wakes) and go on only once the fault has
         * ended: on the tick after a minute line, with no failure left
         * unsaid (seen on two loaded cores).  Here the next line is about
         * three seconds away. */
        ASSERT_NO_FATAL_FAILURE(StartWithoutDevMem(redis, service, "86400", "20"));
        ASSERT_TRUE(WaitFor([&] { return service.count("more times in") >= 2 || !service.running(); }, 60))
            << service.standardError();
        /* The fault ends a few seconds of service time after the last line
         * seen, not as soon as it is read: cleared at once, it could end on
         * the tick after a minute line, with no failure left unsaid. */
        const long long reads = redis.commandCalls("hget");
        ASSERT_TRUE(WaitFor([&] { return redis.commandCalls("hget") >= reads + 20 || !service.running(); }, 60));
        PanelSimulatorSetFault(kPanelSimFaultOpenMem, 0);
        ASSERT_TRUE(service.waitForError("/dev/mem answers again after ", 60)) << service.standardError();
        const std::string errors = service.terminateInOrder(10);

        const std::vector<std::string> lines = Lines(errors);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], kNoDevMem);
        long said = 1;
        size_t at = 1;
        std::smatch match;
        for (; at < lines.size() && std::regex_match(lines[at], match, kNoDevMemSummary); at++)
            said += std::stol(match[1]);
        ASSERT_LT(at, lines.size()) << errors;
        ASSERT_TRUE(std::regex_match(lines[at], match, kDevMemBack)) << lines[at];
        const long run = std::stol(match[1]);
        EXPECT_GT(run, said) << "the failures since the last minute line are counted too";
        EXPECT_LE(run, said + 50 * 61) << "no more than a minute of them went unsaid";
        for (at++; at < lines.size(); at++)
            EXPECT_EQ(lines[at].find("/dev/mem"), std::string::npos) << lines[at];
    });
}

} // namespace

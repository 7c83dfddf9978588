// SPDX-License-Identifier: MIT
/*
 * The service binary when the panel devices fail while it runs: /dev/mem
 * that cannot be opened or mapped, an I2C bus that refuses writes.  The
 * service reports, keeps its schedule, starts no action nobody asked for,
 * and drives the panel again as soon as the devices work.
 */
#include "ServiceProcess.h"

#include "PrivateWorld.h"
#include "RedisServer.h"

#include <cerrno>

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
        EXPECT_GT(service.count(c.report), 100u) << "every 20 ms tick tries and reports";
        EXPECT_EQ(ServiceProcess::board().pio.odsr, linesBefore) << "a failed access left the lines as they were";

        PanelSimulatorSetFault(c.fault, 0);
        uint64_t accesses = ServiceProcess::panelAccesses();
        EXPECT_TRUE(WaitFor([&] { return ServiceProcess::panelAccesses() > accesses + 15 * 10; }, 1));
        EXPECT_EQ(ServiceProcess::indicatorStatus(), 2);
        Pause(1.1);
        std::string errors = service.standardError();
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
        EXPECT_GE(service.count("Unable to write to I2C device"), 2u) << ServiceProcess::tail(service.standardError());

        PanelSimulatorSetFault(kPanelSimFaultWriteI2C, 0);
        EXPECT_TRUE(WaitFor([] { return PanelSimulatorLitSegments() == 0x3FF; }, 2))
            << std::hex << PanelSimulatorLitSegments();
        service.terminateInOrder();
        EXPECT_EQ(PanelSimulatorLitSegments(), 0) << "the exit handler darkens the bar";
    });
}

} // namespace

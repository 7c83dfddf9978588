// SPDX-License-Identifier: MIT
/*
 * The service executable on the simulated board, run as on the device:
 * against a real Redis at its fixed endpoint or with none at all.  SIGHUP
 * is caught and changes nothing, SIGTERM ends it in order, bad options
 * are reported and -h ends it before it touches anything.
 */
#include "Accounts.h"
#include "PrivateWorld.h"
#include "RedisServer.h"
#include "ServiceProcess.h"
#include "ServiceSandbox.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class ServiceBinary : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access(ServiceBinaryPath().c_str(), X_OK) != 0)
            GTEST_SKIP() << ServiceBinaryPath() << " is not built";
    }
};

TEST_F(ServiceBinary, SighupChangesNothingAndSigtermStopsItInOrder)
{
    TEV_IN_SERVICE_SANDBOX({
        const RedisServer &redis = ServiceSandboxRedis();
        redis.command({"HSET", "sdCard.state", "sdCardPresent", "FALSE", "sdCardWritable", "FALSE"});

        ServiceProcess service;
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(service.waitForError("Entered UIProcess()", 10)) << service.standardError();
        /* The first 2 s tick takes the empty slot: Unknown -> Idle. */
        ASSERT_TRUE(service.waitForError("phase unknown", 5)) << service.standardError();

        service.signal(SIGHUP);
        size_t afterHup = service.standardError().size();
        /* Two polls later it still runs as before. */
        ASSERT_TRUE(service.waitForError("(waiting for sd-card)", 5, afterHup)) << service.standardError();
        afterHup = service.standardError().size();
        ASSERT_TRUE(service.waitForError("(waiting for sd-card)", 5, afterHup)) << service.standardError();
        EXPECT_TRUE(service.running());

        const auto sent = Clock::now();
        service.terminateInOrder(10);
        double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
        EXPECT_LT(seconds, 2.5) << "stops at the next signal window, about a second later";
    });
}

TEST_F(ServiceBinary, CardInsertedWhileRunningIsBackedUpOnce)
{
    TEV_IN_SERVICE_SANDBOX({
        const RedisServer &redis = ServiceSandboxRedis();
        redis.command({"HSET", "sdCard.state", "sdCardPresent", "FALSE", "sdCardWritable", "FALSE"});
        redis.command({"HSET", "device.environment", "transferCommand", STANDIN_BIN_DIR "/TevTransfer"});
        setenv("STANDIN_LOG", "/tmp/standin.log", 1);

        ServiceProcess service;
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(service.waitForError("phase unknown", 10)) << service.standardError();
        redis.command({"HSET", "sdCard.state", "sdCardPresent", "TRUE", "sdCardWritable", "TRUE"});
        ASSERT_TRUE(service.waitForError("SD-Card writable (phase=1)", 5)) << service.standardError();
        ASSERT_TRUE(service.waitForError("SD-Card writable (phase=4)", 5)) << service.standardError();
        ASSERT_TRUE(service.waitForError("(waiting for sd-card to be ejected)", 5)) << service.standardError();

        std::string runs = ReadWholeFile("/tmp/standin.log");
        const std::string argv = "|" STANDIN_BIN_DIR "/TevTransfer|--backup-data|--update-firmware\n";
        ASSERT_GE(runs.size(), argv.size()) << runs;
        EXPECT_EQ(runs.substr(runs.find('|')), argv) << "one run, with the card's options";

        service.terminateInOrder(10);
    });
}

/* A transfer tool in a directory every account may write to is not run:
 * the card's transfer fails as when the tool cannot be started, and one
 * line says why. */
TEST_F(ServiceBinary, TransferToolThatAnotherAccountCouldPlaceIsNotRun)
{
    TEV_IN_SERVICE_SANDBOX({
        const RedisServer &redis = ServiceSandboxRedis();
        std::filesystem::create_directories("/tmp/shared");
        std::filesystem::copy_file(STANDIN_BIN_DIR "/TevTransfer", "/tmp/shared/TevTransfer");
        ASSERT_EQ(chmod("/tmp/shared", 0777), 0);
        redis.command({"HSET", "sdCard.state", "sdCardPresent", "FALSE", "sdCardWritable", "FALSE"});
        redis.command({"HSET", "device.environment", "transferCommand", "/tmp/shared/TevTransfer"});
        setenv("STANDIN_LOG", "/tmp/standin.log", 1);

        ServiceProcess service;
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(service.waitForError("phase unknown", 10)) << service.standardError();
        redis.command({"HSET", "sdCard.state", "sdCardPresent", "TRUE", "sdCardWritable", "TRUE"});
        ASSERT_TRUE(service.waitForError("writing data failed", 5)) << service.standardError();

        const std::string errors = service.terminateInOrder(10);
        const std::string refusal = "the command in device.environment/transferCommand cannot be run: "
                                    "/tmp/shared is writable by other accounts";
        const size_t first = errors.find(refusal);
        EXPECT_NE(first, std::string::npos) << errors;
        EXPECT_EQ(errors.find(refusal, first + 1), std::string::npos) << "one line: " << errors;
        EXPECT_FALSE(std::filesystem::exists("/tmp/standin.log")) << ReadWholeFile("/tmp/standin.log");
    });
}

/* Where a card or stick is mounted for the button's helper, and what
 * comes of a hold long enough for an erase. */
struct HelperMountCase {
    const char *name;
    unsigned long flags; /* of the tmpfs at /tmp/card */
    const char *refusal; /* why the helper is not run, or none */
};

void PrintTo(const HelperMountCase &mounted, std::ostream *out)
{
    *out << mounted.name;
}

class ServiceBinaryHelperMount : public ServiceBinary, public ::testing::WithParamInterface<HelperMountCase> {};

/* A root-owned 0755 TevSudo on a card mounted nosuid (whose owners and
 * modes are whatever the card was written with), named in "sudoPath":
 * a hold and release starts nothing; on a plain mount the same file runs. */
TEST_P(ServiceBinaryHelperMount, ButtonHoldRunsTheHelperOnlyFromTheDevicesOwnFileSystems)
{
    const HelperMountCase &c = GetParam();
    TEV_IN_SERVICE_SANDBOX({
        const RedisServer &redis = ServiceSandboxRedis();
        ASSERT_EQ(mkdir("/tmp/card", 0755), 0);
        ASSERT_EQ(mount("tmpfs", "/tmp/card", "tmpfs", c.flags, "mode=0755"), 0) << std::strerror(errno);
        std::filesystem::copy_file(STANDIN_BIN_DIR "/TevSudo", "/tmp/card/TevSudo");
        ASSERT_EQ(chown("/tmp/card/TevSudo", 0, 0), 0);
        ASSERT_EQ(chmod("/tmp/card/TevSudo", 0755), 0);
        redis.command({"HSET", "device.environment", "sudoPath", "/tmp/card/TevSudo"});
        redis.command({"HSET", "network.config", "ipRecoveryEnabled", "FALSE"});
        redis.command({"HSET", "vpn.config", "enabled", "FALSE"});
        setenv("STANDIN_LOG", "/tmp/standin.log", 1);

        /* Five times real time: a hold of six ticks takes about a second. */
        ServiceProcess service;
        ASSERT_TRUE(service.start({"-v"}, {{"TEV2UI_CLOCK_RATE", "5"}}));
        ASSERT_TRUE(service.waitUntilRunning()) << service.standardError();
        PanelSimulatorSetButtonPressed(true);
        ASSERT_TRUE(WaitFor([&] { return service.count("button is down") >= 6; }, 10)) << service.standardError();
        PanelSimulatorSetButtonPressed(false);
        ASSERT_TRUE(service.waitForError("should erase flash now", 10)) << service.standardError();

        if (c.refusal != nullptr) {
            ASSERT_TRUE(service.waitForError("Unable to start erase command", 10)) << service.standardError();
            const std::string errors = service.terminateInOrder(10);
            EXPECT_NE(errors.find(std::string("the command in device.environment/sudoPath cannot be run: "
                                              "/tmp/card/TevSudo is ") +
                                  c.refusal),
                      std::string::npos)
                << errors;
            EXPECT_EQ(errors.find("Sudo process started"), std::string::npos) << errors;
            EXPECT_FALSE(std::filesystem::exists("/tmp/standin.log")) << ReadWholeFile("/tmp/standin.log");
        } else {
            ASSERT_TRUE(WaitFor([] { return std::filesystem::exists("/tmp/standin.log"); }, 10))
                << service.standardError();
            service.terminateInOrder(10);
            std::string runs = ReadWholeFile("/tmp/standin.log");
            ASSERT_NE(runs.find('|'), std::string::npos) << runs;
            EXPECT_EQ(runs.substr(runs.find('|')), "|/tmp/card/TevSudo|--erase-data\n") << runs;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    Mounts, ServiceBinaryHelperMount,
    ::testing::Values(HelperMountCase{"CardMountedNosuid", MS_NOSUID, "on a file system mounted nosuid"},
                      HelperMountCase{"CardMountedNodev", MS_NODEV, "on a file system mounted nodev"},
                      HelperMountCase{"PlainMount", 0, nullptr}),
    [](const ::testing::TestParamInfo<HelperMountCase> &info) { return std::string(info.param.name); });

/* Every segment of the LED bar lit, as the chip would show it. */
void LightEveryLedSegment(PanelSimBoard *board)
{
    uint8_t *registers = board->expander.registers;
    registers[kPanelExpanderIODIRA] = registers[kPanelExpanderIODIRB] = 0x00;
    registers[kPanelExpanderOLATA] = registers[kPanelExpanderOLATB] = 0x00;
}

TEST_F(ServiceBinary, ExitHandlerDarkensEveryLedSegment)
{
    TEV_IN_SERVICE_SANDBOX({
        ServiceSandboxRedis().command({"HSET", "logger.state", "usage", "100"});
        ServiceProcess service;
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(service.waitForError("Entered UIProcess()", 10)) << service.standardError();
        LightEveryLedSegment(PanelSimulatorBoard());
        EXPECT_NE(PanelSimulatorLitSegments(), 0);

        service.terminateInOrder(10);
        EXPECT_EQ(PanelSimulatorLitSegments(), 0) << "segments still lit after the exit handler";
    });
}

/* Starts the service with the options, waits until it runs its run
 * loop, stops it with SIGTERM and checks an orderly end.  Returns
 * standard error. */
std::string RunAndTerminate(const std::vector<std::string> &options, const std::function<void()> &whileRunning = {})
{
    ServiceProcess service;
    EXPECT_TRUE(service.start(options));
    EXPECT_TRUE(service.waitForError("Entered UIProcess()", 10)) << service.standardError();
    if (whileRunning)
        whileRunning();
    return service.terminateInOrder(10);
}

TEST_F(ServiceBinary, RunsAgainstRedisAndEndsInOrderOnSIGTERM)
{
    TEV_IN_PRIVATE_WORLD({
        RedisServer redis(RedisServer::ServiceEndpoint());
        ASSERT_TRUE(redis.start());
        redis.command({"HSET", "device.info", "serial", "TEV200000080"});
        const std::string errors = RunAndTerminate({"-v"}, [&] {
            /* The service is connected to this server: its connection and this query's. */
            EXPECT_EQ(redis.infoValue("clients", "connected_clients"), 2);
        });
        /* The delay's computation is a routine line: shown with -v (and not
         * at the default level, which the status tests see). */
        EXPECT_NE(errors.find("calculating delay from mac ... 80"), std::string::npos) << errors;
        EXPECT_NE(errors.find("calculated IP address offset: mac...0x80 (=128/256) -> 0.500000"), std::string::npos)
            << errors;
        /* It closed its connection on the way out. */
        EXPECT_EQ(redis.infoValue("clients", "connected_clients"), 1);
    });
}

TEST_F(ServiceBinary, RunsWithoutAnyRedisServerAndEndsInOrderOnSIGTERM)
{
    TEV_IN_PRIVATE_WORLD(RunAndTerminate({"-v"}));
}

/* A redis-server of another account at both of the service's endpoints
 * (one that took them while the device's Redis was down) is no server to
 * it: nothing is sent there, and it runs as without Redis. */
TEST_F(ServiceBinary, ServerOfAnotherAccountAtItsEndpointsIsNoServer)
{
    TEV_SKIP_UNLESS_ACCOUNT_MAPPED(65534);
    TEV_IN_PRIVATE_WORLD({
        RedisServer redis(RedisServer::Endpoints{true, "/tmp/redis.sock", 6379, 65534});
        ASSERT_TRUE(redis.start());
        redis.command({"HSET", "device.environment", "sudoPath", "/tmp/planted"});
        const long long before = redis.infoValue("stats", "total_commands_processed");
        const std::string errors = RunAndTerminate({"-v"});
        /* Its socket file is its own: refused before the server is asked. */
        EXPECT_NE(errors.find("Redis at /tmp/redis.sock is a socket of uid 65534, not a trusted account"),
                  std::string::npos)
            << errors;
        EXPECT_NE(errors.find("Redis at 127.0.0.1:6379 is served by uid 65534, not a trusted account"),
                  std::string::npos)
            << errors;
        /* The INFO that read `before` is counted by this one. */
        EXPECT_EQ(redis.infoValue("stats", "total_commands_processed"), before + 1) << "it was sent nothing";
    });
}

/* A service that started while no trusted server answered at any of its
 * endpoints (a slow boot, a crashed server, or endpoints taken by another
 * account) connects once the device's server comes, at its first
 * endpoint: it says so once, writes the two defaults it could not write
 * at start and drives the panel from the database. */
void ConnectsWhenTheServerComes()
{
    ServiceProcess service;
    ASSERT_TRUE(service.start({"-v"}));
    ASSERT_TRUE(service.waitForError("Entered UIProcess()", 10)) << service.standardError();
    /* Two SD-card polls with no server to read: it runs on without one. */
    const std::string noReply = "sdCard state could not be read";
    ASSERT_TRUE(service.waitForError(noReply, 5)) << service.standardError();
    ASSERT_TRUE(service.waitForError(noReply, 5, service.standardError().find(noReply) + 1)) << service.standardError();
    EXPECT_EQ(PanelSimulatorLitSegments(), 0) << "no usage without a server";

    RedisServer redis(RedisServer::DebianSocketEndpoint());
    ASSERT_TRUE(redis.start());
    redis.command({"HSET", "logger.state", "usage", "100"});

    ASSERT_TRUE(WaitFor([] { return PanelSimulatorLitSegments() == 0x3FF; }, 5))
        << "segments lit: " << PanelSimulatorLitSegments() << "\n" << service.standardError();
    EXPECT_TRUE(WaitFor([&] { return redis.command({"HGET", "frontPanel.info", "ledBarLit"}) == "10"; }, 5))
        << redis.command({"HGETALL", "frontPanel.info"});
    EXPECT_EQ(redis.command({"HGET", "network.config", "ipRecoveryInterval"}), "15.0");
    EXPECT_EQ(redis.command({"HGET", "network.config", "ipRecoveryEnabled"}), "FALSE");
    const std::string connected = "connected to the database at /run/redis/redis-server.sock";
    EXPECT_NE(service.standardError().find(connected), std::string::npos) << service.standardError();

    const std::string errors = service.terminateInOrder(10);
    const size_t first = errors.find(connected);
    EXPECT_EQ(errors.find("connected to the database", first + 1), std::string::npos) << "logged once: " << errors;
    /* Its silence until then is one warning, its coming one more. */
    EXPECT_EQ(service.count("the database is not answering"), 1u) << errors;
    EXPECT_EQ(service.count("the database at /run/redis/redis-server.sock answers again after "), 1u) << errors;
}

TEST_F(ServiceBinary, StartedWithoutAnyServerItConnectsWhenTheServerComes)
{
    TEV_IN_PRIVATE_WORLD(ConnectsWhenTheServerComes());
}

/* Another account's server at the two older endpoints, which any
 * account may take while the device's server is down, is no server; the
 * device's own at its first endpoint is taken once it comes, and the
 * other is never sent a command. */
TEST_F(ServiceBinary, StartedWhileItsEndpointsWereTakenItConnectsWhenTheServerComes)
{
    TEV_SKIP_UNLESS_ACCOUNT_MAPPED(65534);
    TEV_IN_PRIVATE_WORLD({
        RedisServer squatter(RedisServer::Endpoints{true, "/tmp/redis.sock", 6379, 65534});
        ASSERT_TRUE(squatter.start());
        const long long before = squatter.infoValue("stats", "total_commands_processed");
        ConnectsWhenTheServerComes();
        /* The INFO that read `before` is counted by this one. */
        EXPECT_EQ(squatter.infoValue("stats", "total_commands_processed"), before + 1) << "it was sent nothing";
    });
}

TEST_F(ServiceBinary, BadOptionsAreReportedAndTheServiceStartsAnyway)
{
    TEV_IN_PRIVATE_WORLD({
        RedisServer redis(RedisServer::ServiceEndpoint());
        ASSERT_TRUE(redis.start());
        std::string errors = RunAndTerminate({"-x", "--dryrun=yes", "-v"});
        EXPECT_NE(errors.find("invalid option -- 'x'"), std::string::npos) << errors;
        EXPECT_NE(errors.find("'--dryrun' doesn't allow an argument"), std::string::npos) << errors;
    });
}

TEST_F(ServiceBinary, SIGHUPDoesNotEndTheService)
{
    TEV_IN_PRIVATE_WORLD({
        ServiceProcess service;
        ASSERT_TRUE(service.start({"-v"}));
        ASSERT_TRUE(service.waitForError("Entered UIProcess()", 10)) << service.standardError();
        service.signal(SIGHUP);
        EXPECT_EQ(service.waitForExit(1.5), -1) << service.standardError();
        service.signal(SIGTERM);
        int status = service.waitForExit(10);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    });
}

TEST_F(ServiceBinary, HelpShowsTheTextAndEndsAtOnceWithoutTouchingThePanel)
{
    TEV_IN_PRIVATE_WORLD({
        RedisServer redis(RedisServer::ServiceEndpoint());
        ASSERT_TRUE(redis.start());
        ServiceProcess service;
        ASSERT_TRUE(service.start({"-vvv", "-h", "-n"}));
        int status = service.waitForExit(10);
        std::string output = service.standardOutput() + service.standardError();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n" << output;
        EXPECT_NE(output.find("Tev2UI..."), std::string::npos) << output;
        /* Neither the run loop nor the exit handler (which darkens the LED bar) ran. */
        EXPECT_EQ(output.find("Entered UIProcess()"), std::string::npos) << output;
        EXPECT_EQ(output.find("Entered UIAtExitCallBack()"), std::string::npos) << output;
    });
}

} // namespace

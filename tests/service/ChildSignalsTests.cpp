// SPDX-License-Identifier: MIT
/*
 * What the service's children inherit.  The service ignores SIGPIPE (its
 * Redis connection must see a closed socket as an error) and keeps HUP,
 * CHLD and TERM blocked outside its signal window.  Every helper it starts
 * must find SIGPIPE at its default action, as a program expects (a shell
 * script writing into a closed pipe ends), and the blocked mask as the
 * service leaves it.  The executable on a fast clock starts each kind of
 * child for real; the stand-in reports what it found.
 */
#include "ServiceProcess.h"
#include "ServiceSandbox.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char *kSignalLog = "/tmp/standin-signals.log";

/* One stand-in start as its signal log line tells it. */
struct ChildSignals {
    std::string pipe;    /* SIGPIPE's action: default, ignored or caught */
    std::string blocked; /* which of HUP, INT, PIPE, CHLD, TERM were blocked */
    std::vector<std::string> argv;
};

std::vector<ChildSignals> ReadSignalLog()
{
    std::vector<ChildSignals> starts;
    std::istringstream log(ReadWholeFile(kSignalLog));
    for (std::string line; std::getline(log, line);) {
        std::istringstream fields(line);
        std::string field;
        ChildSignals start;
        std::getline(fields, field, '|'); /* pid */
        std::getline(fields, field, '|');
        start.pipe = field.substr(field.find('=') + 1);
        std::getline(fields, field, '|');
        start.blocked = field.substr(field.find('=') + 1);
        while (std::getline(fields, field, '|'))
            start.argv.push_back(field);
        starts.push_back(start);
    }
    return starts;
}

/* The kind of child a start was, by its first option. */
std::string KindOf(const ChildSignals &start)
{
    if (start.argv.size() < 2)
        return "?";
    const std::string &option = start.argv[1];
    if (option == "--erase-data" || option == "--reset-to-factory-defaults")
        return "button helper";
    if (option == "--update-network" || option == "--recover-ip")
        return "recovery helper";
    if (option == "--backup-data")
        return "transfer tool";
    if (option == "--lazy-reconfigure-vpn")
        return "helper through the shell";
    return option;
}

TEST(ServiceChildren, EveryKindStartsWithSigpipeAtItsDefaultAndTheServicesMask)
{
    if (access(ServiceBinaryPath().c_str(), X_OK) != 0)
        GTEST_SKIP() << ServiceBinaryPath() << " is not built";
    TEV_IN_SERVICE_SANDBOX({
        const RedisServer &redis = ServiceSandboxRedis();
        redis.command({"HSET", "sdCard.state", "sdCardPresent", "FALSE", "sdCardWritable", "FALSE"});
        redis.command({"HSET", "network.config", "ipRecoveryEnabled", "TRUE", "ipRecoveryInterval", "1"});
        redis.command({"HSET", "network.state", "reachability", "local"});
        setenv("STANDIN_SIGNAL_LOG", kSignalLog, 1);

        /* A hundred times real time: an IP check every 0.6 s, the lazy VPN
         * reconfiguration after about 3 s. */
        ServiceProcess service;
        ASSERT_TRUE(service.start({"-v"}, {{"TEV2UI_CLOCK_RATE", "100"}}));
        ASSERT_TRUE(service.waitForError("phase unknown", 10)) << service.standardError();
        redis.command({"HSET", "sdCard.state", "sdCardPresent", "TRUE", "sdCardWritable", "TRUE"});
        PanelSimulatorSetButtonPressed(true);
        ASSERT_TRUE(WaitFor([&] { return service.count("button is down") >= 6; }, 10)) << service.standardError();
        PanelSimulatorSetButtonPressed(false);

        const std::vector<std::string> kinds = {"button helper", "recovery helper", "transfer tool",
                                                "helper through the shell"};
        std::map<std::string, std::vector<ChildSignals>> byKind;
        ASSERT_TRUE(WaitFor(
            [&] {
                byKind.clear();
                for (const ChildSignals &start : ReadSignalLog())
                    byKind[KindOf(start)].push_back(start);
                for (const std::string &kind : kinds)
                    if (byKind[kind].empty())
                        return false;
                return true;
            },
            30))
            << ReadWholeFile(kSignalLog) << ServiceProcess::tail(service.standardError());

        for (const auto &[kind, starts] : byKind) {
            for (const ChildSignals &start : starts) {
                EXPECT_EQ(start.pipe, "default") << kind;
                /* The shell starts with the service's mask but runs its
                 * commands with a mask of its own. */
                if (kind != "helper through the shell") {
                    EXPECT_EQ(start.blocked, "HUP,CHLD,TERM") << kind;
                }
            }
        }
        service.terminateInOrder(10);
    });
}

} // namespace

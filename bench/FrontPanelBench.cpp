// SPDX-License-Identifier: MIT
/*
 * FrontPanelBench.cpp - what publishing the front panel ("frontPanel.info")
 * costs the 1 s tick: the commands it sends and its time, against a
 * private redis-server, through the simulated board on a virtual clock.
 *
 *   publish_steady   the panel shows the same thing: expected 0 commands
 *   publish_change   the button changes at every call: expected 1 (HSET)
 *   one_second_tick  the whole 1 s tick of a quiet device (its reads and
 *                    the publication), for scale
 * and each of them once more with 1000 and 2000 calls ("…_counted"),
 * which bench/front-panel.sh runs under callgrind for their instructions.
 *
 * "commands" counts every command the server ran (INFO commandstats),
 * "publish_commands" only HSET and DEL, the publication's own.
 */
#include "ButtonPrivate.h"
#include "ConfigurationPrivate.h"
#include "DatabasePrivate.h"
#include "PanelSimulator.h"
#include "RedisServer.h"
#include "Tev2UI.h"

#include <ObelCoreFoundation/OBHolder.hpp>
#include <ObelCoreFoundation/OBTest.h>
#include <TevLibrary/TevLibrary.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

namespace {

/* The runs that bench/front-panel.sh counts instructions of: 1000 and
 * 2000 calls, each after the one 1 s tick that makes the first
 * publication, which the difference of the two cancels. */
constexpr benchmark::IterationCount kCountedCalls = 1000;

std::unique_ptr<RedisServer> gServer;

/* Commands the server has run, INFO itself aside; or only those named. */
long long CommandsRun(const char *only = nullptr)
{
    std::istringstream info(gServer->command({"INFO", "commandstats"}));
    long long total = 0;
    for (std::string line; std::getline(info, line);) {
        long long calls = 0;
        char name[64];
        if (std::sscanf(line.c_str(), "cmdstat_%63[^:]:calls=%lld", name, &calls) != 2 || std::string(name) == "info")
            continue;
        if (only == nullptr || std::string(only).find(std::string(" ") + name + " ") != std::string::npos)
            total += calls;
    }
    return total;
}

long long PublishCommands()
{
    return CommandsRun(" hset del ");
}

/* A quiet device, as bench/steady-state.sh seeds it. */
bool StartWorld()
{
    gServer = std::make_unique<RedisServer>();
    if (!gServer->start())
        return false;
    TevInitialize();
    OBHolder<OBStringRef> path(
        OBStringCreateWithCString(nullptr, gServer->socketPath().c_str(), kOBStringEncodingUTF8));
    OBHolder<TevRedisConnectionRef> connection(TevRedisConnectionCreateConnectedToUnixSocket(nullptr, path.get()));
    if (!connection)
        return false;
    __DatabaseSetRedisConnection(connection.get());
    gServer->command({"HSET", "logger.state", "usage", "42", "lastPacketAccess", "700000000.0"});
    gServer->command({"HSET", "network.config", "ipRecoveryInterval", "15.0", "ipRecoveryEnabled", "FALSE"});
    gServer->command({"HSET", "network.state", "reachability", "global"});
    gServer->command({"HSET", "vpn.config", "enabled", "FALSE"});

    ServiceResetState();
    __configuration.__configurationLogLevel = -10; /* nothing logged */
    __configuration.__dryrun = true;
    __configuration.__configurationDatabase = DatabaseCreate(nullptr);
    OBTestClockInstall(787654321.25);
    PanelSimulatorReset();
    return true;
}

void StopWorld()
{
    OBTestClockUninstall();
    ConfigurationFinalize();
    __DatabaseSetRedisConnection(nullptr);
    gServer.reset();
}

/* The ticks of one second: one 20 ms step (the button sample), then the 1 s tick. */
void OneSecond()
{
    OBTestClockAdvance(1.0);
    __UITimerCallBack(nullptr, nullptr);
    __UITimer1sCallBack(nullptr, nullptr);
}

/* Times `call` after the first publication, and counts the commands the
 * calls sent, per call. */
template <typename Call>
void MeasureCalls(benchmark::State &state, Call call)
{
    OneSecond();
    const long long commands = CommandsRun(), publishCommands = PublishCommands();
    for (auto _ : state)
        call();
    const double iterations = double(state.iterations());
    state.counters["commands"] = double(CommandsRun() - commands) / iterations;
    state.counters["publish_commands"] = double(PublishCommands() - publishCommands) / iterations;
}

/* Each once for its time, and with 1000 and 2000 calls for callgrind. */
#define FRONT_PANEL_BENCHMARK(function, name)                              \
    BENCHMARK(function)->Name(name);                                       \
    BENCHMARK(function)->Name(name "_counted")->Iterations(kCountedCalls); \
    BENCHMARK(function)->Name(name "_counted")->Iterations(2 * kCountedCalls)

void BM_PublishSteady(benchmark::State &state)
{
    MeasureCalls(state, FrontPanelPublish);
}
FRONT_PANEL_BENCHMARK(BM_PublishSteady, "publish_steady");

/* The button counted as held and released by turns. */
void BM_PublishChange(benchmark::State &state)
{
    MeasureCalls(state, [] {
        __button.logger_button_timer = __button.logger_button_timer == 0 ? 1 : 0;
        FrontPanelPublish();
    });
    __button.logger_button_timer = 0;
}
FRONT_PANEL_BENCHMARK(BM_PublishChange, "publish_change");

void BM_OneSecondTick(benchmark::State &state)
{
    MeasureCalls(state, OneSecond);
}
FRONT_PANEL_BENCHMARK(BM_OneSecondTick, "one_second_tick");

} // namespace

int main(int argc, char **argv)
{
    OBInitialize();
    if (!StartWorld()) {
        std::fprintf(stderr, "front_panel_bench: no redis-server\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    StopWorld();
    return 0;
}

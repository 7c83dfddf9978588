// SPDX-License-Identifier: MIT
/*
 * ConnectBench - what one attempt of the database module to connect costs
 * (_DatabaseConnectModule, the service's 1 s tick while it has no
 * connection): with nothing at any endpoint, with socket files that nobody
 * serves (as a crashed server leaves them), with the server at the first
 * endpoint, and with it only at the last (TCP).
 *
 * The endpoints are the device's fixed ones, so the program first enters a
 * private mount and network namespace of its own (root), with fresh /run
 * and /tmp and loopback up: the machine's Redis is never reached.
 */
#include "PrivateWorld.h"
#include "RedisServer.h"

#include <Common/Database.h>
#include <TevLibrary/TevLibrary.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

/* Attempts that find no server: each leaves the module without one. */
void AttemptsFindingNoServer(benchmark::State &state)
{
    for (auto _ : state) {
        bool connected = _DatabaseConnectModule();
        benchmark::DoNotOptimize(connected);
        if (connected) {
            state.SkipWithError("connected, though no server should answer");
            break;
        }
    }
}

void BM_AttemptWithNoServerAnywhere(benchmark::State &state)
{
    AttemptsFindingNoServer(state);
}
BENCHMARK(BM_AttemptWithNoServerAnywhere);

void BM_AttemptWithStaleSocketFiles(benchmark::State &state)
{
    if (!MakeStaleSocket("/run/redis/redis-server.sock") || !MakeStaleSocket("/tmp/redis.sock")) {
        state.SkipWithError("the socket files could not be made");
        return;
    }
    AttemptsFindingNoServer(state);
    unlink("/run/redis/redis-server.sock");
    unlink("/tmp/redis.sock");
}
BENCHMARK(BM_AttemptWithStaleSocketFiles);

/* Attempts that connect, each followed by a PING, as the tick's first
 * command, and the connection closed again.  The PING also lets the
 * server take each connection before the next: a loop of bare connects
 * fills its backlog, and a connect to a full one fails at once. */
void AttemptsConnecting(benchmark::State &state, const RedisServer::Endpoints &endpoints)
{
    RedisServer server(endpoints);
    if (!server.start()) {
        state.SkipWithError("no redis-server");
        return;
    }
    const OBTypeRef ping[] = {OBSTR("PING")};
    for (auto _ : state) {
        OBTypeRef reply =
            _DatabaseConnectModule() ? TevRedisConnectionSendCommand(DatabaseGetRedisConnection(), 1, ping) : nullptr;
        if (reply == nullptr) {
            state.SkipWithError("no connection");
            break;
        }
        OBRelease(reply);
        _DatabaseFinalizeModule();
    }
}

/* A bounded count of iterations: every closed TCP connection stays in
 * the kernel's table for a while, and the trust check reads that table. */
constexpr int kConnectingIterations = 300;

void BM_AttemptConnectingAtTheFirstEndpoint(benchmark::State &state)
{
    AttemptsConnecting(state, RedisServer::DebianSocketEndpoint());
}
BENCHMARK(BM_AttemptConnectingAtTheFirstEndpoint)->Iterations(kConnectingIterations);

void BM_AttemptConnectingOnlyOverTcp(benchmark::State &state)
{
    AttemptsConnecting(state, RedisServer::Endpoints{false, "", 6379});
}
BENCHMARK(BM_AttemptConnectingOnlyOverTcp)->Iterations(kConnectingIterations);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    std::string why;
    if (!EnterPrivateNamespaces(0, true, &why)) {
        std::fprintf(stderr, "ConnectBench: needs a private mount and network namespace (root): %s\n", why.c_str());
        return 1;
    }
    OBInitialize();
    TevInitialize();
    _DatabaseInitializeModule();
    if (DatabaseGetRedisConnection() != nullptr) {
        std::fprintf(stderr, "ConnectBench: a server answers in the private namespace\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    _DatabaseFinalizeModule();
    OBFinalize();
    return 0;
}

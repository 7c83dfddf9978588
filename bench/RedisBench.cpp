// SPDX-License-Identifier: MIT
/*
 * RedisBench.cpp - what the device library's Redis connection costs over
 * raw hiredis: the same HGET round trip, both ways, to one private
 * redis-server on a Unix socket; and what making a connection costs.
 *
 *   build/bench/redis_bench --benchmark_repetitions=6 --benchmark_enable_random_interleaving=true \
 *       --benchmark_report_aggregates_only=true
 *
 * Compare items_per_second (and CPU per round trip) of BM_TevConnectionHGET
 * with BM_HiredisHGET.
 */
#include <TevLibrary/TevLibrary.h>

#include "RedisServer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

RedisServer *gServer;

const std::string kValue(48, 'v');

void BM_HiredisHGET(benchmark::State &state)
{
    redisContext *context = gServer->connect();
    if (context == nullptr || context->err != 0) {
        state.SkipWithError("no connection");
        return;
    }
    const char *argv[] = {"HGET", "bench.key", "field"};
    const size_t lengths[] = {4, 9, 5};
    for (auto _ : state) {
        auto *reply = static_cast<redisReply *>(redisCommandArgv(context, 3, argv, lengths));
        if (reply == nullptr || reply->type != REDIS_REPLY_STRING) {
            state.SkipWithError("no reply");
            break;
        }
        benchmark::DoNotOptimize(reply->str);
        freeReplyObject(reply);
    }
    state.SetItemsProcessed(state.iterations());
    redisFree(context);
}

void BM_TevConnectionHGET(benchmark::State &state)
{
    OBStringRef path = OBStringCreateWithCString(nullptr, gServer->socketPath().c_str(), kOBStringEncodingUTF8);
    TevRedisConnectionRef connection = TevRedisConnectionCreateConnectedToUnixSocket(nullptr, path);
    OBRelease(path);
    if (connection == nullptr) {
        state.SkipWithError("no connection");
        return;
    }
    const OBTypeRef arguments[] = {OBSTR("HGET"), OBSTR("bench.key"), OBSTR("field")};
    for (auto _ : state) {
        OBTypeRef reply = TevRedisConnectionSendCommand(connection, 3, arguments);
        if (reply == nullptr || OBGetTypeID(reply) != OBDataGetTypeID()) {
            OBRelease(reply);
            state.SkipWithError("no reply");
            break;
        }
        benchmark::DoNotOptimize(OBDataGetBytePtr(static_cast<OBDataRef>(reply)));
        OBRelease(reply);
    }
    state.SetItemsProcessed(state.iterations());
    TevRedisConnectionInvalidate(connection);
    OBRelease(connection);
}

/* A connection made, one PING, closed: what a reconnection costs, the
 * checks of the socket file and of its server included.  The PING lets
 * the server take each connection before the next is made (a connect
 * that finds the server's backlog full fails at once). */
void BM_TevConnectionConnect(benchmark::State &state)
{
    OBStringRef path = OBStringCreateWithCString(nullptr, gServer->socketPath().c_str(), kOBStringEncodingUTF8);
    const OBTypeRef ping[] = {OBSTR("PING")};
    for (auto _ : state) {
        TevRedisConnectionRef connection = TevRedisConnectionCreateConnectedToUnixSocket(nullptr, path);
        OBTypeRef reply = TevRedisConnectionSendCommand(connection, 1, ping);
        if (reply == nullptr) {
            OBRelease(connection);
            state.SkipWithError("no connection");
            break;
        }
        OBRelease(reply);
        TevRedisConnectionInvalidate(connection);
        OBRelease(connection);
    }
    state.SetItemsProcessed(state.iterations());
    OBRelease(path);
}

/* Round trips per second of wall time; the CPU column is the client's own
 * cost per round trip, where the layer's overhead shows most plainly.  Run
 * with repetitions and random interleaving (see above), so a change in
 * machine load hits both alike. */
BENCHMARK(BM_HiredisHGET)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_TevConnectionHGET)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_TevConnectionConnect)->MinTime(1.0)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    OBInitialize();
    TevInitialize();
    RedisServer server;
    if (!server.start()) {
        std::fprintf(stderr, "redis_bench: redis-server would not start\n");
        return 1;
    }
    server.command({"HSET", "bench.key", "field", kValue});
    gServer = &server;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gServer = nullptr;
    OBFinalize();
    return 0;
}

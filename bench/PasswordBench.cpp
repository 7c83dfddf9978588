// SPDX-License-Identifier: MIT
/*
 * PasswordBench - checks per second of DatabaseCheckPassword for each
 * method, against records set on a private redis-server the bench starts.
 * A check is two or three HGETs plus the method's computation, so the
 * figures show what each method adds to the round trips.
 */
#include "DatabasePrivate.h"
#include "RedisServer.h"

#include <Common/User.h>

#include <ObelCoreFoundation/OBHolder.hpp>
#include <TevLibrary/TevLibrary.h>
#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

DatabaseRef gDatabase;

void CheckPassword(benchmark::State &state, OBStringRef key)
{
    OBStringRef password = OBSTR("correct horse");
    for (auto _ : state) {
        bool ok = DatabaseCheckPassword(gDatabase, key, OBSTR("password"), password);
        if (!ok)
            state.SkipWithError("check failed");
        benchmark::DoNotOptimize(ok);
    }
    state.counters["checks_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_CheckPlain(benchmark::State &state)
{
    CheckPassword(state, OBSTR("users.plain"));
}
void BM_CheckCrypt(benchmark::State &state)
{
    CheckPassword(state, OBSTR("users.crypt"));
}
void BM_CheckCryptMd5(benchmark::State &state)
{
    CheckPassword(state, OBSTR("users.md5"));
}
void BM_CheckSHA256(benchmark::State &state)
{
    CheckPassword(state, OBSTR("users.sha256"));
}

/* The login step: the same SHA-256 check with the count of failed checks
 * kept around it (read, counted, cleared on the match). */
void BM_UserCheckSHA256(benchmark::State &state)
{
    for (auto _ : state) {
        bool ok = UserCheckPassword(gDatabase, OBSTR("users.sha256"), OBSTR("correct horse"), nullptr);
        if (!ok)
            state.SkipWithError("check failed");
        benchmark::DoNotOptimize(ok);
    }
    state.counters["checks_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_CheckPlain);
BENCHMARK(BM_CheckCrypt);
BENCHMARK(BM_CheckCryptMd5);
BENCHMARK(BM_CheckSHA256);
BENCHMARK(BM_UserCheckSHA256);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    TevInitialize();
    RedisServer server;
    if (!server.start())
        return 1;
    OBHolder<OBStringRef> path(OBStringCreateWithCString(nullptr, server.socketPath().c_str(), kOBStringEncodingUTF8));
    OBHolder<TevRedisConnectionRef> connection(TevRedisConnectionCreateConnectedToUnixSocket(nullptr, path.get()));
    __DatabaseSetRedisConnection(connection.get());
    gDatabase = DatabaseCreate(nullptr);
    server.command({"HSET", "users.plain", "password.method", "kDatabasePasswordMethodPlain", "password.salt", "",
                    "password.crypt", "correct horse"});
    DatabaseSetPassword(gDatabase, OBSTR("users.crypt"), OBSTR("password"), OBSTR("correct horse"),
                        kDatabasePasswordMethodCrypt);
    DatabaseSetPassword(gDatabase, OBSTR("users.md5"), OBSTR("password"), OBSTR("correct horse"),
                        kDatabasePasswordMethodCryptMd5);
    DatabaseSetPassword(gDatabase, OBSTR("users.sha256"), OBSTR("password"), OBSTR("correct horse"),
                        kDatabasePasswordMethodSHA256);
    benchmark::RunSpecifiedBenchmarks();
    OBRelease(gDatabase);
    __DatabaseSetRedisConnection(nullptr);
    return 0;
}

// SPDX-License-Identifier: MIT
/*
 * DatabaseBench - the cost of the database client's typed reads next to a
 * bare hiredis "HGET" that does the same conversion by hand.
 *
 * Starts its own redis-server on a Unix socket in a temporary directory;
 * the client and the raw hiredis context both talk to it.  Each pair of
 * benchmarks reads the same field, so the difference is the client's own
 * work: access check, objects for arguments and reply, UTF-8 decoding.
 */
#include "DatabasePrivate.h"
#include "RedisServer.h"

#include <ObelCoreFoundation/OBHolder.hpp>
#include <TevLibrary/TevLibrary.h>
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// Times a boolean read and a string read, each once through gDatabase and once through gRaw, over
// two separate connections to one server. main starts the server, has SeedValues write the fields,
// and sets both globals before the benchmarks run, because the loops use them unchecked. The raw
// loops do the type check, the UTF-8 check and the conversion themselves, so that both halves of a
// pair do comparable work.
DatabaseRef gDatabase;
redisContext *gRaw;

constexpr const char *kKey = "bench.config";
constexpr const char *kFlagField = "enabled";

// Seeding and reading both build the field name here, so 16 gives "text16" on either side. An Arg
// whose length SeedValues does not write would time nil replies instead of text.
std::string TextField(int64_t length)
{
    return "text" + std::to_string(length);
}

/* ---- Hand conversions for the raw loop ---- */

redisReply *RawHGet(const char *field)
{
    // The caller owns the reply and must free it; it is null when the connection fails.
    const char *argv[] = {"HGET", kKey, field};
    const size_t lengths[] = {4, std::strlen(kKey), std::strlen(field)};
    return static_cast<redisReply *>(redisCommandArgv(gRaw, 3, argv, lengths));
}

bool IsValidUTF8(const unsigned char *bytes, size_t length)
{
    size_t at = 0;
    while (at < length) {
        unsigned char lead = bytes[at];
        // The lead byte's top bits give the number of continuation bytes, with 4 meaning no valid
        // lead. 0xC3 shifted by 5 is 0x6, so one byte follows; 0xAB matches no pattern and is
        // refused.
        size_t extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : 4;
        // Refuses a sequence cut off by the end: with one byte left and one more expected, 1 <= 1
        // fails before the loop below could read past the buffer.
        if (extra == 4 || length - at <= extra)
            return false;
        for (size_t i = 1; i <= extra; i++)
            if ((bytes[at + i] & 0xC0) != 0x80)
                return false;
        at += extra + 1;
    }
    return true;
}

/* ---- Benchmarks, in pairs ---- */

void BM_DatabaseGetBooleanValue(benchmark::State &state)
{
    OBStringRef field = OBSTR("enabled");
    for (auto _ : state)
        benchmark::DoNotOptimize(DatabaseGetBooleanValue(gDatabase, OBSTR("bench.config"), field));
}

void BM_RawHiredisBoolean(benchmark::State &state)
{
    for (auto _ : state) {
        redisReply *reply = RawHGet(kFlagField);
        // The order matters: the null and type tests guard the use of str, and the length test
        // makes the four-character comparison an exact match in either case.
        bool value = reply != nullptr && reply->type == REDIS_REPLY_STRING && reply->len == 4 &&
                     IsValidUTF8(reinterpret_cast<const unsigned char *>(reply->str), reply->len) &&
                     strncasecmp(reply->str, "TRUE", 4) == 0;
        if (reply != nullptr)
            freeReplyObject(reply);
        benchmark::DoNotOptimize(value);
    }
}

void BM_DatabaseCopyStringValue(benchmark::State &state)
{
    // Made outside the timed loop, so that creating the field name is not counted as part of the
    // read.
    OBHolder<OBStringRef> field(
        OBStringCreateWithCString(nullptr, TextField(state.range(0)).c_str(), kOBStringEncodingUTF8));
    for (auto _ : state) {
        OBStringRef text = DatabaseCopyStringValue(gDatabase, OBSTR("bench.config"), field.get());
        benchmark::DoNotOptimize(text);
        OBRelease(text);
    }
}

void BM_RawHiredisString(benchmark::State &state)
{
    std::string field = TextField(state.range(0));
    for (auto _ : state) {
        redisReply *reply = RawHGet(field.c_str());
        // Constructed anew in each round, so the copy out of the reply is timed, as the client's
        // new string object is in the other half.
        std::string text;
        if (reply != nullptr && reply->type == REDIS_REPLY_STRING &&
            IsValidUTF8(reinterpret_cast<const unsigned char *>(reply->str), reply->len))
            text.assign(reply->str, reply->len);
        if (reply != nullptr)
            freeReplyObject(reply);
        benchmark::DoNotOptimize(text.data());
    }
}

BENCHMARK(BM_DatabaseGetBooleanValue);
BENCHMARK(BM_RawHiredisBoolean);
// The arguments must be the lengths that SeedValues writes.
BENCHMARK(BM_DatabaseCopyStringValue)->Arg(16)->Arg(1024);
BENCHMARK(BM_RawHiredisString)->Arg(16)->Arg(1024);

bool SeedValues(const RedisServer &server)
{
    server.command({"HSET", kKey, kFlagField, "TRUE"});
    for (int64_t length : {16, 1024}) {
        std::string text;
        while (text.size() < size_t(length))
            text += "/usr/bin/Tëv"; /* some text beyond ASCII */
        text.resize(size_t(length));
        // A cut inside "ë" would leave a lone 0xC3, as at length 11; replacing it with 'x'
        // restores valid text of the same length. At 16 and 1024 the cuts fall after "/us" and
        // after "T", so nothing is replaced.
        while (!IsValidUTF8(reinterpret_cast<const unsigned char *>(text.data()), text.size()))
            text.back() = 'x';
        server.command({"HSET", kKey, TextField(length), text});
    }
    return server.command({"HGET", kKey, kFlagField}) == "TRUE";
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    OBInitialize();
    TevInitialize();

    RedisServer server;
    if (!server.start() || !SeedValues(server)) {
        std::fprintf(stderr, "DatabaseBench: no redis-server\n");
        return 1;
    }
    OBHolder<OBStringRef> path(OBStringCreateWithCString(nullptr, server.socketPath().c_str(), kOBStringEncodingUTF8));
    OBHolder<TevRedisConnectionRef> connection(TevRedisConnectionCreateConnectedToUnixSocket(nullptr, path.get()));
    gRaw = server.connect();
    // hiredis can return a context for a failed connect, with err set, so a non-null pointer alone
    // does not prove a connection.
    if (!connection || gRaw == nullptr || gRaw->err != 0) {
        std::fprintf(stderr, "DatabaseBench: cannot connect to %s\n", server.socketPath().c_str());
        return 1;
    }
    __DatabaseSetRedisConnection(connection.get());
    gDatabase = DatabaseCreate(nullptr);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    OBRelease(gDatabase);
    // Withdraws the connection from the database module before the holder drops its reference at
    // the end of main.
    __DatabaseSetRedisConnection(nullptr);
    redisFree(gRaw);
    return 0;
}

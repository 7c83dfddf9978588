// SPDX-License-Identifier: MIT
/*
 * ListingLeak - how long the server works on a guest's key listing, with
 * a pattern that guesses at a hidden session ID right or wrong.
 *
 * Starts its own redis-server with 1,000 session keys the guest may not
 * read and a few it may.  For each pattern it reports the server's own
 * time for the KEYS commands (INFO commandstats, microseconds per call)
 * and the caller's time per listing:
 *   - "sent as given": "KEYS <pattern>" as a restricted listing used to
 *     send it (the raw command, over hiredis);
 *   - "library": DatabaseCopyListOfKeys on a guest object, which asks
 *     the server for every key and matches the pattern itself.
 * A guess that is right makes the server's time differ only in the first.
 * Last, an unrestricted object's listing of every key, for scale.
 *
 *   ListingLeak [calls per case]      (default 2000)
 */
#include "DatabasePrivate.h"
#include "RedisServer.h"

#include <ObelCoreFoundation/OBHolder.hpp>
#include <TevLibrary/TevLibrary.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

constexpr int kHiddenSessions = 1000;

/* A tail the server tries at every byte after the guessed head, each
 * time through a whole set of ranges that never match: costly only when
 * some key has the head.  Within the library's bound, and far beyond. */
std::string CostlyTail(size_t ranges)
{
    std::string tail = "*[";
    for (size_t i = 0; i < ranges; i++)
        tail += "x-x";
    return tail + "]";
}

std::string RandomHex(std::mt19937_64 &random, int digits)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < digits; i++)
        text += kDigits[random() % 16];
    return text;
}

/* The usec of "cmdstat_keys" since the last CONFIG RESETSTAT. */
double KeysMicroseconds(const RedisServer &server)
{
    std::string info = server.command({"INFO", "commandstats"});
    size_t at = info.find("cmdstat_keys:");
    if (at == std::string::npos)
        return 0;
    at = info.find("usec=", at);
    return std::atof(info.c_str() + at + 5);
}

struct Timing {
    double serverPerCall, callerPerCall;
};

template <typename Call>
Timing Measure(const RedisServer &server, int calls, Call &&call)
{
    server.command({"CONFIG", "RESETSTAT"});
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; i++)
        call();
    std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
    return {KeysMicroseconds(server) / calls, elapsed.count() / calls};
}

} // namespace

int main(int argc, char **argv)
{
    int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
    OBInitialize();
    TevInitialize();
    RedisServer server;
    if (!server.start()) {
        std::fprintf(stderr, "ListingLeak: no redis-server\n");
        return 1;
    }
    std::mt19937_64 random(42);
    std::string target;
    for (int i = 0; i < kHiddenSessions; i++) {
        std::string id = RandomHex(random, 32);
        server.command({"HSET", "session." + id, "authUserId", "users.admin"});
        if (i == 0)
            target = id;
    }
    for (const char *key : {"network.config", "vpn.config", "device.info", "session.mine"})
        server.command({"SET", key, "x"});

    OBHolder<OBStringRef> path(OBStringCreateWithCString(nullptr, server.socketPath().c_str(), kOBStringEncodingUTF8));
    OBHolder<TevRedisConnectionRef> connection(TevRedisConnectionCreateConnectedToUnixSocket(nullptr, path.get()));
    redisContext *raw = server.connect();
    if (!connection || raw == nullptr || raw->err != 0) {
        std::fprintf(stderr, "ListingLeak: cannot connect to %s\n", server.socketPath().c_str());
        return 1;
    }
    __DatabaseSetRedisConnection(connection.get());
    DatabaseRef guest = DatabaseCreate(nullptr);
    __Database *fields = __DatabaseMutable(guest);
    fields->securityLevel = 0;
    fields->sessionKey = OBSTR("session.mine");

    std::string wrong = target.substr(0, 6);
    wrong[5] = wrong[5] == '0' ? '1' : '0';
    const std::string right = target.substr(0, 6);
    const std::pair<const char *, std::string> patterns[] = {
        {"wrong, 256 B", "session." + wrong + CostlyTail(78)},
        {"right, 256 B", "session." + right + CostlyTail(78)},
        {"wrong, 30 kB", "session." + wrong + CostlyTail(10000)},
        {"right, 30 kB", "session." + right + CostlyTail(10000)},
        {"*.config", "*.config"},
    };
    std::printf("%d hidden session keys, %d calls per case; microseconds per call\n", kHiddenSessions, calls);
    std::printf("%-13s %-14s %10s %10s\n", "pattern", "listing", "server", "caller");
    for (const auto &[name, pattern] : patterns) {
        Timing given = Measure(server, calls, [&] {
            auto *reply = static_cast<redisReply *>(redisCommand(raw, "KEYS %b", pattern.data(), pattern.size()));
            if (reply)
                freeReplyObject(reply);
        });
        OBHolder<OBStringRef> text(OBStringCreateWithCString(nullptr, pattern.c_str(), kOBStringEncodingUTF8));
        bool refused = false;
        Timing library = Measure(server, calls, [&] {
            OBArrayRef keys = nullptr;
            if (DatabaseCopyListOfKeys(guest, text.get(), &keys))
                OBRelease(keys);
            else
                refused = true;
        });
        std::printf("%-13s %-14s %10.1f %10.1f\n", name, "sent as given", given.serverPerCall, given.callerPerCall);
        std::printf("%-13s %-14s %10.1f %10.1f%s\n", name, "library", library.serverPerCall, library.callerPerCall,
                    refused ? "  (refused, nothing sent)" : "");
    }

    /* What the whole listing costs an unrestricted object, for scale. */
    DatabaseRef root = DatabaseCreate(nullptr);
    Timing all = Measure(server, calls, [&] {
        OBArrayRef keys = nullptr;
        if (DatabaseCopyListOfKeys(root, OBSTR("*"), &keys))
            OBRelease(keys);
    });
    std::printf("%-13s %-14s %10.1f %10.1f\n", "*", "unrestricted", all.serverPerCall, all.callerPerCall);
    OBRelease(root);

    fields->sessionKey = nullptr;
    OBRelease(guest);
    __DatabaseSetRedisConnection(nullptr);
    redisFree(raw);
    return 0;
}

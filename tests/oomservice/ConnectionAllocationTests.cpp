// SPDX-License-Identifier: MIT
/*
 * The device library's Redis connection with one allocation refused at a
 * time, every request of a connect and of each kind of command in turn
 * (FailingAllocationSweep.h).  A connect gives a working connection or
 * none; a command gives its right reply or none, and the server holds
 * its effect whole or not at all.  Either way no object, block or socket
 * is left behind, and the same call with memory to spare succeeds.
 */
#include "AllocationTestSupport.h"

#include "PrivateWorld.h"
#include "RedisServer.h"
#include "../tevlibrary/ReplyTestSupport.h"

#include <Common/Database.h>
#include <TevLibrary/TevLibrary.h>

#include <ObelCoreFoundation/OBHolder.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
/* The elements of an array reply as bytes; nothing when it is not one. */
std::optional<std::vector<std::string>> ArrayBytes(OBTypeRef object)
{
    if (object == nullptr || OBGetTypeID(object) != OBArrayGetTypeID())
        return std::nullopt;
    std::vector<std::string> elements;
    auto array = static_cast<OBArrayRef>(object);
    for (OBIndex i = 0; i < OBArrayGetCount(array); i++) {
        std::optional<std::string> bytes = DataBytes(OBArrayGetValueAtIndex(array, i));
        if (!bytes)
            return std::nullopt;
        elements.push_back(*bytes);
    }
    return elements;
}

bool Pings(TevRedisConnectionRef connection)
{
    const OBTypeRef ping[] = {OBSTR("PING")};
    return Owned(TevRedisConnectionSendCommand(connection, 1, ping)) != nullptr;
}

/* Closes and releases the connection, as the database module does. */
void Close(TevRedisConnectionRef connection)
{
    TevRedisConnectionInvalidate(connection);
    OBRelease(connection);
}

TevRedisConnectionRef ConnectTo(const RedisServer &server)
{
    Owned path = MakeString(server.socketPath());
    return TevRedisConnectionCreateConnectedToUnixSocket(nullptr, static_cast<OBStringRef>(path.get()));
}

/* ---- Connecting ---- */

class ConnectionAllocation : public AllocationLeakCheck {
protected:
    static void SetUpTestSuite()
    {
        OBInitialize();
        TevInitialize();
    }
};

/* One connect swept: a connection that answers, or none; afterwards the
 * same connect gives one. */
void SweepConnect(const std::string &name, const std::function<TevRedisConnectionRef()> &connect,
                  const AllocationLeakCheck &leaks)
{
    SweepAllocationFailures(name, [&](AllocationFailurePoint &point) {
        const AllocationBaseline before = leaks.baseline();
        point.arm();
        TevRedisConnectionRef connection = connect();
        point.disarm();
        if (connection != nullptr) {
            EXPECT_TRUE(Pings(connection));
            Close(connection);
        } else {
            EXPECT_TRUE(point.injected()) << "no connection, though nothing was refused";
        }
        leaks.expectNothingLeftSince(before);

        TevRedisConnectionRef again = connect();
        ASSERT_NE(again, nullptr) << "no connection once memory is there again";
        EXPECT_TRUE(Pings(again));
        Close(again);
    });
}

TEST_F(ConnectionAllocation, ConnectOverAUnixSocketGivesAConnectionOrNone)
{
    RedisServer server;
    ASSERT_TRUE(server.start());
    SweepConnect("TevRedisConnectionCreateConnectedToUnixSocket", [&] { return ConnectTo(server); }, *this);
}

TEST_F(ConnectionAllocation, ConnectToAHostGivesAConnectionOrNone)
{
    TEV_IN_PRIVATE_WORLD({
        RedisServer server(RedisServer::Endpoints{false, "", 6379});
        ASSERT_TRUE(server.start());
        SweepConnect(
            "TevRedisConnectionCreateConnectedToHost",
            [] { return TevRedisConnectionCreateConnectedToHost(nullptr, OBSTR("127.0.0.1"), 6379); }, *this);
    });
}

/* The database module's later connect: a connection that answers, or
 * none, and no socket left behind; asked again with memory to spare it
 * connects. */
TEST_F(ConnectionAllocation, TheModuleConnectingLaterGivesAConnectionOrNone)
{
    TEV_IN_PRIVATE_WORLD({
        _DatabaseFinalizeModule();
        ASSERT_TRUE(_DatabaseInitializeModule());
        ASSERT_EQ(DatabaseGetRedisConnection(), nullptr);
        RedisServer server(RedisServer::DebianSocketEndpoint());
        ASSERT_TRUE(server.start());
        SweepAllocationFailures("_DatabaseConnectModule", [&](AllocationFailurePoint &point) {
            const AllocationBaseline before = baseline();
            point.arm();
            const bool connected = _DatabaseConnectModule();
            point.disarm();
            EXPECT_EQ(connected, DatabaseGetRedisConnection() != nullptr);
            if (connected)
                EXPECT_TRUE(Pings(DatabaseGetRedisConnection()));
            else
                EXPECT_TRUE(point.injected()) << "no connection, though nothing was refused";
            _DatabaseFinalizeModule();
            expectNothingLeftSince(before);

            ASSERT_TRUE(_DatabaseConnectModule()) << "no connection once memory is there again";
            EXPECT_TRUE(Pings(DatabaseGetRedisConnection()));
            _DatabaseFinalizeModule();
        });
    });
}

/* ---- Commands ---- */

/* One command: how the server is prepared, the arguments (made before
 * the sweep arms anything), what a reply must be, and what the server
 * may hold afterwards: its state before the command or after it, whole. */
struct CommandCase {
    const char *name;
    std::function<void(const RedisServer &)> prepare;
    std::function<std::vector<Owned>()> arguments;
    std::function<void(OBTypeRef reply)> checkReply;
    std::function<void(const RedisServer &, bool replied)> checkServer;
};

void PrintTo(const CommandCase &c, std::ostream *out)
{
    *out << c.name;
}

std::vector<Owned> Words(std::initializer_list<std::string> words)
{
    std::vector<Owned> arguments;
    for (const std::string &word : words)
        arguments.push_back(MakeString(word));
    return arguments;
}

const std::string kLargeValue(40000, 'v'); /* more than the read buffer hiredis keeps */

// clang-format off
const CommandCase kCommands[] = {
    {"SetBytes",
     [](const RedisServer &server) { server.command({"SET", "key", "before"}); },
     [] { std::vector<Owned> a = Words({"SET", "key"}); a.push_back(MakeData("a\0b\r\n"s)); return a; },
     [](OBTypeRef reply) { EXPECT_NE(reply, nullptr); },
     [](const RedisServer &server, bool replied) {
         std::string value = server.command({"GET", "key"});
         if (replied)
             EXPECT_EQ(value, "a\0b\r\n"s);
         else
             EXPECT_TRUE(value == "before" || value == "a\0b\r\n"s) << "half-written: " << value;
     }},
    {"SetTextHoldingNul",
     [](const RedisServer &server) { server.command({"DEL", "key"}); },
     [] { return Words({"SET", "key", "x\0y"s}); },
     [](OBTypeRef reply) { EXPECT_NE(reply, nullptr); },
     [](const RedisServer &server, bool replied) {
         std::string value = server.command({"GET", "key"});
         if (replied)
             EXPECT_EQ(value, "x\0y"s);
         else
             EXPECT_TRUE(value == "(nil)" || value == "x\0y"s) << "half-written: " << value;
     }},
    {"GetLargeValue",
     [](const RedisServer &server) { server.command({"SET", "large", kLargeValue}); },
     [] { return Words({"GET", "large"}); },
     [](OBTypeRef reply) { EXPECT_EQ(DataBytes(reply), kLargeValue); },
     nullptr},
    {"HashFieldsAsArray",
     [](const RedisServer &server) { server.command({"HSET", "hash", "a", "1", "b", "2", "c", "3"}); },
     [] { return Words({"HGETALL", "hash"}); },
     [](OBTypeRef reply) { EXPECT_EQ(ArrayBytes(reply), (std::vector<std::string>{"a", "1", "b", "2", "c", "3"})); },
     nullptr},
    {"IncrementCountsAtMostOnce",
     [](const RedisServer &server) { server.command({"SET", "counter", "41"}); },
     [] { return Words({"INCR", "counter"}); },
     [](OBTypeRef reply) { EXPECT_EQ(NumberValue(reply), 42); },
     [](const RedisServer &server, bool replied) {
         std::string value = server.command({"GET", "counter"});
         if (replied)
             EXPECT_EQ(value, "42");
         else
             EXPECT_TRUE(value == "41" || value == "42") << value;
     }},
    /* More arguments than the stack room holds: a block of the default allocator. */
    {"DeleteManyKeys",
     [](const RedisServer &server) {
         for (int i = 0; i < 30; i++)
             server.command({"SET", "k" + std::to_string(i), "x"});
     },
     [] {
         std::vector<Owned> a = Words({"DEL"});
         for (int i = 0; i < 30; i++)
             a.push_back(MakeString("k" + std::to_string(i)));
         return a;
     },
     [](OBTypeRef reply) { EXPECT_EQ(NumberValue(reply), 30); },
     [](const RedisServer &server, bool replied) {
         std::string left = server.command({"EXISTS", "k0", "k29"});
         EXPECT_TRUE(left == "0" || (!replied && left == "2")) << "deleted in part: " << left;
     }},
};
// clang-format on

class CommandAllocation : public ConnectionAllocation, public ::testing::WithParamInterface<CommandCase> {};

INSTANTIATE_TEST_SUITE_P(Commands, CommandAllocation, ::testing::ValuesIn(kCommands),
                         [](const auto &info) { return std::string(info.param.name); });

/* Sends the command with the sweep's point armed, then again without:
 * the second reply is the right one on the same connection object. */
void SweepCommand(const std::string &name, const CommandCase &c, const RedisServer &server,
                  TevRedisConnectionRef connection, const AllocationLeakCheck &leaks,
                  const std::function<void()> &beforeEach = {})
{
    SweepAllocationFailures(name, [&](AllocationFailurePoint &point) {
        c.prepare(server);
        if (beforeEach)
            beforeEach();
        std::vector<Owned> owned = c.arguments();
        std::vector<OBTypeRef> arguments;
        for (const Owned &argument : owned)
            arguments.push_back(argument.get());
        const AllocationBaseline before = leaks.baseline();

        point.arm();
        OBTypeRef reply = TevRedisConnectionSendCommand(connection, int32_t(arguments.size()), arguments.data());
        point.disarm();
        if (reply != nullptr)
            c.checkReply(reply);
        else
            EXPECT_TRUE(point.injected()) << "no reply, though nothing was refused";
        if (c.checkServer)
            c.checkServer(server, reply != nullptr);
        OBRelease(reply);
        leaks.expectNothingLeftSince(before, true);

        c.prepare(server);
        Owned again(TevRedisConnectionSendCommand(connection, int32_t(arguments.size()), arguments.data()));
        ASSERT_NE(again, nullptr) << "no reply once memory is there again";
        c.checkReply(again.get());
        if (c.checkServer)
            c.checkServer(server, true);
        again.reset();
        leaks.expectNothingLeftSince(before);
    });
}

TEST_P(CommandAllocation, GivesTheRightReplyOrNoneAndTheConnectionServesTheNextCommand)
{
    RedisServer server;
    ASSERT_TRUE(server.start());
    TevRedisConnectionRef connection = ConnectTo(server);
    ASSERT_NE(connection, nullptr);
    SweepCommand(std::string("TevRedisConnectionSendCommand ") + GetParam().name, GetParam(), server, connection,
                 *this);
    Close(connection);
}

/* The command that finds its connection closed by the server connects
 * again first: that connect is swept with the command. */
TEST_P(CommandAllocation, ConnectsAgainFirstWhenTheServerClosedTheConnection)
{
    RedisServer server;
    ASSERT_TRUE(server.start());
    TevRedisConnectionRef connection = ConnectTo(server);
    ASSERT_NE(connection, nullptr);
    auto closeIt = [&] {
        ASSERT_TRUE(Pings(connection)); /* connected, whatever the last point left */
        server.command({"CLIENT", "KILL", "TYPE", "normal"});
        /* Gone once the server counts only the connection that asks. */
        for (int i = 0; i < 200 && server.infoValue("clients", "connected_clients") > 1; i++)
            usleep(5000);
    };
    uint32_t reconnects = TevRedisConnectionGetReconnectCount(connection);
    SweepCommand(std::string("TevRedisConnectionSendCommand after a close ") + GetParam().name, GetParam(), server,
                 connection, *this, closeIt);
    EXPECT_GT(TevRedisConnectionGetReconnectCount(connection), reconnects);
    Close(connection);
}

} // namespace

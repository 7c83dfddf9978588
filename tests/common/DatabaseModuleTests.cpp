// SPDX-License-Identifier: MIT
/*
 * The Database module core: which endpoint the shared connection is made
 * to, life without a server, a connection made later when a server
 * comes, the one connection every object shares, the fresh object and
 * finalisation.  The module connects to the fixed endpoints
 * "/run/redis/redis-server.sock", "/tmp/redis.sock" and 127.0.0.1:6379, so
 * every test that initialises it runs in a private world with its own
 * /run, /tmp and loopback.
 */
#include <Common/Database.h>
#include <ObelCoreFoundation/OBTest.h>
#include <TevLibrary/TevLibrary.h>

#include "PrivateWorld.h"
#include "RedisServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The paths and the port must stay equal to the ones the module looks at. A server started
// elsewhere would not be found, and each test that expects a connection would fail.
const RedisServer::Endpoints kDebianEndpoint{true, "/run/redis/redis-server.sock", 0};
const RedisServer::Endpoints kSocketEndpoint{true, "/tmp/redis.sock", 0};
const RedisServer::Endpoints kTcpEndpoint{false, "", 6379};

// Reading the counter costs a connection of its own, which the server adds to the figure. Two
// readings in a row therefore differ by 1 when nobody else connects, and by 2 when the module
// connected in between. The expectations below are built on this.
long long ConnectionsReceived(const RedisServer &server)
{
    return server.infoValue("stats", "total_connections_received");
}

// The fixture initialises the libraries but makes no connection. Each test decides which servers
// exist before it initialises the module, and the tests that only create objects run without a
// private world.
class DatabaseModuleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The derived fixtures inherit this function, so it runs again for every suite built on
        // them in the same process.
        OBInitialize();
        TevInitialize();
    }
};

/* Runs in the child of a private world: a module that has not connected yet. */
void StartUninitialized()
{
    // Finalising first drops a connection the child may have inherited from its parent. A failed
    // assertion here returns from this helper only; the calling test goes on.
    _DatabaseFinalizeModule();
    ASSERT_EQ(DatabaseGetRedisConnection(), nullptr);
}

// Servers listen on both the socket and the TCP port, so a module that merely tried TCP first, or
// as well, would show up in the TCP server's connection count.
TEST_F(DatabaseModuleTest, WithTheUnixSocketPresentNoTcpConnectionIsAttempted)
{
    // PINGs are compared with a baseline taken once the servers are up, while BGSAVE is compared
    // with plain 1 because only DatabaseSave() causes one here. If the first reading of the TCP
    // count is 5, the second must be 6: a seventh connection would be the module's.
    TEV_IN_PRIVATE_WORLD({
        StartUninitialized();
        RedisServer socketServer(kSocketEndpoint), tcpServer(kTcpEndpoint);
        ASSERT_TRUE(socketServer.start());
        ASSERT_TRUE(tcpServer.start());
        long long pings = socketServer.commandCalls("ping");
        long long tcpPings = tcpServer.commandCalls("ping");
        long long tcpConnections = ConnectionsReceived(tcpServer);

        EXPECT_TRUE(_DatabaseInitializeModule());
        ASSERT_NE(DatabaseGetRedisConnection(), nullptr);
        DatabaseRef database = DatabaseCreate(nullptr);
        DatabasePing(database);
        EXPECT_TRUE(DatabaseSave(database));

        EXPECT_EQ(socketServer.commandCalls("ping"), pings + 1);
        EXPECT_EQ(socketServer.commandCalls("bgsave"), 1);
        /* The one new TCP connection is this query's own. */
        EXPECT_EQ(ConnectionsReceived(tcpServer), tcpConnections + 1);
        EXPECT_EQ(tcpServer.commandCalls("ping"), tcpPings);
        OBRelease(database);
        _DatabaseFinalizeModule();
    });
}

// The parameter says whether a socket file that nobody serves lies at /tmp/redis.sock. Both cases
// must end at the TCP server, so the mere presence of the file must not settle the choice.
class DatabaseModuleWithoutSocket : public DatabaseModuleTest, public ::testing::WithParamInterface<bool> {};

// The lambda turns the parameter into the last part of the test's name, false into NoSocketFile
// and true into StaleSocketFile.
INSTANTIATE_TEST_SUITE_P(SocketFile, DatabaseModuleWithoutSocket, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "StaleSocketFile" : "NoSocketFile"; });

// Here the TCP count must rise by 2, unlike in the test with a live socket: one connection for the
// module and one for the second reading. The PING and the BGSAVE must both arrive on that server.
TEST_P(DatabaseModuleWithoutSocket, TheConnectionIsMadeOverTcp)
{
    bool staleSocket = GetParam();
    TEV_IN_PRIVATE_WORLD({
        StartUninitialized();
        if (staleSocket) {
            // The file has to exist before the module is initialised, because that call is the one
            // that looks for an endpoint.
            ASSERT_TRUE(MakeStaleSocket("/tmp/redis.sock"));
        }
        RedisServer tcpServer(kTcpEndpoint);
        ASSERT_TRUE(tcpServer.start());
        long long pings = tcpServer.commandCalls("ping");
        long long tcpConnections = ConnectionsReceived(tcpServer);

        EXPECT_TRUE(_DatabaseInitializeModule());
        ASSERT_NE(DatabaseGetRedisConnection(), nullptr);
        DatabaseRef database = DatabaseCreate(nullptr);
        DatabasePing(database);
        EXPECT_TRUE(DatabaseSave(database));

        EXPECT_EQ(ConnectionsReceived(tcpServer), tcpConnections + 2); /* the module's and this query's */
        EXPECT_EQ(tcpServer.commandCalls("ping"), pings + 1);
        EXPECT_EQ(tcpServer.commandCalls("bgsave"), 1);
        OBRelease(database);
        _DatabaseFinalizeModule();
    });
}

// Finding no server is not a failure of initialisation: the call still returns true, objects can
// be created, a ping simply returns and a save reports false. A caller that needs to know whether
// a connection exists has to ask for the connection itself.
TEST_F(DatabaseModuleTest, WithoutAnyServerTheModuleWorksWithoutAConnection)
{
    // The test allocator is made the default before the module is initialised, so it counts what
    // is allocated from the default during the whole run. Both objects are released and the module
    // is finalised before the count is read, otherwise live memory would look like a leak. The
    // second finalise call checks that it may be repeated.
    TEV_IN_PRIVATE_WORLD({
        StartUninitialized();
        OBAllocatorRef previous = OBAllocatorGetDefault();
        OBRetain(previous);
        OBAllocatorRef testAllocator = OBTestCreateTestAllocator(kOBAllocatorSystemDefault);
        OBAllocatorSetDefault(testAllocator);

        EXPECT_TRUE(_DatabaseInitializeModule());
        EXPECT_EQ(DatabaseGetRedisConnection(), nullptr);
        DatabaseRef database = DatabaseCreate(nullptr);
        ASSERT_NE(database, nullptr);
        DatabasePing(database);
        EXPECT_FALSE(DatabaseSave(database));
        EXPECT_EQ(DatabaseGetSecurityLevel(database), kDatabaseSecurityLevelUnrestricted);
        OBRelease(database);

        /* No later attempt by itself: a server that comes up afterwards is
         * not used until the program asks (_DatabaseConnectModule). */
        RedisServer late(kSocketEndpoint);
        ASSERT_TRUE(late.start());
        database = DatabaseCreate(nullptr);
        EXPECT_FALSE(DatabaseSave(database));
        EXPECT_EQ(DatabaseGetRedisConnection(), nullptr);
        EXPECT_EQ(late.commandCalls("bgsave"), 0);
        OBRelease(database);

        _DatabaseFinalizeModule();
        _DatabaseFinalizeModule();
        OBAllocatorSetDefault(previous);
        OBRelease(previous);
        EXPECT_EQ(OBTestAllocatorGetOpenAllocationCount(testAllocator), 0);
        OBRelease(testAllocator);
    });
}

/* Servers at several of the endpoints: the first in order is taken, and
 * the others are not even connected to.  A socket file that nobody serves
 * at an endpoint before them (as a crashed server leaves it) is passed
 * over. */
struct EndpointOrderCase {
    // The name serves twice, as the suffix of the test's name and as the text printed for the
    // parameter when a test fails.
    const char *name;
    std::vector<RedisServer::Endpoints> servers; /* the first is the one to be taken */
    // The expected result of _DatabaseGetEndpointName(): the path for a socket, address and port
    // joined by a colon for TCP. It has to describe the first entry of servers.
    const char *endpointName;
    // Null, as in all rows but the last, means that no stale file is made. The path must not be
    // one where a server of the same row listens.
    const char *staleSocket = nullptr;
};

// GoogleTest prints parameters through this operator; without it a failing case would be shown as
// raw bytes.
std::ostream &operator<<(std::ostream &out, const EndpointOrderCase &c)
{
    return out << c.name;
}

// Each list follows the module's own order: the Debian socket, the socket in /tmp, then TCP. In
// the last row the Debian path holds only a stale file, so the server in /tmp comes first in the
// list and is the one to be taken.
const EndpointOrderCase kEndpointOrderCases[] = {
    {"DebianSocketBeforeTmpSocket", {kDebianEndpoint, kSocketEndpoint}, "/run/redis/redis-server.sock"},
    {"DebianSocketBeforeTcp", {kDebianEndpoint, kTcpEndpoint}, "/run/redis/redis-server.sock"},
    {"DebianSocketBeforeBoth", {kDebianEndpoint, kSocketEndpoint, kTcpEndpoint}, "/run/redis/redis-server.sock"},
    {"TmpSocketBeforeTcp", {kSocketEndpoint, kTcpEndpoint}, "/tmp/redis.sock"},
    {"TcpAlone", {kTcpEndpoint}, "127.0.0.1:6379"},
    {"StaleDebianSocketBeforeTmpSocket", {kSocketEndpoint, kTcpEndpoint}, "/tmp/redis.sock",
     "/run/redis/redis-server.sock"},
};

// Every case runs through two tests, one connecting at initialisation and one afterwards, so a new
// row covers both ways.
class DatabaseModuleEndpointOrder : public DatabaseModuleTest,
                                    public ::testing::WithParamInterface<EndpointOrderCase> {};

// GoogleTest accepts only unique names made of letters, digits and underscores here, which binds
// the name column of the table.
INSTANTIATE_TEST_SUITE_P(Servers, DatabaseModuleEndpointOrder, ::testing::ValuesIn(kEndpointOrderCases),
                         [](const auto &info) { return std::string(info.param.name); });

/* Each server's count of connections and of PINGs. */
std::vector<std::pair<long long, long long>> Traffic(const std::vector<std::unique_ptr<RedisServer>> &servers)
{
    // The result is indexed like the servers, so readings taken before and after can be compared
    // entry by entry.
    std::vector<std::pair<long long, long long>> traffic;
    // The connection count is read first and the PING count second, each over a connection of its
    // own. A reading thus includes the first query but not the second, which the next call's
    // figure will contain.
    for (const auto &server : servers)
        traffic.emplace_back(ConnectionsReceived(*server), server->commandCalls("ping"));
    return traffic;
}

/* Checks that only the first server got the module's connection and its PING. */
void ExpectOnlyTheFirstServed(const std::vector<std::unique_ptr<RedisServer>> &servers,
                              const std::vector<std::pair<long long, long long>> &before)
{
    // This second reading must come after the module has connected and pinged, with no other query
    // to the servers since the first reading, or the fixed allowance below no longer fits.
    const auto after = Traffic(servers);
    for (size_t i = 0; i < servers.size(); i++) {
        const long long ownQueries = 2; /* the two queries of Traffic() */
        // Say a reading gave 5 connections. The PING query of that call makes 6, the module's
        // connection 7 on the first server, and the next reading's own query 8, which is 5 + 2 +
        // 1. A server that was passed over must show 7.
        EXPECT_EQ(after[i].first, before[i].first + ownQueries + (i == 0 ? 1 : 0)) << "server " << i;
        EXPECT_EQ(after[i].second, before[i].second + (i == 0 ? 1 : 0)) << "server " << i;
    }
}

// AtStart has the servers running when the module is initialised. Later initialises it with none,
// and leaves the connecting to _DatabaseConnectModule().
enum class Connecting { AtStart, Later };

/* The servers of the case started, then the module connected at start or
 * later on: the first endpoint with a server is taken, and only it served. */
void ExpectTheFirstEndpointTaken(const EndpointOrderCase &c, Connecting when)
{
    StartUninitialized();
    // This has to happen before any server is started. Otherwise initialisation would already
    // connect, and the later call would have nothing left to do.
    if (when == Connecting::Later) {
        EXPECT_TRUE(_DatabaseInitializeModule());
        ASSERT_EQ(DatabaseGetRedisConnection(), nullptr);
    }
    // The stale file is put in place after the early initialisation and before the connecting
    // call, so in both modes it is the connecting call that must get past it.
    if (c.staleSocket != nullptr) {
        ASSERT_TRUE(MakeStaleSocket(c.staleSocket));
    }
    // The vector lives until the function returns, so the servers are still there while the module
    // is being finalised.
    std::vector<std::unique_ptr<RedisServer>> servers;
    for (const RedisServer::Endpoints &endpoints : c.servers) {
        servers.push_back(std::make_unique<RedisServer>(endpoints));
        ASSERT_TRUE(servers.back()->start());
    }
    // The baseline is taken when all servers are up, so whatever starting them cost in connections
    // or PINGs is already included.
    const auto before = Traffic(servers);

    // Both calls return true on success, but initialisation also returns true when it finds no
    // server. The check for a non-null connection on the next line is therefore needed to prove
    // that one was made.
    EXPECT_TRUE(when == Connecting::AtStart ? _DatabaseInitializeModule() : _DatabaseConnectModule());
    ASSERT_NE(DatabaseGetRedisConnection(), nullptr);
    EXPECT_STREQ(_DatabaseGetEndpointName(), c.endpointName);
    DatabaseRef database = DatabaseCreate(nullptr);
    DatabasePing(database);
    // The traffic is checked after the ping, so the first server must show one more connection and
    // one more PING, and the others neither.
    ExpectOnlyTheFirstServed(servers, before);
    OBRelease(database);
    _DatabaseFinalizeModule();
    // The endpoint name lives no longer than the connection: once the module is finalised it is
    // null again, as it is before connecting.
    EXPECT_EQ(_DatabaseGetEndpointName(), nullptr);
}

// Initialisation alone has to find the right endpoint here; _DatabaseConnectModule() is not
// called.
TEST_P(DatabaseModuleEndpointOrder, TheFirstEndpointWithAServerIsTakenAtStart)
{
    TEV_IN_PRIVATE_WORLD({ ExpectTheFirstEndpointTaken(GetParam(), Connecting::AtStart); });
}

/* The connection made later keeps the same order. */
TEST_P(DatabaseModuleEndpointOrder, TheFirstEndpointWithAServerIsTakenWhenConnectingLater)
{
    TEV_IN_PRIVATE_WORLD({ ExpectTheFirstEndpointTaken(GetParam(), Connecting::Later); });
}

/* A module that found no server at start connects when asked once one
 * has come, with the system's allocator whatever the default: the
 * connection outlives a default allocator that the program checks for
 * leaks and releases before the module is finalised. */
TEST_F(DatabaseModuleTest, WithoutAServerAtStartItConnectsWhenAskedOnceOneComes)
{
    // The first attempt, made without a server, must return false and leave both the connection
    // and the endpoint name null, and must not spoil the next one. The leak count is read while
    // the connection is still held, which is what shows that its memory is not from the test
    // allocator. Finalising comes after that allocator is released.
    TEV_IN_PRIVATE_WORLD({
        StartUninitialized();
        EXPECT_TRUE(_DatabaseInitializeModule());
        OBAllocatorRef previous = OBAllocatorGetDefault();
        OBRetain(previous);
        OBAllocatorRef testAllocator = OBTestCreateTestAllocator(kOBAllocatorSystemDefault);
        OBAllocatorSetDefault(testAllocator);

        EXPECT_FALSE(_DatabaseConnectModule());
        EXPECT_EQ(DatabaseGetRedisConnection(), nullptr);
        EXPECT_EQ(_DatabaseGetEndpointName(), nullptr);

        RedisServer late(kDebianEndpoint);
        ASSERT_TRUE(late.start());
        EXPECT_TRUE(_DatabaseConnectModule());
        TevRedisConnectionRef connection = DatabaseGetRedisConnection();
        ASSERT_NE(connection, nullptr);
        EXPECT_STREQ(_DatabaseGetEndpointName(), "/run/redis/redis-server.sock");
        DatabaseRef database = DatabaseCreate(nullptr);
        EXPECT_TRUE(DatabaseSave(database));
        EXPECT_EQ(late.commandCalls("bgsave"), 1);
        OBRelease(database);

        /* Held: asking again makes no second connection. */
        long long connections = ConnectionsReceived(late);
        EXPECT_TRUE(_DatabaseConnectModule());
        EXPECT_EQ(DatabaseGetRedisConnection(), connection);
        EXPECT_EQ(ConnectionsReceived(late), connections + 1); /* this query's own */

        OBAllocatorSetDefault(previous);
        OBRelease(previous);
        EXPECT_EQ(OBTestAllocatorGetOpenAllocationCount(testAllocator), 0) << "the connection is not the test's";
        OBRelease(testAllocator);
        _DatabaseFinalizeModule();
    });
}

/* A held connection whose server went away is the connection's own to
 * make again: asking the module replaces nothing, and the connection
 * serves the server once it is back. */
TEST_F(DatabaseModuleTest, AHeldConnectionWhoseServerWentAwayIsKept)
{
    // The new server sits at the Debian path, which comes earlier in the order, so a module that
    // searched again would move to it. After the restart the first save may still hit the dead
    // socket, so one of two has to succeed. The count is 1 because a restarted server counts from
    // zero and the second save is sent only when the first failed.
    TEV_IN_PRIVATE_WORLD({
        StartUninitialized();
        RedisServer server(kSocketEndpoint);
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(_DatabaseInitializeModule());
        TevRedisConnectionRef connection = DatabaseGetRedisConnection();
        ASSERT_NE(connection, nullptr);
        server.kill();
        RedisServer first(kDebianEndpoint);
        ASSERT_TRUE(first.start());
        long long connections = ConnectionsReceived(first);

        EXPECT_TRUE(_DatabaseConnectModule());
        EXPECT_EQ(DatabaseGetRedisConnection(), connection);
        EXPECT_STREQ(_DatabaseGetEndpointName(), "/tmp/redis.sock");
        EXPECT_EQ(ConnectionsReceived(first), connections + 1) << "only this query";
        ASSERT_TRUE(server.start());
        DatabaseRef database = DatabaseCreate(nullptr);
        EXPECT_TRUE(DatabaseSave(database) || DatabaseSave(database));
        EXPECT_EQ(server.commandCalls("bgsave"), 1);
        EXPECT_EQ(first.commandCalls("bgsave"), 0);
        OBRelease(database);
        _DatabaseFinalizeModule();
    });
}

/* The connection a program chose (another server, or none at all) is
 * never replaced by one at the device's endpoints, until the module is
 * initialised again. */
class DatabaseModuleProgramConnection : public DatabaseModuleTest, public ::testing::WithParamInterface<bool> {};

// False hands the module a null connection, true a connection to a server outside the module's
// endpoints.
INSTANTIATE_TEST_SUITE_P(Chosen, DatabaseModuleProgramConnection, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "AnotherServer" : "NoConnection"; });

// Setting a null connection counts as a choice too. That differs from a module that found no
// server at start, which does connect when asked later on.
TEST_P(DatabaseModuleProgramConnection, IsNotReplaced)
{
    const bool anotherServer = GetParam();
    // _DatabaseConnectModule() reports whether a connection is held, hence true for the other
    // server and false for none. The endpoint name is null in both cases, since the module did not
    // pick the connection. The test keeps its own reference to the chosen connection until the
    // module has let go of it, so the pointer comparison stays valid.
    TEV_IN_PRIVATE_WORLD({
        StartUninitialized();
        EXPECT_TRUE(_DatabaseInitializeModule());
        RedisServer other;
        ASSERT_TRUE(other.start());
        TevRedisConnectionRef chosen = nullptr;
        if (anotherServer) {
            // The path string is needed only while the connection is being made, and is released
            // straight after.
            OBStringRef path = OBStringCreateWithCString(nullptr, other.socketPath().c_str(), kOBStringEncodingUTF8);
            chosen = TevRedisConnectionCreateConnectedToUnixSocket(nullptr, path);
            OBRelease(path);
            ASSERT_NE(chosen, nullptr);
        }
        DatabaseSetRedisConnection(chosen);
        RedisServer device(kDebianEndpoint);
        ASSERT_TRUE(device.start());
        long long connections = ConnectionsReceived(device);

        EXPECT_EQ(_DatabaseConnectModule(), anotherServer);
        EXPECT_EQ(DatabaseGetRedisConnection(), chosen);
        EXPECT_EQ(_DatabaseGetEndpointName(), nullptr);
        EXPECT_EQ(ConnectionsReceived(device), connections + 1) << "only this query";

        /* Initialised again, the module connects to the device's server. */
        DatabaseSetRedisConnection(nullptr);
        OBRelease(chosen);
        EXPECT_TRUE(_DatabaseInitializeModule());
        EXPECT_STREQ(_DatabaseGetEndpointName(), "/run/redis/redis-server.sock");
        _DatabaseFinalizeModule();
    });
}

// Objects are handles on the module's connection and own none themselves.
TEST_F(DatabaseModuleTest, AllDatabaseObjectsSendOverTheOneSharedConnection)
{
    // The first object is released before the third is created, which shows that releasing an
    // object leaves the shared connection open. Three pings must arrive, yet the connection count
    // rises by 1 only, for the second reading itself.
    TEV_IN_PRIVATE_WORLD({
        StartUninitialized();
        RedisServer server(kSocketEndpoint);
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(_DatabaseInitializeModule());
        TevRedisConnectionRef connection = DatabaseGetRedisConnection();
        ASSERT_NE(connection, nullptr);
        long long pings = server.commandCalls("ping");
        long long connections = ConnectionsReceived(server);

        DatabaseRef first = DatabaseCreate(nullptr);
        DatabaseRef second = DatabaseCreate(nullptr);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        DatabasePing(first);
        DatabasePing(second);
        OBRelease(first);
        DatabaseRef third = DatabaseCreate(nullptr);
        DatabasePing(third);

        EXPECT_EQ(ConnectionsReceived(server), connections + 1); /* this query's own */
        EXPECT_EQ(server.commandCalls("ping"), pings + 3);
        EXPECT_EQ(DatabaseGetRedisConnection(), connection);
        OBRelease(second);
        OBRelease(third);
        _DatabaseFinalizeModule();
    });
}

TEST_F(DatabaseModuleTest, EveryObjectIsOfTheOneRegisteredType)
{
    // Zero would mean that no type was registered. Asking twice must give the same number, so the
    // registration happens once and not per call.
    OBTypeID typeID = DatabaseGetTypeID();
    EXPECT_NE(typeID, 0u);
    EXPECT_EQ(DatabaseGetTypeID(), typeID);
    DatabaseRef first = DatabaseCreate(nullptr);
    DatabaseRef second = DatabaseCreate(nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Two calls give two distinct objects; only the connection behind them is shared.
    EXPECT_NE(first, second);
    EXPECT_EQ(OBGetTypeID(first), typeID);
    EXPECT_EQ(OBGetTypeID(second), typeID);
    EXPECT_STREQ(_OBTypeGetClassName(typeID), "Database");
    OBRelease(first);
    OBRelease(second);
}

// Two test allocators tell apart an object made from the default and one made from an allocator
// passed in.
TEST_F(DatabaseModuleTest, AFreshObjectHasNoSessionAndUnrestrictedLevel)
{
    OBAllocatorRef previous = OBAllocatorGetDefault();
    // The previous default is retained so that it can be put back after another allocator has
    // taken its place.
    OBRetain(previous);
    OBAllocatorRef testAllocator = OBTestCreateTestAllocator(kOBAllocatorSystemDefault);
    OBAllocatorRef givenAllocator = OBTestCreateTestAllocator(kOBAllocatorSystemDefault);
    OBAllocatorSetDefault(testAllocator);

    DatabaseRef byDefault = DatabaseCreate(nullptr);
    DatabaseRef byGiven = DatabaseCreate(givenAllocator);
    for (DatabaseRef database : {byDefault, byGiven}) {
        ASSERT_NE(database, nullptr);
        EXPECT_EQ(DatabaseGetSessionKey(database), nullptr);
        // The number -1 is spelled out here, while the test without a server compares a fresh
        // object with kDatabaseSecurityLevelUnrestricted. The two together pin the constant's
        // value.
        EXPECT_EQ(DatabaseGetSecurityLevel(database), -1);
    }
    // A null allocator argument stands for whatever default is set at the moment of the call.
    EXPECT_EQ(OBGetAllocator(byDefault), testAllocator);
    EXPECT_EQ(OBGetAllocator(byGiven), givenAllocator);
    // Open allocations prove that the object's memory really came from the given allocator, and is
    // not merely reported as such.
    EXPECT_GT(OBTestAllocatorGetOpenAllocationCount(givenAllocator), 0);
    OBRelease(byDefault);
    OBRelease(byGiven);

    OBAllocatorSetDefault(previous);
    OBRelease(previous);
    // The counts are read only after both objects are gone; each allocator must then be back at
    // zero before it is released.
    for (OBAllocatorRef allocator : {testAllocator, givenAllocator}) {
        EXPECT_EQ(OBTestAllocatorGetOpenAllocationCount(allocator), 0);
        OBRelease(allocator);
    }
}

TEST_F(DatabaseModuleTest, FinalizingClosesTheConnectionAndASecondFinalizeIsHarmless)
{
    // The connected_clients figure counts the query's own connection in every reading, so that
    // part cancels out and the module adds exactly 1. The server notices a closed connection with
    // some delay, hence up to 100 polls with 5 ms of sleep between them. Afterwards a new object
    // must work without a connection: its save fails and no BGSAVE arrives.
    TEV_IN_PRIVATE_WORLD({
        StartUninitialized();
        RedisServer server(kSocketEndpoint);
        ASSERT_TRUE(server.start());
        long long clientsBefore = server.infoValue("clients", "connected_clients");
        ASSERT_TRUE(_DatabaseInitializeModule());
        ASSERT_NE(DatabaseGetRedisConnection(), nullptr);
        EXPECT_EQ(server.infoValue("clients", "connected_clients"), clientsBefore + 1);

        _DatabaseFinalizeModule();
        EXPECT_EQ(DatabaseGetRedisConnection(), nullptr);
        for (int i = 0; i < 100 && server.infoValue("clients", "connected_clients") > clientsBefore; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(server.infoValue("clients", "connected_clients"), clientsBefore);
        _DatabaseFinalizeModule();

        DatabaseRef database = DatabaseCreate(nullptr);
        DatabasePing(database);
        EXPECT_FALSE(DatabaseSave(database));
        EXPECT_EQ(server.commandCalls("bgsave"), 0);
        OBRelease(database);
    });
}

// Nobody calls _DatabaseConnectModule() here: the connection has to recover by itself when it is
// used again.
TEST_F(DatabaseModuleTest, TheSharedConnectionSurvivesAServerRestart)
{
    // With the server down a save returns false and a ping just returns. After the restart the
    // first save may fail on the old socket, so a second one is allowed. The BGSAVE count is 1 and
    // not 2 because the first save went to the process that was killed.
    TEV_IN_PRIVATE_WORLD({
        StartUninitialized();
        RedisServer server(kSocketEndpoint);
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(_DatabaseInitializeModule());
        DatabaseRef database = DatabaseCreate(nullptr);
        EXPECT_TRUE(DatabaseSave(database));

        server.kill();
        EXPECT_FALSE(DatabaseSave(database));
        DatabasePing(database);
        ASSERT_TRUE(server.start());
        bool saved = DatabaseSave(database) || DatabaseSave(database);
        EXPECT_TRUE(saved);
        EXPECT_EQ(server.commandCalls("bgsave"), 1);
        OBRelease(database);
        _DatabaseFinalizeModule();
    });
}

} // namespace

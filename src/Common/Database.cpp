// SPDX-License-Identifier: MIT
/*
 * Database.cpp - the Database object and the one Redis connection that all
 * objects of the process share.
 */
#include "DatabasePrivate.h"

// Keeps one process-wide Redis connection and creates the objects that carry a session key and a
// security level. Commands from all objects leave through __DatabaseSendCommand, so the level
// belongs to the object but the connection does not. Module initialization or
// DatabaseSetRedisConnection has to supply the connection before commands are sent.
OB_CONST_STRING_DEFINE(kDatabaseErrorDomain, "kDatabaseErrorDomain");

namespace {

TevRedisConnectionRef __databaseRedisConnection;
/* The endpoint the module's own connection was made to; NULL without one
 * and for a connection a program set. */
const char *__databaseEndpointName;
/* A program chose the connection (DatabaseSetRedisConnection): the module
 * makes none of its own until it is initialised again. */
bool __databaseConnectionSetByProgram;
OBTypeID __kDatabaseTypeID;

bool __DatabaseInitializeInstance(OBTypeRef object)
{
    __Database *database = __DatabaseMutable(static_cast<DatabaseRef>(object));
    database->sessionKey = nullptr;
    // Level 0 is restricted and has no permission bits set; DatabaseCreate then raises it to
    // unrestricted.
    database->securityLevel = 0;
    return true;
}

void __DatabaseFinalizeInstance(OBTypeRef object)
{
    __Database *database = __DatabaseMutable(static_cast<DatabaseRef>(object));
    OBRelease(database->sessionKey);
    database->sessionKey = nullptr;
}

// clang-format off
const OBRuntimeClass __kDatabaseTypeClass = {
    0, "Database", sizeof(__Database), __DatabaseInitializeInstance, __DatabaseFinalizeInstance,
    nullptr, nullptr, nullptr,
};
// clang-format on

/* One place where the device's server may be found: a Unix socket, or a
 * host and port; `name` is how log lines give it. */
struct __DatabaseEndpoint {
    const char *name;
    OBStringRef socketPath;
    OBStringRef host;
    int32_t port;
};

/* The first endpoint in order at which a trusted server answers, made
 * with `allocator`; NULL when none does.  Debian's own socket comes
 * first: its directory is the server's account's, so while the server is
 * down no other account can put a socket there, as anyone can at the two
 * older endpoints, which stay for devices whose server serves only those.
 * A local endpoint that nobody serves fails at once; only the TCP one may
 * wait, at most kTevRedisConnectTimeout. */
TevRedisConnectionRef __DatabaseConnectInOrder(OBAllocatorRef allocator, const char **outName)
{
    const __DatabaseEndpoint endpoints[] = {
        {"/run/redis/redis-server.sock", OBSTR("/run/redis/redis-server.sock"), nullptr, 0},
        {"/tmp/redis.sock", OBSTR("/tmp/redis.sock"), nullptr, 0},
        {"127.0.0.1:6379", nullptr, OBSTR("127.0.0.1"), 6379},
    };
    for (const __DatabaseEndpoint &endpoint : endpoints) {
        TevRedisConnectionRef connection =
            endpoint.socketPath != nullptr
                ? TevRedisConnectionCreateConnectedToUnixSocket(allocator, endpoint.socketPath)
                : TevRedisConnectionCreateConnectedToHost(allocator, endpoint.host, endpoint.port);
        if (connection != nullptr) {
            *outName = endpoint.name;
            return connection;
        }
    }
    *outName = nullptr;
    return nullptr;
}

} // namespace

bool _DatabaseInitializeModule(void)
{
    __databaseConnectionSetByProgram = false;
    __databaseRedisConnection = __DatabaseConnectInOrder(nullptr, &__databaseEndpointName);
    return true;
}

/* The connection outlives whatever default allocator the caller has set
 * by then (the service's leak-checking one is checked and gone before the
 * module is finalised), so it is made with the system's. */
bool _DatabaseConnectModule(void)
{
    if (__databaseRedisConnection == nullptr && !__databaseConnectionSetByProgram)
        __databaseRedisConnection = __DatabaseConnectInOrder(kOBAllocatorSystemDefault, &__databaseEndpointName);
    return __databaseRedisConnection != nullptr;
}

const char *_DatabaseGetEndpointName(void)
{
    return __databaseRedisConnection != nullptr ? __databaseEndpointName : nullptr;
}

void _DatabaseFinalizeModule(void)
{
    __databaseEndpointName = nullptr;
    if (__databaseRedisConnection == nullptr)
        return;
    TevRedisConnectionInvalidate(__databaseRedisConnection);
    OBRelease(__databaseRedisConnection);
    __databaseRedisConnection = nullptr;
}

void DatabaseSetRedisConnection(TevRedisConnectionRef connection)
{
    __databaseConnectionSetByProgram = true;
    if (connection == __databaseRedisConnection)
        return;
    OBRetain(connection);
    _DatabaseFinalizeModule();
    __databaseRedisConnection = connection;
}

OBTypeID DatabaseGetTypeID(void)
{
    // Zero means not yet registered, so the class is registered on first use.
    if (__kDatabaseTypeID == 0)
        __kDatabaseTypeID = _OBTypeRegisterClass(&__kDatabaseTypeClass);
    return __kDatabaseTypeID;
}

TevRedisConnectionRef DatabaseGetRedisConnection(void)
{
    // Borrowed: a later DatabaseSetRedisConnection with another connection invalidates it.
    return __databaseRedisConnection;
}

OBTypeRef __DatabaseSendCommand(int32_t count, const OBTypeRef *arguments)
{
    return TevRedisConnectionSendCommand(__databaseRedisConnection, count, arguments);
}

TevRedisReplyKind __DatabaseSendBytes(int32_t count, const char *const *arguments, const size_t *lengths,
                                      char *buffer, size_t size, size_t *outLength, OBTypeRef *outObject)
{
    return TevRedisConnectionSendBytes(__databaseRedisConnection, count, arguments, lengths, buffer, size, outLength,
                                       outObject);
}

DatabaseRef DatabaseCreate(OBAllocatorRef allocator)
{
    auto database = static_cast<DatabaseRef>(_OBTypeCreateInstance(allocator, DatabaseGetTypeID()));
    if (database != nullptr)
        __DatabaseMutable(database)->securityLevel = kDatabaseSecurityLevelUnrestricted;
    return database;
}

OBStringRef DatabaseGetSessionKey(DatabaseRef database)
{
    return database != nullptr ? database->sessionKey : nullptr;
}

DatabaseSecurityLevel DatabaseGetSecurityLevel(DatabaseRef database)
{
    // A null object reports 0, not the unrestricted level.
    return database != nullptr ? database->securityLevel : 0;
}

void DatabasePing(DatabaseRef database)
{
    OBTypeRef arguments[] = {OBSTR("PING")};
    OBRelease(__DatabaseSendCommand(1, arguments));
}

bool DatabaseSave(DatabaseRef database)
{
    OBTypeRef arguments[] = {OBSTR("BGSAVE")};
    OBTypeRef reply = __DatabaseSendCommand(1, arguments);
    OBRelease(reply);
    // Only the pointer is compared after the release. BGSAVE works in the background, so true
    // means a reply came, not that the save finished.
    return reply != nullptr;
}

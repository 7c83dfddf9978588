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

// Holds one reference, given up in _DatabaseFinalizeModule.
TevRedisConnectionRef __databaseRedisConnection;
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

} // namespace

bool _DatabaseInitializeModule(void)
{
    __databaseRedisConnection = TevRedisConnectionCreateConnectedToUnixSocket(nullptr, OBSTR("/tmp/redis.sock"));
    // TCP is tried only when the Unix socket gives no connection; if both fail, the pointer stays
    // null and the result is still true.
    if (__databaseRedisConnection == nullptr)
        __databaseRedisConnection = TevRedisConnectionCreateConnectedToHost(nullptr, OBSTR("127.0.0.1"), 6379);
    return true;
}

void _DatabaseFinalizeModule(void)
{
    if (__databaseRedisConnection == nullptr)
        return;
    TevRedisConnectionInvalidate(__databaseRedisConnection);
    OBRelease(__databaseRedisConnection);
    __databaseRedisConnection = nullptr;
}

void DatabaseSetRedisConnection(TevRedisConnectionRef connection)
{
    // Without this check, setting the current connection again would invalidate the very
    // connection being kept.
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

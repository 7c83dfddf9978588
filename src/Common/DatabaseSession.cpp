/*
 * DatabaseSession.cpp - binding a Database object to a login session, and
 * the security level it takes from the session's user.
 */
#include "DatabasePrivate.h"

#include <Common/User.h>
#include <ObelCoreFoundation/OBHolder.hpp>

OB_CONST_STRING_DEFINE(__kDatabaseAuthUserIdSubKey, "authUserId");

namespace {

constexpr OBIndex kSessionIdRandomBytes = 16;

OBStringRef CreateSessionKey(OBAllocatorRef allocator, OBStringRef sessionId)
{
    return OBStringCreateWithFormat(allocator, nullptr, OBSTR("session.%@"), sessionId);
}

/* Writes (or renews) the session record: its "id" and a fresh time to
 * live, in one command, so that no record is ever left without its end (a
 * second command, lost when memory runs short, would leave one that never
 * expires).  Without a reply the object is bound all the same, as without
 * a server: to a key whose record gives no user, so at level 0. */
void WriteSessionRecord(OBStringRef key, OBStringRef sessionId)
{
    int32_t lifetime = kDatabaseSessionLifetime;
    OBHolder<OBNumberRef> seconds(OBNumberCreate(nullptr, kOBNumberSInt32Type, &lifetime));
    if (!seconds)
        return;
    const OBTypeRef arguments[] = {
        OBSTR("EVAL"), OBSTR("redis.call('HSET', KEYS[1], 'id', ARGV[1]) return redis.call('EXPIRE', KEYS[1], ARGV[2])"),
        OBSTR("1"),    key,
        sessionId,     seconds.get()};
    OBRelease(__DatabaseSendCommand(int32_t(sizeof arguments / sizeof arguments[0]), arguments));
}

/* A key for a new session: 16 random bytes as 32 hexadecimal characters,
 * drawn again while a record of that name exists.  NULL when no random
 * bytes can be had. */
OBStringRef CreateNewSessionKey(OBAllocatorRef allocator)
{
    for (;;) {
        OBHolder<OBDataRef> random(OBDataCreateWithRandomBytes(allocator, kSessionIdRandomBytes));
        OBHolder<OBStringRef> hex(random ? OBDataCreateHexString(allocator, random.get()) : nullptr);
        if (!hex)
            return nullptr;
        OBHolder<OBStringRef> key(CreateSessionKey(allocator, hex.get()));
        if (!key)
            return nullptr;
        if (__DatabaseExistsKey(nullptr, key.get(), nullptr))
            continue;
        WriteSessionRecord(key.get(), hex.get());
        return key.release();
    }
}

} // namespace

DatabaseRef DatabaseCreateWithSession(OBAllocatorRef allocator, OBStringRef sessionId)
{
    DatabaseRef database = DatabaseCreate(allocator);
    if (database != nullptr)
        DatabaseSetSession(database, sessionId);
    /* Without the session key that memory ran short for, the object would
     * keep the unrestricted level of a new one. */
    if (database != nullptr && DatabaseGetSessionKey(database) == nullptr) {
        OBRelease(database);
        return nullptr;
    }
    return database;
}

void DatabaseSetSession(DatabaseRef database, OBStringRef sessionId)
{
    __DatabaseSetSession(database, sessionId);
}

void __DatabaseSetSession(DatabaseRef database, OBStringRef sessionId)
{
    if (database == nullptr || database->securityLevel != kDatabaseSecurityLevelUnrestricted)
        return;
    OBAllocatorRef allocator = OBGetAllocator(database);
    OBStringRef key;
    if (sessionId != nullptr && OBStringGetLength(sessionId) > 0) {
        key = CreateSessionKey(allocator, sessionId);
        if (key != nullptr)
            WriteSessionRecord(key, sessionId);
    } else {
        key = CreateNewSessionKey(allocator);
    }
    if (key == nullptr)
        return;
    __Database *self = __DatabaseMutable(database);
    OBRelease(self->sessionKey);
    self->sessionKey = key;
    __DatabaseAuthenticate(database);
}

bool DatabaseCopySessionId(DatabaseRef database, OBStringRef *outId)
{
    OBHolder<OBStringRef> id(DatabaseCopyStringValue(database, nullptr, OBSTR("id")));
    if (!id)
        return false;
    if (outId != nullptr)
        *outId = id.release();
    return true;
}

bool DatabaseCopySessionAuthUserId(DatabaseRef database, OBStringRef *outUserId, OBErrorRef *outError)
{
    OBHolder<OBStringRef> userId(DatabaseCopyStringValue(database, nullptr, __kDatabaseAuthUserIdSubKey));
    if (!userId) {
        if (outError != nullptr) {
            const void *keys[] = {kOBErrorDescriptionKey};
            const void *values[] = {OBSTR("Unable to find auth user ID")};
            *outError = OBErrorCreateWithUserInfoKeysAndValues(nullptr, kDatabaseErrorDomain, 0, keys, values, 1);
        }
        return false;
    }
    if (!UserExists(database, userId.get(), outError))
        return false;
    if (outUserId != nullptr)
        *outUserId = OBStringCreateCopy(nullptr, userId.get());
    return true;
}

/* The login step: the caller has checked the password.  Restricted objects
 * cannot change this field through the public writers, so it writes with
 * internal access (the key is still only the object's own session key). */
bool DatabaseSetSessionAuthUserId(DatabaseRef database, OBStringRef userId)
{
    bool written =
        userId != nullptr
            ? __DatabaseSetValue(database, nullptr, __kDatabaseAuthUserIdSubKey, userId, kDatabaseAccessInternal)
            : __DatabaseDeleteKey(database, nullptr, __kDatabaseAuthUserIdSubKey, kDatabaseAccessInternal);
    __DatabaseAuthenticate(database);
    return written;
}

void __DatabaseAuthenticate(DatabaseRef database)
{
    if (database == nullptr)
        return;
    __Database *self = __DatabaseMutable(database);
    self->securityLevel = kDatabaseSecurityLevelUnrestricted;
    OBStringRef userId = nullptr;
    DatabaseCopySessionAuthUserId(database, &userId, nullptr);
    OBHolder<OBStringRef> holder(userId);
    int32_t level = UserGetSecurityLevel(database, userId != nullptr ? userId : OBSTR("users.guest"), nullptr);
    self->securityLevel = level;
}

/*
 * DatabasePrivate.h - what the modules of the database client share.
 */
#ifndef COMMON_DATABASE_PRIVATE_H
#define COMMON_DATABASE_PRIVATE_H

#include <Common/Database.h>

struct __Database {
    OBRuntimeBase base;
    OBStringRef sessionKey; /* owned; NULL without a session */
    DatabaseSecurityLevel securityLevel;
};

static inline __Database *__DatabaseMutable(DatabaseRef database)
{
    return const_cast<__Database *>(database);
}

/* Makes `connection` (retained; may be NULL) the one every object sends
 * through, invalidating and dropping the one held.  Lets a tool or a test
 * talk to a Redis server other than the device's. */
OB_EXPORT void __DatabaseSetRedisConnection(TevRedisConnectionRef connection);

/* Sends one command over the shared connection; the reply (owned) or NULL. */
OBTypeRef __DatabaseSendCommand(int32_t count, const OBTypeRef *arguments);

/* The key a command uses: the given one, or the object's session key. */
static inline OBStringRef __DatabaseResolveKey(DatabaseRef database, OBStringRef key)
{
    return key != nullptr ? key : (database != nullptr ? database->sessionKey : nullptr);
}

#endif

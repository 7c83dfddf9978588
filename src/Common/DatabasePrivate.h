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

/* The name the tests, benchmarks and fuzzers use for DatabaseSetRedisConnection. */
static inline void __DatabaseSetRedisConnection(TevRedisConnectionRef connection)
{
    DatabaseSetRedisConnection(connection);
}

/* Sends one command over the shared connection; the reply (owned) or NULL. */
OBTypeRef __DatabaseSendCommand(int32_t count, const OBTypeRef *arguments);

/* The key a command uses: the given one, or the object's session key. */
static inline OBStringRef __DatabaseResolveKey(DatabaseRef database, OBStringRef key)
{
    return key != nullptr ? key : (database != nullptr ? database->sessionKey : nullptr);
}

#endif

/* SPDX-License-Identifier: MIT */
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

/* ---- Internal entry points ----
 * What the modules of the client call on each other: the operations below
 * the access check (the check itself is in the installed header).  Not
 * installed, and not for the device's programs: hidden in the shared
 * library, which exports what the installed headers declare and nothing
 * else.  The client's own tests reach them through the static build of the
 * same objects (CommonStatic). */

/* The write and the reads behind DatabaseSetValue, DatabaseCopyStringValue,
 * DatabaseCopyDataValue and DatabaseCopyTypeValue, with the caller's access
 * kind (password records: kDatabaseAccessPassword; a session record being
 * bound, with no object: kDatabaseAccessInternal). */
bool __DatabaseSetValue(DatabaseRef database, OBStringRef key, OBStringRef subKey, OBTypeRef value,
                        DatabaseAccess access);
OBStringRef __DatabaseCopyStringValue(DatabaseRef database, OBStringRef key, OBStringRef subKey,
                                      DatabaseAccess access);
OBDataRef __DatabaseCopyDataValue(DatabaseRef database, OBStringRef key, OBStringRef subKey,
                                  DatabaseAccess access);
OBTypeRef __DatabaseCopyTypeValue(DatabaseRef database, OBStringRef key, OBStringRef subKey, OBTypeID typeID,
                                  DatabaseAccess access);

/* DatabaseSetValues with the caller's access kind: the fields of one hash
 * in one "HSET", so no reader ever sees some of them changed and not the
 * others. */
bool __DatabaseSetValues(DatabaseRef database, OBStringRef key, const OBStringRef *subKeys,
                         const OBTypeRef *values, int32_t count, DatabaseAccess access);

/* DatabaseSetPassword with the caller's access kind, telling whether the
 * record was written.  `extraSubKey` and `extraValue` (both NULL, or
 * neither) are one more field written in the same "HSET". */
bool __DatabaseSetPassword(DatabaseRef database, OBStringRef key, OBStringRef prefix, OBStringRef password,
                           OBStringRef method, DatabaseAccess access, OBStringRef extraSubKey = nullptr,
                           OBTypeRef extraValue = nullptr);

/* What DatabaseCheckPassword found, telling a mismatch from a check that
 * knows nothing (memory ran short for a read or for the computed value):
 * a failed login must not be counted for the latter. */
enum class DatabasePasswordMatch { Mismatch, Match, Unknown };
DatabasePasswordMatch __DatabaseMatchPassword(DatabaseRef database, OBStringRef key, OBStringRef prefix,
                                              OBStringRef password);

/* DatabaseExistsKey without the access check; the object may be NULL. */
bool __DatabaseExistsKey(DatabaseRef database, OBStringRef key, OBStringRef subKey);
/* "EXPIRE" key seconds, without object or check; false when no reply came. */
bool __DatabaseSetKeyExpiration(OBStringRef key, int32_t seconds);

/* The same operation as DatabaseSetSession. */
void __DatabaseSetSession(DatabaseRef database, OBStringRef sessionId);
/* Sets the object's security level from its session's logged-in user. */
void __DatabaseAuthenticate(DatabaseRef database);

/* The name the tests, benchmarks and fuzzers use for DatabaseSetRedisConnection. */
static inline void __DatabaseSetRedisConnection(TevRedisConnectionRef connection)
{
    DatabaseSetRedisConnection(connection);
}

/* Sends one command over the shared connection; the reply (owned) or NULL. */
OBTypeRef __DatabaseSendCommand(int32_t count, const OBTypeRef *arguments);
/* The same, given as byte strings, with a short bulk-string reply copied
 * into `buffer` (TevRedisConnectionSendBytes). */
TevRedisReplyKind __DatabaseSendBytes(int32_t count, const char *const *arguments, const size_t *lengths,
                                      char *buffer, size_t size, size_t *outLength, OBTypeRef *outObject);

/* The sub-keys of a session record that name its logged-in user, and the
 * generation of that user's record it logged in to. */
extern const OBStringRef __kDatabaseAuthUserIdSubKey;
extern const OBStringRef __kDatabaseAuthGenerationSubKey;

/* How long a logged-in session record lives after it is bound; no
 * restricted object may give its own record a longer life, nor take its
 * expiry away. */
constexpr int32_t kDatabaseSessionLifetime = 604800; /* 7 days */
/* How long a record nobody is logged in to lives after it is bound or
 * logged out: binding to an unknown ID makes one. */
constexpr int32_t kDatabaseSessionUnusedLifetime = 900; /* 15 minutes */

/* What a restricted object may write into its own session record. */
constexpr int32_t kDatabaseSessionFieldLimit = 32;
constexpr OBIndex kDatabaseSessionFieldNameLimit = 64;    /* bytes */
constexpr OBIndex kDatabaseSessionFieldValueLimit = 4096; /* bytes */

/* Whether the object's session is logged in as `userId` and that login
 * still stands, in *outLoggedIn (one command; without a session none is
 * sent and the answer is no).  False when no reply came. */
bool _DatabaseReadSessionLoggedInAs(DatabaseRef database, OBStringRef userId, bool *outLoggedIn);
/* Writes the generation of its user's record into the object's own
 * session record: after that session stored its user's password. */
bool _DatabaseSetSessionGeneration(DatabaseRef database, OBStringRef generation);

/* Whether the object may write or delete that field (a sub-key, or NULL
 * for the whole value) of a key that passed the access check: the field
 * naming a session's logged-in user is the login step's alone. */
bool _DatabaseMayChangeField(DatabaseRef database, OBStringRef key, OBTypeRef subKey, DatabaseAccess access);
/* _DatabaseMayChangeField for a write of `value`, within the bounds of a
 * restricted object's own session record (field name and value sizes). */
bool _DatabaseMayWriteField(DatabaseRef database, OBStringRef key, OBTypeRef subKey, OBTypeRef value,
                            DatabaseAccess access);
/* Whether a write onto `key` is a restricted object's onto its session
 * record, which the server makes only within kDatabaseSessionFieldLimit
 * fields (or list elements). */
bool _DatabaseIsBoundedSessionWrite(DatabaseRef database, OBStringRef key, DatabaseAccess access);
/* Whether the object may set the expiry of `key`, which passed the access
 * check, to `seconds` from now. */
bool _DatabaseMaySetExpiration(DatabaseRef database, OBStringRef key, int32_t seconds);
/* After a restricted object wrote its own session record: a record it
 * made anew (after deleting it, or by a whole-value write) carries no
 * expiry, nor a login, and gets the life of a record nobody is logged in
 * to. */
void _DatabaseKeepSessionLifetime(DatabaseRef database, OBStringRef key, DatabaseAccess access);
/* Whether the object may rename a key onto `newKey`, which passed the
 * access check: a restricted object never onto a session record. */
bool _DatabaseMayRenameOnto(DatabaseRef database, OBStringRef newKey);

/* The deletion of DatabaseDeleteKey with the caller's access kind. */
bool __DatabaseDeleteKey(DatabaseRef database, OBStringRef key, OBStringRef subKey, DatabaseAccess access);

/* A double as a 32-bit integer: toward zero, beyond the range the nearest
 * limit, NaN 0. */
int32_t _DatabaseInt32FromDouble(double value);

/* The key a command uses: the given one, or the object's session key. */
static inline OBStringRef __DatabaseResolveKey(DatabaseRef database, OBStringRef key)
{
    return key != nullptr ? key : (database != nullptr ? database->sessionKey : nullptr);
}

#endif

/* SPDX-License-Identifier: MIT */
/*
 * Database.h - the configuration database client.
 *
 * Every Database object of a process sends through one shared Redis
 * connection, made by _DatabaseInitializeModule (or, when no server
 * answered then, later by _DatabaseConnectModule).  An object without a
 * session has security level -1 (kDatabaseSecurityLevelUnrestricted) and
 * may touch every key; one bound to a login session holds the level of the
 * session's user, and the access check limits it to the keys that level
 * allows.  A missing or inaccessible value reads as a no-value result (0,
 * 0.0, false or NULL); a refused operation sends nothing.
 *
 * A restricted object may write and delete the fields of its own session
 * record, except "authUserId" and "authGeneration", which name the
 * session's logged-in user and so set its level: only
 * DatabaseSetSessionAuthUserId (the login step) changes them.  It may
 * write at most 32 fields there, names up to 64 bytes, values up to 4 KiB,
 * and no list or counter onto a session record.
 *
 * A write, counter or list operation that gets no reply may still have
 * been carried out: the connection never sends a command twice, so the
 * caller cannot tell (a NULL from DatabaseCopyPoppedTypeValue may mean the
 * element was taken and its reply lost).
 *
 * Ownership: Create and Copy results belong to the caller (OBRelease);
 * Get results are borrowed.  An absent key stands for the object's session
 * key.  Meant for one thread.
 */
#ifndef COMMON_DATABASE_H
#define COMMON_DATABASE_H

#include <ObelCoreFoundation/ObelCoreFoundation.h>
#include <TevLibrary/TevRedisConnection.h>

OB_EXTERN_C_BEGIN

typedef const struct __Database *DatabaseRef;

typedef int32_t DatabaseSecurityLevel;
enum { kDatabaseSecurityLevelUnrestricted = -1 };

typedef int32_t DatabaseAccess;
enum {
    kDatabaseAccessExists = 0,
    kDatabaseAccessRead = 1,
    kDatabaseAccessPassword = 2,
    kDatabaseAccessWrite = 3,
    kDatabaseAccessInternal = 4
};

OB_EXPORT extern const OBStringRef kDatabaseErrorDomain;

/* ---- Module and object ---- */

/* Connects to the device's server at the first of its endpoints where a
 * trusted server answers: "/run/redis/redis-server.sock", then
 * "/tmp/redis.sock", then 127.0.0.1 port 6379.  Without one the module
 * works on without a connection (every command gets no reply).  Always
 * true.  Once, at start, before any object is made. */
OB_EXPORT bool _DatabaseInitializeModule(void);
/* Makes the connection, as _DatabaseInitializeModule does, when the
 * module holds none at all (no server answered when it was initialised);
 * true when one is held afterwards.  A held connection is left as it is
 * (one that broke is made again by the connection itself, before its next
 * command), and so is the choice of a program that called
 * DatabaseSetRedisConnection, NULL included: then it makes none until
 * the module is initialised again.  Each endpoint nobody serves locally
 * fails at once; the TCP one may wait at most kTevRedisConnectTimeout.
 * The connection is made with the system's allocator, whatever the
 * default, since it lives until _DatabaseFinalizeModule.  For a program
 * that may start before its server: call it from time to time while
 * DatabaseGetRedisConnection() is NULL. */
OB_EXPORT bool _DatabaseConnectModule(void);
/* The endpoint the module's own connection was made to, for log lines:
 * "/run/redis/redis-server.sock", "/tmp/redis.sock" or "127.0.0.1:6379"
 * (constant text).  NULL without a connection and for one that a program
 * set. */
OB_EXPORT const char *_DatabaseGetEndpointName(void);
OB_EXPORT void _DatabaseFinalizeModule(void);
OB_EXPORT OBTypeID DatabaseGetTypeID(void);
/* Borrowed; NULL when no connection could be made. */
OB_EXPORT TevRedisConnectionRef DatabaseGetRedisConnection(void);
/* Makes `connection` (retained; may be NULL) the one every object of the
 * process sends through, invalidating and releasing the one held.  For a
 * program that talks to a server other than the device's own, such as a
 * tool given another endpoint; call it after _DatabaseInitializeModule or
 * in its place, and _DatabaseFinalizeModule at the end as usual.  The
 * module then never connects by itself (_DatabaseConnectModule). */
OB_EXPORT void DatabaseSetRedisConnection(TevRedisConnectionRef connection);

OB_EXPORT DatabaseRef DatabaseCreate(OBAllocatorRef allocator);
OB_EXPORT OBStringRef DatabaseGetSessionKey(DatabaseRef database);
OB_EXPORT DatabaseSecurityLevel DatabaseGetSecurityLevel(DatabaseRef database);
OB_EXPORT void DatabasePing(DatabaseRef database);
OB_EXPORT bool DatabaseSave(DatabaseRef database);

/* ---- Access control (internal) ----
 * The check every checked operation asks before it sends a command: true
 * when the object may do that kind of access on the key.  Internal to the
 * client, but installed because administration tools ask it up front to
 * tell "refused" from "absent" (tevdb). */
OB_EXPORT bool __DatabaseCheckSecurityLevelForKey(DatabaseRef database, OBStringRef key,
                                                  DatabaseAccess access);

/* ---- Typed values ---- */

OB_EXPORT OBStringRef DatabaseCopyStringValue(DatabaseRef database, OBStringRef key,
                                              OBStringRef subKey);
/* DatabaseCopyStringValue for a caller that must tell no answer from a
 * missing value: false when the read was refused or no reply came
 * (*outValue is left alone); true otherwise, with *outValue the stored
 * text as a new string (the caller releases it), or NULL for a missing
 * value, bytes that are not UTF-8 and a string that could not be made. */
OB_EXPORT bool DatabaseReadStringValue(DatabaseRef database, OBStringRef key, OBStringRef subKey,
                                       OBStringRef *outValue);
/* DatabaseReadStringValue for a caller that only asks which of a few texts
 * is stored, with no string made: false when the read was refused or no
 * reply came (*outIndex is left alone); true otherwise, with *outIndex the
 * index of the first of the `count` choices equal to the stored text, or
 * kOBNotFound (a missing value, any other text). */
OB_EXPORT bool DatabaseReadStringChoice(DatabaseRef database, OBStringRef key, OBStringRef subKey,
                                        const OBStringRef *choices, OBIndex count, OBIndex *outIndex);
OB_EXPORT OBDataRef DatabaseCopyDataValue(DatabaseRef database, OBStringRef key,
                                          OBStringRef subKey);
OB_EXPORT bool DatabaseGetBooleanValue(DatabaseRef database, OBStringRef key, OBStringRef subKey);
/* DatabaseGetBooleanValue for a caller that must tell no answer from a
 * missing value: false when the read was refused or no reply came
 * (*outValue is left alone); true otherwise, with *outValue true when the
 * stored text is "TRUE" in any case (a missing value is false). */
OB_EXPORT bool DatabaseReadBooleanValue(DatabaseRef database, OBStringRef key, OBStringRef subKey,
                                        bool *outValue);
OB_EXPORT int32_t DatabaseGetIntegerValue(DatabaseRef database, OBStringRef key,
                                          OBStringRef subKey);
OB_EXPORT int64_t DatabaseGetLongValue(DatabaseRef database, OBStringRef key, OBStringRef subKey);
OB_EXPORT double DatabaseGetDoubleValue(DatabaseRef database, OBStringRef key, OBStringRef subKey);
OB_EXPORT OBNumberRef DatabaseCopyNumberValue(DatabaseRef database, OBStringRef key,
                                              OBStringRef subKey);
/* The value as the kind typeID names: a string; a boolean (false only for
 * the exact text "FALSE"); a number (a double when the text holds a ".",
 * else a 32-bit integer, saturated).  Type ID 0 or another kind: the stored
 * bytes as they came.  A missing value gives kOBNull (the caller releases
 * it); a refused read, no reply, bytes that are not UTF-8 and a reply of an
 * unexpected kind (reported through OBSysLog) give NULL. */
OB_EXPORT OBTypeRef DatabaseCopyTypeValue(DatabaseRef database, OBStringRef key, OBStringRef subKey,
                                          OBTypeID typeID);

/* The writers: true when the write was sent and a reply came.  False,
 * with nothing sent, when the access check refuses the key, when a
 * restricted object names "authUserId" of a session record, and for a
 * number that is not finite (infinity, NaN): it has no text that reads
 * back as a double. */
OB_EXPORT bool DatabaseSetValue(DatabaseRef database, OBStringRef key, OBStringRef subKey,
                                OBTypeRef value);
OB_EXPORT bool DatabaseSetBooleanValue(DatabaseRef database, OBStringRef key, OBStringRef subKey,
                                       bool flag);
OB_EXPORT bool DatabaseSetIntegerValue(DatabaseRef database, OBStringRef key, OBStringRef subKey,
                                       int32_t value);
OB_EXPORT bool DatabaseSetLongValue(DatabaseRef database, OBStringRef key, OBStringRef subKey,
                                    int64_t value);
/* Infinity and NaN are refused: false, nothing sent. */
OB_EXPORT bool DatabaseSetDoubleValue(DatabaseRef database, OBStringRef key, OBStringRef subKey,
                                      double value);

/* Several fields of one hash in one write ("HSET key subKey value ..."):
 * `count` sub-keys and their values, none of them NULL.  True when the
 * write was sent and a reply came; false, with nothing sent, when any one
 * field would be refused by DatabaseSetValue, and for a count below 1. */
OB_EXPORT bool DatabaseSetValues(DatabaseRef database, OBStringRef key, const OBStringRef *subKeys,
                                 const OBTypeRef *values, int32_t count);

OB_EXPORT OBNumberRef DatabaseIncrValue(DatabaseRef database, OBStringRef key);
OB_EXPORT bool DatabasePushTypeValue(DatabaseRef database, OBStringRef key, OBTypeRef value);
OB_EXPORT OBTypeRef DatabaseCopyPoppedTypeValue(DatabaseRef database, OBStringRef key);

/* ---- Keys, sets and expiry ---- */

OB_EXPORT bool DatabaseExistsKey(DatabaseRef database, OBStringRef key, OBStringRef subKey);
/* DatabaseExistsKey for a caller that must tell no answer from a missing
 * key: false when refused or no reply came (memory that ran short
 * included; *outExists is left alone); true otherwise, with *outExists
 * telling whether the key (or its field) is there. */
OB_EXPORT bool DatabaseReadKeyExists(DatabaseRef database, OBStringRef key, OBStringRef subKey,
                                     bool *outExists);
/* True once the server answered, also when nothing was there; false when
 * no reply came (the key may or may not be gone), and, with nothing sent,
 * when refused (as a write, "authUserId" of a session record included). */
OB_EXPORT bool DatabaseDeleteKey(DatabaseRef database, OBStringRef key, OBStringRef subKey);
/* True when the server answered; false when refused or no reply came. */
OB_EXPORT bool DatabaseSetKeyExpiration(DatabaseRef database, OBStringRef key, int32_t seconds);
/* Needs write access to both names; a restricted object may not rename
 * onto a session record (the key could bring an "authUserId" along). */
OB_EXPORT bool DatabaseRenameKey(DatabaseRef database, OBStringRef key, OBStringRef newKey);
OB_EXPORT bool DatabaseAddToSet(DatabaseRef database, OBStringRef key, OBTypeRef member);
OB_EXPORT bool DatabaseRemoveFromSet(DatabaseRef database, OBStringRef key, OBTypeRef member);
/* The keys matching a Redis glob pattern ("*", "?", "[...]" with ranges
 * and "^", backslash escapes) that the object may read.  An unrestricted
 * object's pattern goes to the server as given.  A restricted object's
 * never does: the server is asked for every key and the pattern is
 * matched here, on the readable names only; a pattern longer than
 * kDatabaseListingPatternMaxBytes, or with a "[" left open, is refused
 * (false, nothing sent). */
enum { kDatabaseListingPatternMaxBytes = 256 };
OB_EXPORT bool DatabaseCopyListOfKeys(DatabaseRef database, OBStringRef pattern,
                                      OBArrayRef *outKeys);
OB_EXPORT bool DatabaseCopyListOfSubKeys(DatabaseRef database, OBStringRef key,
                                         OBArrayRef *outSubKeys);
OB_EXPORT bool DatabaseGetSetMembers(DatabaseRef database, OBStringRef key, OBArrayRef *outMembers);
/* The time to live of the key (absent: the session key), with read access:
 * true with the seconds left in *outSeconds (may be NULL), or -1 for a key
 * that never expires; false, leaving *outSeconds untouched, for a missing
 * key, a refused read and no reply. */
OB_EXPORT bool DatabaseGetKeyExpiration(DatabaseRef database, OBStringRef key, int64_t *outSeconds);

/* ---- Password records ---- */

OB_EXPORT extern const OBStringRef kDatabasePasswordMethodPlain;
OB_EXPORT extern const OBStringRef kDatabasePasswordMethodCrypt;
OB_EXPORT extern const OBStringRef kDatabasePasswordMethodCryptMd5;
OB_EXPORT extern const OBStringRef kDatabasePasswordMethodSHA256;

OB_EXPORT void DatabaseSetPassword(DatabaseRef database, OBStringRef key, OBStringRef prefix,
                                   OBStringRef password, OBStringRef method);
/* True when the password matches the record's fields under `prefix`.
 * Through a restricted object, a check on a user record ("users." key, see
 * User.h) goes through the user's count of failed checks as
 * UserCheckPassword does: false while the user is locked, nothing
 * compared; a mismatch counts, a match clears the count.  Every other
 * check (the unrestricted object's, or a restricted one's under its own
 * session or a ".config" key, which it may read anyway) compares only. */
OB_EXPORT bool DatabaseCheckPassword(DatabaseRef database, OBStringRef key, OBStringRef prefix,
                                     OBStringRef password);

/* ---- Sessions ---- */

/* A session ID is 32 lowercase hexadecimal characters, as a new session
 * gets them; an absent or empty ID asks for a new session.  A record
 * nobody is logged in to lives 15 minutes from each binding; the login
 * step gives it 7 days, and each binding while logged in renews those.
 *
 * DatabaseBindSession binds an unrestricted object (level -1) to the
 * session and takes the level of its logged-in user, or of the guest.
 * False, with an error of kDatabaseErrorDomain in *outError (may be NULL)
 * and one line logged, when binding could not complete; the object then
 * has level 0, never the unrestricted level: bound to the session's key
 * when the server gave no reply, to no session when the ID is not in that
 * form (nothing is sent) or memory ran short for the key.  An object
 * already restricted is left as it is (false). */
OB_EXPORT bool DatabaseBindSession(DatabaseRef database, OBStringRef sessionId, OBErrorRef *outError);
/* DatabaseCreate, then DatabaseBindSession; NULL when the object or the
 * session key could not be made, and for an ID not in the minted form. */
OB_EXPORT DatabaseRef DatabaseCreateWithSession(OBAllocatorRef allocator, OBStringRef sessionId);
/* DatabaseBindSession without its report. */
OB_EXPORT void DatabaseSetSession(DatabaseRef database, OBStringRef sessionId);
OB_EXPORT bool DatabaseCopySessionId(DatabaseRef database, OBStringRef *outId);
OB_EXPORT bool DatabaseCopySessionAuthUserId(DatabaseRef database, OBStringRef *outUserId,
                                             OBErrorRef *outError);
/* The login step, for a caller that has checked the user's password: sets
 * (userId) or removes (NULL) the logged-in user of the object's own
 * session, whatever the object's level, then authenticates the object
 * again.  It trusts its caller: a program that calls it can log in as
 * anyone.  Logging in copies the user's "login.generation" into the
 * session ("authGeneration"); the session counts as logged in while they
 * are equal, so removing the user or storing a new password ends it.
 * False when the field was not written (no session, or no reply: the
 * session may still be logged in as before, and the object has level 0). */
OB_EXPORT bool DatabaseSetSessionAuthUserId(DatabaseRef database, OBStringRef userId);

OB_EXTERN_C_END

#endif

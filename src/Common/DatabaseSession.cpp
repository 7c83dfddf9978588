// SPDX-License-Identifier: MIT
/*
 * DatabaseSession.cpp - binding a Database object to a login session, and
 * the security level it takes from the session's user.
 *
 * A session ID is what the library mints: 32 lowercase hexadecimal
 * characters of 16 random bytes.  A caller may bind to an ID it was given
 * only in that form, so nobody can plant a session of a name of their
 * choosing, nor grow the server with IDs of any length.
 *
 * A session is logged in while its "authUserId" names a user record that
 * is still the one it logged in to: the record's "login.generation" (made
 * anew at every password store) equals the copy the login step took into
 * "authGeneration".  A user removed and made again, or a password changed,
 * ends every other session of that user at its next authentication.
 *
 * Each step (binding, authentication, log in, log out) is one script on
 * the server, so that the record and the level it gives are read at one
 * moment, and none costs more than one round trip.
 */
#include "DatabaseCommand.h"

#include <Common/User.h>

#include <algorithm>
#include <cstring>

OB_CONST_STRING_DEFINE(__kDatabaseAuthUserIdSubKey, "authUserId");
OB_CONST_STRING_DEFINE(__kDatabaseAuthGenerationSubKey, "authGeneration");

namespace {

constexpr OBIndex kSessionIdRandomBytes = 16;

/* KEYS[1] the session record; ARGV: the step, its text (the id to bind,
 * the user to log in), the lifetime of a logged-in record and that of one
 * nobody is logged in to.  Returns the "securityLevel" of the session's
 * user, or of the guest while nobody (still) is logged in.  A login that
 * no longer stands (the user's record was made anew or its password
 * changed) is taken off the record.  Binding, logging in and logging out
 * set the record's life; authentication alone leaves it, unless it ends
 * a login. */
OB_CONST_STRING_DEFINE(kSessionStepScript, R"lua(
local session, step, text = KEYS[1], ARGV[1], ARGV[2]
local function isUser(u)
  return u:sub(1, 6) == 'users.' and u:sub(-7) ~= '.config' and u:sub(-5) ~= '.info'
     and u:sub(-12) ~= '.environment' and redis.call('TYPE', u).ok == 'hash'
end
if step == 'bind' then
  redis.call('HSET', session, 'id', text)
elseif step == 'login' then
  local generation = isUser(text) and redis.call('HGET', text, 'login.generation')
  redis.call('HSET', session, 'authUserId', text)
  if generation then redis.call('HSET', session, 'authGeneration', generation)
  else redis.call('HDEL', session, 'authGeneration') end
elseif step == 'logout' then
  redis.call('HDEL', session, 'authUserId', 'authGeneration')
end
local fields = redis.call('HMGET', session, 'authUserId', 'authGeneration')
local user, standing, ended = fields[1], false, false
if user and isUser(user) then
  standing = redis.call('HGET', user, 'login.generation') == fields[2]
  if not standing then
    redis.call('HDEL', session, 'authUserId', 'authGeneration')
    ended = true
  end
end
if step ~= 'auth' or ended then
  redis.call('EXPIRE', session, standing and ARGV[3] or ARGV[4])
end
return redis.call('HGET', standing and user or 'users.guest', 'securityLevel')
)lua");

/* KEYS[1] the session record, ARGV[1] a user ID: 1 while the session is
 * logged in as that user, else 0. */
OB_CONST_STRING_DEFINE(kLoggedInAsScript, R"lua(
local fields = redis.call('HMGET', KEYS[1], 'authUserId', 'authGeneration')
if fields[1] ~= ARGV[1] or redis.call('TYPE', ARGV[1]).ok ~= 'hash' then return 0 end
if redis.call('HGET', ARGV[1], 'login.generation') ~= fields[2] then return 0 end
return 1
)lua");

OBStringRef CreateSessionKey(OBAllocatorRef allocator, OBStringRef sessionId)
{
    return OBStringCreateWithFormat(allocator, nullptr, OBSTR("session.%@"), sessionId);
}

bool IsLowercaseHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

/* The form of a minted ID (OBDataCreateHexString writes lowercase);
 * nothing else names a session. */
bool IsMintedSessionId(OBStringRef sessionId)
{
    char text[2 * kSessionIdRandomBytes + 1];
    if (sessionId == nullptr || !OBStringGetCString(sessionId, text, OBIndex(sizeof text), kOBStringEncodingUTF8) ||
        std::strlen(text) != 2 * kSessionIdRandomBytes)
        return false;
    return std::all_of(text, text + 2 * kSessionIdRandomBytes, IsLowercaseHexDigit);
}

OBStringRef CreateMintedSessionId(OBAllocatorRef allocator)
{
    OBHolder<OBDataRef> random(OBDataCreateWithRandomBytes(allocator, kSessionIdRandomBytes));
    return random ? OBDataCreateHexString(allocator, random.get()) : nullptr;
}

/* A key for a new session, drawn again while a record of that name
 * exists; its ID in *outId.  NULL when no random bytes can be had. */
OBStringRef CreateNewSessionKey(OBAllocatorRef allocator, OBHolder<OBStringRef> &outId)
{
    for (;;) {
        OBHolder<OBStringRef> id(CreateMintedSessionId(allocator));
        OBHolder<OBStringRef> key(id ? CreateSessionKey(allocator, id.get()) : nullptr);
        if (!key)
            return nullptr;
        if (__DatabaseExistsKey(nullptr, key.get(), nullptr))
            continue;
        outId.reset(id.release());
        return key.release();
    }
}

enum class Step { Bind, Authenticate, LogIn, LogOut };

OBStringRef StepName(Step step)
{
    switch (step) {
    case Step::Bind: return OBSTR("bind");
    case Step::LogIn: return OBSTR("login");
    case Step::LogOut: return OBSTR("logout");
    case Step::Authenticate: break;
    }
    return OBSTR("auth");
}

bool IsAsciiData(OBTypeRef reply)
{
    if (OBGetTypeID(reply) != OBDataGetTypeID())
        return false;
    auto data = static_cast<OBDataRef>(reply);
    const uint8_t *bytes = OBDataGetBytePtr(data);
    return std::all_of(bytes, bytes + OBDataGetLength(data), [](uint8_t b) { return b < 0x80; });
}

/* The level a step's reply gives: the stored level read as a number
 * (the nearest limit beyond the 32-bit range), 0 without one or for bytes
 * that are not text.  False when no reply came, and when memory ran short
 * for the text of one (ASCII bytes are always text). */
bool LevelFromReply(OBTypeRef reply, DatabaseSecurityLevel *outLevel)
{
    if (reply == nullptr)
        return false;
    OBHolder<OBStringRef> text(__DatabaseCreateStringFromReply(reply));
    if (!text && IsAsciiData(reply))
        return false;
    *outLevel = text ? _DatabaseInt32FromDouble(OBStringGetDoubleValue(text.get())) : 0;
    return true;
}

/* Runs one step on the object's session record and sets the object's
 * level from it.  Without a reply the object falls to level 0, the lowest:
 * it must never keep a level the step did not confirm. */
bool RunStep(DatabaseRef database, Step step, OBStringRef text)
{
    __Database *self = __DatabaseMutable(database);
    int32_t lifetimes[] = {kDatabaseSessionLifetime, kDatabaseSessionUnusedLifetime};
    OBHolder<OBNumberRef> lifetime(OBNumberCreate(nullptr, kOBNumberSInt32Type, &lifetimes[0]));
    OBHolder<OBNumberRef> unused(OBNumberCreate(nullptr, kOBNumberSInt32Type, &lifetimes[1]));
    OBStringRef key = __DatabaseCheckedKey(database, nullptr, kDatabaseAccessInternal);
    DatabaseSecurityLevel level = 0;
    bool answered = false;
    if (key != nullptr && lifetime && unused) {
        const OBTypeRef arguments[] = {OBSTR("EVAL"),   kSessionStepScript, OBSTR("1"),   key, StepName(step),
                                       text ? text : OBSTR(""), lifetime.get(), unused.get()};
        OBHolder<OBTypeRef> reply(__DatabaseSend(arguments));
        answered = LevelFromReply(reply.get(), &level);
    }
    self->securityLevel = answered ? level : 0;
    return answered;
}

void ReportBindingFailure(OBErrorRef *outError, OBStringRef message)
{
    OBLog(5, "Unable to bind session: %s", OBStringGetCStringPtr(message, kOBStringEncodingUTF8));
    if (outError == nullptr)
        return;
    const void *keys[] = {kOBErrorDescriptionKey};
    const void *values[] = {message};
    *outError = OBErrorCreateWithUserInfoKeysAndValues(nullptr, kDatabaseErrorDomain, 0, keys, values, 1);
}

/* The object is bound to `key` (NULL: to none) at the lowest level. */
void FailClosed(DatabaseRef database, OBStringRef key)
{
    __Database *self = __DatabaseMutable(database);
    OBRetain(key);
    OBRelease(self->sessionKey);
    self->sessionKey = key;
    self->securityLevel = 0;
}

/* The key and ID to bind to: the given ID in the minted form, or a new
 * one.  A message for the failure otherwise. */
OBStringRef CreateKeyToBind(OBAllocatorRef allocator, OBStringRef sessionId, OBHolder<OBStringRef> &outId,
                            OBStringRef *outFailure)
{
    if (sessionId == nullptr || OBStringGetLength(sessionId) == 0) {
        OBStringRef key = CreateNewSessionKey(allocator, outId);
        *outFailure = OBSTR("no memory for a new session ID");
        return key;
    }
    if (!IsMintedSessionId(sessionId)) {
        *outFailure = OBSTR("the session ID is not 32 lowercase hexadecimal characters");
        return nullptr;
    }
    outId.reset(static_cast<OBStringRef>(OBRetain(sessionId)));
    *outFailure = OBSTR("no memory for the session key");
    return CreateSessionKey(allocator, sessionId);
}

} // namespace

bool DatabaseBindSession(DatabaseRef database, OBStringRef sessionId, OBErrorRef *outError)
{
    if (database == nullptr)
        return false;
    if (database->securityLevel != kDatabaseSecurityLevelUnrestricted) {
        ReportBindingFailure(outError, OBSTR("a restricted object cannot be bound again"));
        return false;
    }
    OBHolder<OBStringRef> id;
    OBStringRef failure = nullptr;
    OBHolder<OBStringRef> key(CreateKeyToBind(OBGetAllocator(database), sessionId, id, &failure));
    if (!key) {
        FailClosed(database, nullptr);
        ReportBindingFailure(outError, failure);
        return false;
    }
    FailClosed(database, key.get());
    if (!RunStep(database, Step::Bind, id.get())) {
        ReportBindingFailure(outError, OBSTR("no reply from the server, or no memory for it"));
        return false;
    }
    return true;
}

/* Bound at level 0 when the server did not answer, as without a server;
 * NULL when there is nothing to bind to (an ID not in the minted form, or
 * no memory for the key). */
DatabaseRef DatabaseCreateWithSession(OBAllocatorRef allocator, OBStringRef sessionId)
{
    DatabaseRef database = DatabaseCreate(allocator);
    if (database == nullptr)
        return nullptr;
    DatabaseBindSession(database, sessionId, nullptr);
    if (DatabaseGetSessionKey(database) == nullptr) {
        OBRelease(database);
        return nullptr;
    }
    return database;
}

void DatabaseSetSession(DatabaseRef database, OBStringRef sessionId)
{
    DatabaseBindSession(database, sessionId, nullptr);
}

void __DatabaseSetSession(DatabaseRef database, OBStringRef sessionId)
{
    DatabaseBindSession(database, sessionId, nullptr);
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

/* The login step: the caller has checked the password.  It writes the
 * record's login fields whatever the object's level (restricted objects
 * cannot change them through the public writers), takes the user's
 * generation along and gives the record a logged-in life, in one step. */
bool DatabaseSetSessionAuthUserId(DatabaseRef database, OBStringRef userId)
{
    if (database == nullptr)
        return false;
    return RunStep(database, userId != nullptr ? Step::LogIn : Step::LogOut, userId);
}

void __DatabaseAuthenticate(DatabaseRef database)
{
    if (database != nullptr)
        RunStep(database, Step::Authenticate, nullptr);
}

bool _DatabaseReadSessionLoggedInAs(DatabaseRef database, OBStringRef userId, bool *outLoggedIn)
{
    *outLoggedIn = false;
    OBStringRef key = database != nullptr ? database->sessionKey : nullptr;
    if (key == nullptr || userId == nullptr)
        return true;
    const OBTypeRef arguments[] = {OBSTR("EVAL"), kLoggedInAsScript, OBSTR("1"), key, userId};
    OBHolder<OBTypeRef> reply(__DatabaseSend(arguments));
    int64_t answer = 0;
    if (!_ObjectIsKind(reply.get(), OBNumberGetTypeID()) ||
        !OBNumberGetValue(static_cast<OBNumberRef>(reply.get()), kOBNumberSInt64Type, &answer))
        return false;
    *outLoggedIn = answer == 1;
    return true;
}

bool _DatabaseSetSessionGeneration(DatabaseRef database, OBStringRef generation)
{
    return __DatabaseSetValue(database, nullptr, __kDatabaseAuthGenerationSubKey, generation,
                              kDatabaseAccessInternal);
}

// SPDX-License-Identifier: MIT
/*
 * DatabaseKeys.cpp - operations on whole keys: existence, deletion,
 * expiry, renaming, Redis sets, and listings of keys, sub-keys and set
 * members.
 *
 * Existence, deletion and expiry take an absent key for the object's
 * session key; renaming, sets and listings use the key as given.
 */
#include "DatabaseCommand.h"
#include "DatabaseGlob.h"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

/* A number reply read as a 32-bit integer (0 when it cannot be) is
 * non-zero; false when no number came. */
bool ReadExists(OBStringRef key, OBStringRef subKey, bool *outExists)
{
    OBHolder<OBTypeRef> reply(__DatabaseSendKeyCommand(OBSTR("HEXISTS"), OBSTR("EXISTS"), key, subKey));
    if (!_ObjectIsKind(reply.get(), OBNumberGetTypeID()))
        return false;
    int32_t count = 0;
    if (!OBNumberGetValue(static_cast<OBNumberRef>(reply.get()), kOBNumberSInt32Type, &count))
        count = 0;
    *outExists = count != 0;
    return true;
}

bool SendExists(OBStringRef key, OBStringRef subKey)
{
    bool exists = false;
    return ReadExists(key, subKey, &exists) && exists;
}

/* A set a restricted object makes in place of its own session record
 * is bounded as the record's fields are: members within the value size,
 * and no more of them than the record may have fields. */
OB_CONST_STRING_DEFINE(kBoundedAddScript, R"lua(
if redis.call('SISMEMBER', KEYS[1], ARGV[2]) == 0 and redis.call('SCARD', KEYS[1]) >= tonumber(ARGV[1]) then
  return 0
end
redis.call('SADD', KEYS[1], ARGV[2])
return 1
)lua");

/* `boundedScript`, when given, makes the change for a restricted object
 * on its own session record. */
bool ChangeSet(OBStringRef command, OBStringRef boundedScript, DatabaseRef database, OBStringRef key, OBTypeRef member)
{
    if (!__DatabaseCheckSecurityLevelForKey(database, key, kDatabaseAccessWrite))
        return false;
    const bool bounded =
        boundedScript != nullptr && _DatabaseIsBoundedSessionWrite(database, key, kDatabaseAccessWrite);
    if (bounded && !_DatabaseMayWriteField(database, key, nullptr, member, kDatabaseAccessWrite))
        return false;
    OBHolder<OBTypeRef> reply;
    if (bounded) {
        reply.reset(_DatabaseSendBounded(boundedScript, key, &member, 1));
        if (!_DatabaseScriptWrote(reply.get()))
            return false;
    } else {
        const OBTypeRef arguments[] = {command, key, member};
        reply.reset(__DatabaseSend(arguments));
        if (!reply)
            return false;
    }
    _DatabaseKeepSessionLifetime(database, key, kDatabaseAccessWrite);
    return true;
}

/* Which names of a reply a listing hands out. */
struct NameFilter {
    enum class Kind { None, Readable, ReadableMatching } kind;
    std::string_view pattern; /* ReadableMatching: a well-formed glob */
};

/* The bytes of a name in a reply: a data object's (the names of a KEYS
 * reply come as data), or else a string's; a string holding U+0000 has
 * none here. */
std::string_view ReplyBytes(OBTypeRef element)
{
    if (_ObjectIsKind(element, OBDataGetTypeID())) {
        auto data = static_cast<OBDataRef>(element);
        return {reinterpret_cast<const char *>(OBDataGetBytePtr(data)), size_t(OBDataGetLength(data))};
    }
    const char *text = OBStringGetCStringPtr(static_cast<OBStringRef>(element), kOBStringEncodingUTF8);
    return text != nullptr ? std::string_view(text) : std::string_view();
}

/* Whether the name goes into the list.  The access check comes first, so
 * the caller's pattern is never tried on a name the object may not read. */
bool Admits(const NameFilter &filter, DatabaseRef database, OBStringRef name, OBTypeRef element)
{
    if (filter.kind == NameFilter::Kind::None)
        return true;
    if (!__DatabaseCheckSecurityLevelForKey(database, name, kDatabaseAccessRead))
        return false;
    return filter.kind == NameFilter::Kind::Readable || _DatabaseGlobMatches(filter.pattern, ReplyBytes(element));
}

/* The names of a reply array as strings.  A name that is not UTF-8 has no
 * string form and is left out, as is one the filter does not admit.  NULL
 * when memory ran short: a list with a name missing for that reason would
 * pass for the whole one. */
OBArrayRef CreateNameList(DatabaseRef database, OBArrayRef reply, const NameFilter &filter)
{
    OBHolder<OBMutableArrayRef> names(OBArrayCreateMutable(nullptr, 0, &kOBTypeArrayCallBacks));
    if (!names)
        return nullptr;
    OBIndex count = OBArrayGetCount(reply);
    for (OBIndex i = 0; i < count; i++) {
        OBTypeRef element = OBArrayGetValueAtIndex(reply, i);
        errno = 0;
        OBHolder<OBStringRef> name(__DatabaseCreateStringFromReply(element));
        if (!name) {
            if (errno == ENOMEM)
                return nullptr;
            continue;
        }
        if (!Admits(filter, database, name.get(), element))
            continue;
        OBIndex before = OBArrayGetCount(names.get());
        OBArrayAppendValue(names.get(), name.get());
        if (OBArrayGetCount(names.get()) == before)
            return nullptr;
    }
    return names.release();
}

/* True exactly when the reply is an array; only then is a list handed out. */
bool CopyList(DatabaseRef database, OBStringRef command, OBStringRef argument, const NameFilter &filter,
              OBArrayRef *outList)
{
    const OBTypeRef arguments[] = {command, argument};
    OBHolder<OBTypeRef> reply(__DatabaseSend(arguments));
    if (!_ObjectIsKind(reply.get(), OBArrayGetTypeID()))
        return false;
    if (outList == nullptr)
        return true;
    OBArrayRef list = CreateNameList(database, static_cast<OBArrayRef>(reply.get()), filter);
    if (list == nullptr)
        return false;
    *outList = list;
    return true;
}

bool CopyListForKey(DatabaseRef database, OBStringRef command, OBStringRef key, OBArrayRef *outList)
{
    if (!__DatabaseCheckSecurityLevelForKey(database, key, kDatabaseAccessRead))
        return false;
    return CopyList(database, command, key, {NameFilter::Kind::None, {}}, outList);
}

/* The bytes of a pattern a restricted listing takes: a well-formed glob
 * of at most kDatabaseListingPatternMaxBytes, read without copying it (so
 * one holding U+0000 is refused too).  False for any other pattern. */
bool GetRestrictedPattern(OBStringRef pattern, std::string_view *outBytes)
{
    const char *text = pattern != nullptr ? OBStringGetCStringPtr(pattern, kOBStringEncodingUTF8) : nullptr;
    if (text == nullptr)
        return false;
    /* The bound keeps one call's matching to a few hundred steps per
     * readable name. */
    constexpr size_t maxBytes = kDatabaseListingPatternMaxBytes;
    size_t length = strnlen(text, maxBytes + 1);
    if (length > maxBytes)
        return false;
    *outBytes = std::string_view(text, length);
    return _DatabaseGlobIsWellFormed(*outBytes);
}

bool IsUnrestricted(DatabaseRef database)
{
    return database != nullptr && database->securityLevel == kDatabaseSecurityLevelUnrestricted;
}

} // namespace

/* ---- Existence, deletion, expiry ---- */

bool DatabaseExistsKey(DatabaseRef database, OBStringRef key, OBStringRef subKey)
{
    OBStringRef sendKey = __DatabaseCheckedKey(database, key, kDatabaseAccessExists);
    return sendKey != nullptr && SendExists(sendKey, subKey);
}

bool DatabaseReadKeyExists(DatabaseRef database, OBStringRef key, OBStringRef subKey, bool *outExists)
{
    OBStringRef sendKey = __DatabaseCheckedKey(database, key, kDatabaseAccessExists);
    bool exists = false;
    if (sendKey == nullptr || !ReadExists(sendKey, subKey, &exists))
        return false;
    if (outExists != nullptr)
        *outExists = exists;
    return true;
}

bool __DatabaseExistsKey(DatabaseRef database, OBStringRef key, OBStringRef subKey)
{
    OBStringRef sendKey = __DatabaseResolveKey(database, key);
    return sendKey != nullptr && SendExists(sendKey, subKey);
}

/* True once the server answered, whether or not anything was there to
 * delete.  Without an answer the key may still be there (the command
 * could not even be made when memory ran short). */
bool __DatabaseDeleteKey(DatabaseRef database, OBStringRef key, OBStringRef subKey, DatabaseAccess access)
{
    OBStringRef sendKey = __DatabaseCheckedKey(database, key, access);
    if (sendKey == nullptr || !_DatabaseMayChangeField(database, sendKey, subKey, access))
        return false;
    OBHolder<OBTypeRef> reply(__DatabaseSendKeyCommand(OBSTR("HDEL"), OBSTR("DEL"), sendKey, subKey));
    return bool(reply);
}

bool DatabaseDeleteKey(DatabaseRef database, OBStringRef key, OBStringRef subKey)
{
    return __DatabaseDeleteKey(database, key, subKey, kDatabaseAccessWrite);
}

bool DatabaseSetKeyExpiration(DatabaseRef database, OBStringRef key, int32_t seconds)
{
    OBStringRef sendKey = __DatabaseCheckedKey(database, key, kDatabaseAccessWrite);
    return sendKey != nullptr && _DatabaseMaySetExpiration(database, sendKey, seconds) &&
           __DatabaseSetKeyExpiration(sendKey, seconds);
}

/* Zero or negative seconds make the server remove the key at once.  False
 * when no reply came (nothing is sent when memory runs short for the
 * seconds' text). */
bool __DatabaseSetKeyExpiration(OBStringRef key, int32_t seconds)
{
    OBHolder<OBStringRef> text(OBStringCreateWithFormat(nullptr, nullptr, OBSTR("%d"), int(seconds)));
    const OBTypeRef arguments[] = {OBSTR("EXPIRE"), key, text.get()};
    OBHolder<OBTypeRef> reply(__DatabaseSend(arguments));
    return bool(reply);
}

/* Redis answers -2 for a missing key and -1 for one without expiry. */
bool DatabaseGetKeyExpiration(DatabaseRef database, OBStringRef key, int64_t *outSeconds)
{
    OBStringRef sendKey = __DatabaseCheckedKey(database, key, kDatabaseAccessRead);
    if (sendKey == nullptr)
        return false;
    const OBTypeRef arguments[] = {OBSTR("TTL"), sendKey};
    OBHolder<OBTypeRef> reply(__DatabaseSend(arguments));
    int64_t seconds = 0;
    if (!_ObjectIsKind(reply.get(), OBNumberGetTypeID()) ||
        !OBNumberGetValue(static_cast<OBNumberRef>(reply.get()), kOBNumberSInt64Type, &seconds) || seconds < -1)
        return false;
    if (outSeconds != nullptr)
        *outSeconds = seconds;
    return true;
}

/* ---- Renaming and sets ---- */

bool DatabaseRenameKey(DatabaseRef database, OBStringRef key, OBStringRef newKey)
{
    if (!__DatabaseCheckSecurityLevelForKey(database, key, kDatabaseAccessWrite) ||
        !__DatabaseCheckSecurityLevelForKey(database, newKey, kDatabaseAccessWrite) ||
        !_DatabaseMayRenameOnto(database, newKey))
        return false;
    const OBTypeRef arguments[] = {OBSTR("RENAME"), key, newKey};
    OBHolder<OBTypeRef> reply(__DatabaseSend(arguments));
    return bool(reply);
}

bool DatabaseAddToSet(DatabaseRef database, OBStringRef key, OBTypeRef member)
{
    return ChangeSet(OBSTR("SADD"), kBoundedAddScript, database, key, member);
}

bool DatabaseRemoveFromSet(DatabaseRef database, OBStringRef key, OBTypeRef member)
{
    return ChangeSet(OBSTR("SREM"), nullptr, database, key, member);
}

/* ---- Listings ---- */

/* An unrestricted object's pattern goes to the server as given.  A
 * restricted object's never does: how long the server takes to match a
 * pattern depends on every key it is tried on, so a pattern aimed at
 * names the object may not read (another session's ID, one character at
 * a time) would read them by the time it takes, and a long one would hold
 * the server for every client.  Its listing asks for every name ("*" the
 * server answers without matching), so the server's work is the same
 * whatever the pattern; the names it may not read are dropped, and only
 * the rest are matched here. */
bool DatabaseCopyListOfKeys(DatabaseRef database, OBStringRef pattern, OBArrayRef *outKeys)
{
    if (IsUnrestricted(database))
        return CopyList(database, OBSTR("KEYS"), pattern, {NameFilter::Kind::Readable, {}}, outKeys);
    NameFilter filter{NameFilter::Kind::ReadableMatching, {}};
    if (!GetRestrictedPattern(pattern, &filter.pattern))
        return false;
    return CopyList(database, OBSTR("KEYS"), OBSTR("*"), filter, outKeys);
}

bool DatabaseCopyListOfSubKeys(DatabaseRef database, OBStringRef key, OBArrayRef *outSubKeys)
{
    return CopyListForKey(database, OBSTR("HKEYS"), key, outSubKeys);
}

bool DatabaseGetSetMembers(DatabaseRef database, OBStringRef key, OBArrayRef *outMembers)
{
    return CopyListForKey(database, OBSTR("SMEMBERS"), key, outMembers);
}

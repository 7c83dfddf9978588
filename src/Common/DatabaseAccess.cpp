// SPDX-License-Identifier: MIT
/*
 * DatabaseAccess.cpp - which keys an object may touch, and how.
 *
 * An object without a session (level -1) may do everything with a present
 * key.  A restricted object is judged by the first rule below whose key
 * test matches; suffix rules deliberately come before the later prefix
 * rules, so "users.x.config" is a configuration key, not a user record.
 */
#include "DatabaseCommand.h"

#include <cstring>
#include <span>

namespace {

/* Bits of the security level that the rules test. */
constexpr DatabaseSecurityLevel kSecurityBitsConfigWrite = 0x0C; /* both bits needed */
constexpr DatabaseSecurityLevel kSecurityBitPlixRead = 0x10;

enum class KeyTest { Prefix, Suffix };

enum class Grant {
    Refused,
    Allowed,
    OwnSession, /* only the object's own session key */
    ConfigBits, /* only with both bits of kSecurityBitsConfigWrite */
    PlixBit     /* only with kSecurityBitPlixRead */
};

struct AccessRule {
    KeyTest test;
    OBStringRef text;
    Grant read;
    Grant password;
    Grant write;
};

std::span<const AccessRule> AccessRules()
{
    using enum Grant;
    static const AccessRule rules[] = {
        {KeyTest::Prefix, OBSTR("session."), OwnSession, OwnSession, OwnSession},
        {KeyTest::Suffix, OBSTR(".config"), Allowed, ConfigBits, ConfigBits},
        {KeyTest::Suffix, OBSTR(".info"), Allowed, Refused, Refused},
        {KeyTest::Suffix, OBSTR(".environment"), Allowed, Refused, Refused},
        {KeyTest::Prefix, OBSTR("users."), Refused, Allowed, Refused},
        {KeyTest::Prefix, OBSTR("plix."), PlixBit, Refused, Refused},
        {KeyTest::Prefix, OBSTR("web.customizedViews."), Allowed, Refused, Refused},
        {KeyTest::Prefix, OBSTR("filter."), Allowed, Refused, Refused},
    };
    return rules;
}

bool RuleMatches(const AccessRule &rule, OBStringRef key)
{
    return rule.test == KeyTest::Prefix ? OBStringHasPrefix(key, rule.text) : OBStringHasSuffix(key, rule.text);
}

Grant GrantFor(const AccessRule &rule, DatabaseAccess access)
{
    switch (access) {
    case kDatabaseAccessRead: return rule.read;
    case kDatabaseAccessPassword: return rule.password;
    case kDatabaseAccessWrite: return rule.write;
    default: return Grant::Refused;
    }
}

bool IsGranted(Grant grant, DatabaseRef database, OBStringRef key)
{
    DatabaseSecurityLevel level = database->securityLevel;
    switch (grant) {
    case Grant::Allowed: return true;
    case Grant::OwnSession: return OBEqual(key, database->sessionKey);
    case Grant::ConfigBits: return (level & kSecurityBitsConfigWrite) == kSecurityBitsConfigWrite;
    case Grant::PlixBit: return (level & kSecurityBitPlixRead) != 0;
    case Grant::Refused: break;
    }
    return false;
}

const AccessRule *FirstMatchingRule(OBStringRef key)
{
    for (const AccessRule &rule : AccessRules()) {
        if (RuleMatches(rule, key))
            return &rule;
    }
    return nullptr;
}

/* A restricted object: the first matching rule decides; no rule, no access. */
bool CheckRestricted(DatabaseRef database, OBStringRef key, DatabaseAccess access)
{
    const AccessRule *rule = FirstMatchingRule(key);
    return rule != nullptr && IsGranted(GrantFor(*rule, access), database, key);
}

bool IsRestricted(DatabaseRef database, DatabaseAccess access)
{
    return access != kDatabaseAccessInternal && database != nullptr &&
           database->securityLevel != kDatabaseSecurityLevelUnrestricted;
}

/* Whether `key` is a user record to the access rules: the first rule it
 * matches is the users' one (so not "users.x.config"). */
bool IsUserRecord(OBStringRef key)
{
    const AccessRule *rule = FirstMatchingRule(key);
    return rule != nullptr && rule->test == KeyTest::Prefix && OBEqual(rule->text, OBSTR("users."));
}

/* Whether the object's session is logged in as the user of `key`, and
 * that login still stands.  Asked at each write: a logout in another
 * process, or a new password, counts at once. */
bool IsOwnUserRecord(DatabaseRef database, OBStringRef key)
{
    bool loggedIn = false;
    return _DatabaseReadSessionLoggedInAs(database, key, &loggedIn) && loggedIn;
}

/* A restricted object (not the login step) acting on a session record. */
bool IsRestrictedOnSessionRecord(DatabaseRef database, OBStringRef key, DatabaseAccess access)
{
    return IsRestricted(database, access) && key != nullptr && OBStringHasPrefix(key, OBSTR("session."));
}

/* Compared as the server sees it: a sub-key handed in as data names the
 * same field as a string of the same bytes. */
bool NamesField(OBTypeRef subKey, OBStringRef field)
{
    if (!_ObjectIsKind(subKey, OBDataGetTypeID()))
        return OBEqual(subKey, field);
    auto data = static_cast<OBDataRef>(subKey);
    const char *text = OBStringGetCStringPtr(field, kOBStringEncodingUTF8);
    size_t length = std::strlen(text);
    return size_t(OBDataGetLength(data)) == length && std::memcmp(OBDataGetBytePtr(data), text, length) == 0;
}

/* The fields that say who is logged in, and to which record of the user. */
bool NamesLoginField(OBTypeRef subKey)
{
    return NamesField(subKey, __kDatabaseAuthUserIdSubKey) || NamesField(subKey, __kDatabaseAuthGenerationSubKey);
}

/* Whether an argument puts at most `limit` bytes on the wire (numbers and
 * booleans are short).  A string is measured only when its characters
 * could take more; text without a C form (it holds U+0000) is converted
 * for that, and refused when memory runs short. */
bool FitsOnWire(OBTypeRef value, OBIndex limit)
{
    if (_ObjectIsKind(value, OBDataGetTypeID()))
        return OBDataGetLength(static_cast<OBDataRef>(value)) <= limit;
    if (!_ObjectIsKind(value, OBStringGetTypeID()))
        return true;
    auto string = static_cast<OBStringRef>(value);
    if (OBStringGetLength(string) <= limit / 4)
        return true;
    if (const char *text = OBStringGetCStringPtr(string, kOBStringEncodingUTF8))
        return std::strlen(text) <= size_t(limit);
    OBHolder<OBDataRef> bytes(OBStringCreateExternalRepresentation(nullptr, string, kOBStringEncodingUTF8, 0));
    return bytes && OBDataGetLength(bytes.get()) <= limit;
}

} // namespace

/* A restricted object may change the rest of its own session record, but
 * not the fields naming its logged-in user and the generation of that
 * user's record: they set the level of the session's objects at their
 * next authentication, so an object that wrote them could raise its own
 * rights.  Nor may it rename a key onto a
 * session record, which would bring such a field along. */
bool _DatabaseMayChangeField(DatabaseRef database, OBStringRef key, OBTypeRef subKey, DatabaseAccess access)
{
    if (IsRestrictedOnSessionRecord(database, key, access) && NamesLoginField(subKey))
        return false;
    /* The password kind opens every user's record, since the login step
     * checks a password at guest level; writing one is another matter: a
     * restricted object sets only the password of the user it is logged in
     * as.  (Changing another user's password takes the old one first.) */
    if (access == kDatabaseAccessPassword && IsRestricted(database, access) && IsUserRecord(key))
        return IsOwnUserRecord(database, key);
    return true;
}

/* A restricted object's own session record stays small: whoever can bind
 * a session (any guest of the web interface) must not grow the server
 * through it.  The field count is held on the server, where the write is
 * made (_DatabaseIsBoundedSessionWrite). */
bool _DatabaseMayWriteField(DatabaseRef database, OBStringRef key, OBTypeRef subKey, OBTypeRef value,
                            DatabaseAccess access)
{
    if (!_DatabaseMayChangeField(database, key, subKey, access))
        return false;
    if (!_DatabaseIsBoundedSessionWrite(database, key, access))
        return true;
    return (subKey == nullptr || FitsOnWire(subKey, kDatabaseSessionFieldNameLimit)) &&
           FitsOnWire(value, kDatabaseSessionFieldValueLimit);
}

bool _DatabaseIsBoundedSessionWrite(DatabaseRef database, OBStringRef key, DatabaseAccess access)
{
    return IsRestrictedOnSessionRecord(database, key, access);
}

bool _DatabaseMaySetExpiration(DatabaseRef database, OBStringRef key, int32_t seconds)
{
    return !IsRestrictedOnSessionRecord(database, key, kDatabaseAccessWrite) || seconds <= kDatabaseSessionLifetime;
}

void _DatabaseKeepSessionLifetime(DatabaseRef database, OBStringRef key, DatabaseAccess access)
{
    if (!IsRestrictedOnSessionRecord(database, key, access))
        return;
    int64_t seconds = 0;
    if (DatabaseGetKeyExpiration(database, key, &seconds) && seconds == -1)
        __DatabaseSetKeyExpiration(key, kDatabaseSessionUnusedLifetime);
}

bool _DatabaseMayRenameOnto(DatabaseRef database, OBStringRef newKey)
{
    return !IsRestrictedOnSessionRecord(database, newKey, kDatabaseAccessWrite);
}

bool __DatabaseCheckSecurityLevelForKey(DatabaseRef database, OBStringRef key, DatabaseAccess access)
{
    if (key == nullptr) {
        OBLog(5, "Unable to check security level for NULL key");
        return false;
    }
    if (access == kDatabaseAccessInternal)
        return true;
    /* Only internal writes may come without an object. */
    if (database == nullptr)
        return false;
    if (database->securityLevel == kDatabaseSecurityLevelUnrestricted)
        return true;
    if (access == kDatabaseAccessExists)
        return true;
    return CheckRestricted(database, key, access);
}

// SPDX-License-Identifier: MIT
/*
 * User.cpp - user records: one Redis hash per user under its user ID.
 */
#include "UserPrivate.h"

#include "DatabasePrivate.h"

#include <ObelCoreFoundation/OBHolder.hpp>

OB_CONST_STRING_DEFINE(kUserErrorDomain, "User management");
OB_CONST_STRING_DEFINE(kUserLoginGenerationSubKey, "login.generation");

namespace {

void ReportError(OBErrorRef *outError, OBStringRef message)
{
    if (outError == nullptr)
        return;
    const void *keys[] = {kOBErrorDescriptionKey};
    const void *values[] = {message};
    *outError = OBErrorCreateWithUserInfoKeysAndValues(nullptr, kUserErrorDomain, 0, keys, values, 1);
}

OBStringRef CreateUserId(OBStringRef userName)
{
    return OBStringCreateWithFormat(nullptr, nullptr, OBSTR("users.%@"), userName);
}

constexpr OBIndex kGenerationRandomBytes = 16;

/* A new "login.generation": random text no earlier record of the user
 * had, so no session logged in before matches it. */
OBStringRef CreateGeneration()
{
    OBHolder<OBDataRef> random(OBDataCreateWithRandomBytes(nullptr, kGenerationRandomBytes));
    return random ? OBDataCreateHexString(nullptr, random.get()) : nullptr;
}

/* Stores a password record with a new generation, which ends every
 * session logged in to the user, except the object's own when it is
 * logged in as that user: it takes the new generation along.  False when
 * nothing was stored, and when the own session could not take it along
 * (then logged out as well).  Only after the record was stored is a
 * background save worth asking for. */
bool StorePassword(DatabaseRef database, OBStringRef userId, OBStringRef password, DatabaseAccess access)
{
    OBHolder<OBStringRef> generation(userId != nullptr ? CreateGeneration() : nullptr);
    bool ownLogin = false;
    if (!generation || !_DatabaseReadSessionLoggedInAs(database, userId, &ownLogin) ||
        !__DatabaseSetPassword(database, userId, OBSTR("password"), password, kDatabasePasswordMethodSHA256, access,
                               kUserLoginGenerationSubKey, generation.get()))
        return false;
    bool keptLogin = !ownLogin || _DatabaseSetSessionGeneration(database, generation.get());
    DatabaseSave(database);
    return keptLogin;
}

void HandOut(OBStringRef userId, OBStringRef *outUserId)
{
    if (outUserId != nullptr)
        *outUserId = static_cast<OBStringRef>(OBRetain(userId));
}

} // namespace

bool _UserIdIsWellFormed(OBStringRef userId)
{
    return userId != nullptr && OBStringHasPrefix(userId, OBSTR("users.")) &&
           !OBStringHasSuffix(userId, OBSTR(".config")) && !OBStringHasSuffix(userId, OBSTR(".info")) &&
           !OBStringHasSuffix(userId, OBSTR(".environment"));
}

bool UserAdd(DatabaseRef database, OBStringRef userName, OBStringRef *outUserId)
{
    OBHolder<OBStringRef> userId(CreateUserId(userName));
    if (!_UserIdIsWellFormed(userId.get()) || DatabaseExistsKey(database, userId.get(), nullptr) ||
        !DatabaseSetValue(database, userId.get(), OBSTR("username"), userName))
        return false;
    HandOut(userId.get(), outUserId);
    return true;
}

bool UserFind(DatabaseRef database, OBStringRef userName, OBStringRef *outUserId, OBErrorRef *outError)
{
    OBHolder<OBStringRef> userId(CreateUserId(userName));
    if (!userId) {
        ReportError(outError, OBSTR("Unable to copy user ID for user name"));
        return false;
    }
    if (!_UserIdIsWellFormed(userId.get()) || !DatabaseExistsKey(database, userId.get(), nullptr)) {
        ReportError(outError, OBSTR("Unable to find user by ID"));
        return false;
    }
    HandOut(userId.get(), outUserId);
    return true;
}

bool UserReadExists(DatabaseRef database, OBStringRef userId, bool *outExists)
{
    bool exists = false;
    if (_UserIdIsWellFormed(userId) && !DatabaseReadKeyExists(database, userId, nullptr, &exists))
        return false;
    if (outExists != nullptr)
        *outExists = exists;
    return true;
}

bool UserExists(DatabaseRef database, OBStringRef userId, OBErrorRef *outError)
{
    if (userId == nullptr || !OBStringHasPrefix(userId, OBSTR("users."))) {
        ReportError(outError, OBSTR("Unable to find user due to malformed user ID"));
        return false;
    }
    if (!_UserIdIsWellFormed(userId) || !DatabaseExistsKey(database, userId, nullptr)) {
        ReportError(outError, OBSTR("Unable to find user"));
        return false;
    }
    return true;
}

/* A missing user ID must not fall back to the session key the way an
 * absent database key does: the user functions then touch nothing. */
bool UserRemove(DatabaseRef database, OBStringRef userId)
{
    return userId == nullptr || DatabaseDeleteKey(database, userId, nullptr);
}

bool UserCheckPassword(DatabaseRef database, OBStringRef userId, OBStringRef password, OBErrorRef *outError)
{
    if (_UserIdIsWellFormed(userId) &&
        _UserLoginThrottleCheck(database, userId, OBSTR("password"), password) == DatabasePasswordMatch::Match)
        return true;
    ReportError(outError, OBSTR("Password did not match"));
    return false;
}

bool UserSetPassword(DatabaseRef database, OBStringRef userId, OBStringRef password, OBErrorRef *outError)
{
    return StorePassword(database, userId, password, kDatabaseAccessPassword);
}

/* Knowing the old password is the right to set a new one: the write goes
 * through internal access, so a guest-level program may offer a change of
 * password to any user who can prove it. */
bool UserChangePassword(DatabaseRef database, OBStringRef userId, OBStringRef oldPassword, OBStringRef newPassword,
                        OBErrorRef *outError)
{
    if (!UserCheckPassword(database, userId, oldPassword, outError))
        return false;
    return StorePassword(database, userId, newPassword, kDatabaseAccessInternal);
}

bool UserSetSecurityLevel(DatabaseRef database, OBStringRef userId, int32_t level)
{
    if (userId == nullptr)
        return true;
    OBHolder<OBNumberRef> number(OBNumberCreate(nullptr, kOBNumberSInt32Type, &level));
    return number && DatabaseSetValue(database, userId, OBSTR("securityLevel"), number.get());
}

/* A stored level beyond the 32-bit range ("4294967295.0") gives the
 * nearest limit on every build; narrowing it through a long would give -1
 * (unrestricted) where long has 64 bits. */
int32_t UserGetSecurityLevel(DatabaseRef database, OBStringRef userId, OBErrorRef *outError)
{
    int32_t level = 0;
    UserReadSecurityLevel(database, userId, &level);
    return level;
}

bool UserReadSecurityLevel(DatabaseRef database, OBStringRef userId, int32_t *outLevel)
{
    double level = 0;
    if (userId != nullptr) {
        OBHolder<OBTypeRef> value(DatabaseCopyTypeValue(database, userId, OBSTR("securityLevel"), OBNumberGetTypeID()));
        if (!value)
            return false;
        if (OBGetTypeID(value.get()) == OBNumberGetTypeID())
            OBNumberGetValue(static_cast<OBNumberRef>(value.get()), kOBNumberFloat64Type, &level);
    }
    if (outLevel != nullptr)
        *outLevel = _DatabaseInt32FromDouble(level);
    return true;
}

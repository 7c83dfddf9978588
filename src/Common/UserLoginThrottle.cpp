/*
 * UserLoginThrottle.cpp - slowing down a password guesser.
 *
 * After kUserLoginFailureLimit failed checks of one user, each within
 * kUserLoginFailureWindow seconds of the one before, further checks of
 * that user fail at once, without comparing, until that many seconds
 * after the last failure.  The count lives in the user's record, so every
 * process that checks passwords sees the same one; it is written with
 * internal access (a guest-level login step must be able to count), and
 * read and cleared from outside only where the user record may be.
 */
#include "UserPrivate.h"

#include "DatabasePrivate.h"

#include <ObelCoreFoundation/OBHolder.hpp>

const int32_t kUserLoginFailureLimit = 5;
const double kUserLoginFailureWindow = 900.0; /* 15 minutes */

OB_CONST_STRING_DEFINE(kUserLoginFailuresSubKey, "login.failures");
OB_CONST_STRING_DEFINE(kUserLoginLastFailureSubKey, "login.lastFailure");

namespace {

double ReadNumber(DatabaseRef database, OBStringRef userId, OBStringRef subKey, DatabaseAccess access)
{
    OBHolder<OBTypeRef> value(__DatabaseCopyTypeValue(database, userId, subKey, OBNumberGetTypeID(), access));
    double number = 0;
    if (value && OBGetTypeID(value.get()) == OBNumberGetTypeID())
        OBNumberGetValue(static_cast<OBNumberRef>(value.get()), kOBNumberFloat64Type, &number);
    return number;
}

UserLoginFailures ReadFailures(DatabaseRef database, OBStringRef userId, DatabaseAccess access)
{
    UserLoginFailures state = {};
    state.failures = _DatabaseInt32FromDouble(ReadNumber(database, userId, kUserLoginFailuresSubKey, access));
    if (state.failures > 0)
        state.lastFailure = ReadNumber(database, userId, kUserLoginLastFailureSubKey, access);
    return state;
}

/* A last failure "in the future" means the wall clock was set back since:
 * the window is taken as over rather than let a clock step lock a user
 * out for as long as it jumped. */
bool WindowIsOpen(const UserLoginFailures &state, OBAbsoluteTime now)
{
    double elapsed = now - state.lastFailure;
    return state.failures > 0 && elapsed >= 0 && elapsed < kUserLoginFailureWindow;
}

bool IsLocked(const UserLoginFailures &state, OBAbsoluteTime now)
{
    return WindowIsOpen(state, now) && state.failures >= kUserLoginFailureLimit;
}

void ClearFailures(DatabaseRef database, OBStringRef userId, DatabaseAccess access)
{
    __DatabaseDeleteKey(database, userId, kUserLoginFailuresSubKey, access);
    __DatabaseDeleteKey(database, userId, kUserLoginLastFailureSubKey, access);
}

} // namespace

bool _UserLoginThrottleAdmit(DatabaseRef database, OBStringRef userId)
{
    OBAbsoluteTime now = OBAbsoluteTimeGetCurrent();
    UserLoginFailures state = ReadFailures(database, userId, kDatabaseAccessInternal);
    if (IsLocked(state, now))
        return false;
    /* Counting for a user without a record would make one. */
    if (!__DatabaseExistsKey(nullptr, userId, nullptr))
        return true;
    if (state.failures > 0 && !WindowIsOpen(state, now))
        ClearFailures(database, userId, kDatabaseAccessInternal);
    int64_t failures = 0;
    if (!__DatabaseIncrementField(database, userId, kUserLoginFailuresSubKey, 1, &failures, kDatabaseAccessInternal))
        return true; /* no count to be had (no reply): the comparison decides alone */
    if (failures > kUserLoginFailureLimit)
        return false; /* a check running beside this one took the last try */
    OBHolder<OBNumberRef> time(OBNumberCreate(nullptr, kOBNumberFloat64Type, &now));
    __DatabaseSetValue(database, userId, kUserLoginLastFailureSubKey, time.get(), kDatabaseAccessInternal);
    return true;
}

void _UserLoginThrottleSucceeded(DatabaseRef database, OBStringRef userId)
{
    ClearFailures(database, userId, kDatabaseAccessInternal);
}

bool UserGetLoginFailures(DatabaseRef database, OBStringRef userId, UserLoginFailures *outFailures)
{
    if (!_UserIdIsWellFormed(userId) || !__DatabaseCheckSecurityLevelForKey(database, userId, kDatabaseAccessRead))
        return false;
    UserLoginFailures state = ReadFailures(database, userId, kDatabaseAccessRead);
    OBAbsoluteTime now = OBAbsoluteTimeGetCurrent();
    state.locked = IsLocked(state, now);
    state.lockedUntil = state.locked ? state.lastFailure + kUserLoginFailureWindow : 0;
    if (outFailures != nullptr)
        *outFailures = state;
    return true;
}

bool UserResetLoginFailures(DatabaseRef database, OBStringRef userId)
{
    if (!_UserIdIsWellFormed(userId) || !__DatabaseCheckSecurityLevelForKey(database, userId, kDatabaseAccessWrite))
        return false;
    ClearFailures(database, userId, kDatabaseAccessWrite);
    return true;
}

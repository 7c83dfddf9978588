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

/* A missing field reads as 0; false when no answer came (refused, no
 * reply, or no memory for it). */
bool ReadNumber(DatabaseRef database, OBStringRef userId, OBStringRef subKey, DatabaseAccess access, double *outNumber)
{
    OBHolder<OBTypeRef> value(__DatabaseCopyTypeValue(database, userId, subKey, OBNumberGetTypeID(), access));
    if (!value)
        return false;
    *outNumber = 0;
    if (OBGetTypeID(value.get()) == OBNumberGetTypeID())
        OBNumberGetValue(static_cast<OBNumberRef>(value.get()), kOBNumberFloat64Type, outNumber);
    return true;
}

/* False when the count could not be read whole: a count without the time
 * of its last failure would read as a window long closed, and be cleared. */
bool ReadFailures(DatabaseRef database, OBStringRef userId, DatabaseAccess access, UserLoginFailures *outState)
{
    UserLoginFailures state = {};
    double failures = 0;
    if (!ReadNumber(database, userId, kUserLoginFailuresSubKey, access, &failures))
        return false;
    state.failures = _DatabaseInt32FromDouble(failures);
    if (state.failures > 0 && !ReadNumber(database, userId, kUserLoginLastFailureSubKey, access, &state.lastFailure))
        return false;
    *outState = state;
    return true;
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

/* Both fields in one command: a count without its time would read as a
 * window long closed.  False when refused or no reply came. */
bool ClearFailures(DatabaseRef database, OBStringRef userId, DatabaseAccess access)
{
    if (!__DatabaseCheckSecurityLevelForKey(database, userId, access))
        return false;
    const OBTypeRef arguments[] = {OBSTR("HDEL"), userId, kUserLoginFailuresSubKey, kUserLoginLastFailureSubKey};
    OBHolder<OBTypeRef> reply(__DatabaseSendCommand(int32_t(sizeof arguments / sizeof arguments[0]), arguments));
    return bool(reply);
}

} // namespace

bool _UserLoginThrottleAdmit(DatabaseRef database, OBStringRef userId)
{
    OBAbsoluteTime now = OBAbsoluteTimeGetCurrent();
    UserLoginFailures state;
    if (!ReadFailures(database, userId, kDatabaseAccessInternal, &state) || IsLocked(state, now))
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

bool _UserLoginThrottleSucceeded(DatabaseRef database, OBStringRef userId)
{
    return ClearFailures(database, userId, kDatabaseAccessInternal);
}

bool UserGetLoginFailures(DatabaseRef database, OBStringRef userId, UserLoginFailures *outFailures)
{
    if (!_UserIdIsWellFormed(userId) || !__DatabaseCheckSecurityLevelForKey(database, userId, kDatabaseAccessRead))
        return false;
    UserLoginFailures state;
    if (!ReadFailures(database, userId, kDatabaseAccessRead, &state))
        return false;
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
    return ClearFailures(database, userId, kDatabaseAccessWrite);
}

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

#include "DatabaseCommand.h"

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

/* The outcome of a compared check, recorded on the server in one step
 * with the lock looked at again there: checks running at the same time in
 * other processes cannot all slip in under the limit, and the record is
 * never left with a check counted that then matched.  The window and the
 * lock are those of WindowIsOpen and IsLocked.  Answers 1 for a match
 * that stands; 0 for a mismatch (counted) and for a check that came too
 * late (the lock was reached meanwhile; nothing written). */
OB_CONST_STRING_DEFINE(kRecordOutcomeScript, R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
local failures = tonumber(redis.call('HGET', KEYS[1], ARGV[1])) or 0
local last = tonumber(redis.call('HGET', KEYS[1], ARGV[2])) or 0
local now = tonumber(ARGV[3])
local elapsed = now - last
local open = failures > 0 and elapsed >= 0 and elapsed < tonumber(ARGV[6])
if open and failures >= tonumber(ARGV[5]) then return 0 end
if ARGV[4] == '1' then
  redis.call('HDEL', KEYS[1], ARGV[1], ARGV[2])
  return 1
end
if not open then failures = 0 end
redis.call('HSET', KEYS[1], ARGV[1], failures + 1, ARGV[2], ARGV[3])
return 0
)lua");

} // namespace

bool _UserLoginThrottleAdmit(DatabaseRef database, OBStringRef userId)
{
    UserLoginFailures state;
    return ReadFailures(database, userId, kDatabaseAccessInternal, &state) &&
           !IsLocked(state, OBAbsoluteTimeGetCurrent());
}

bool _UserLoginThrottleRecord(DatabaseRef database, OBStringRef userId, bool matched)
{
    if (!__DatabaseCheckSecurityLevelForKey(database, userId, kDatabaseAccessInternal))
        return false;
    OBAbsoluteTime now = OBAbsoluteTimeGetCurrent();
    double window = kUserLoginFailureWindow;
    OBHolder<OBNumberRef> time(OBNumberCreate(nullptr, kOBNumberFloat64Type, &now));
    OBHolder<OBNumberRef> limit(OBNumberCreate(nullptr, kOBNumberSInt32Type, &kUserLoginFailureLimit));
    OBHolder<OBNumberRef> seconds(OBNumberCreate(nullptr, kOBNumberFloat64Type, &window));
    if (!time || !limit || !seconds)
        return false;
    const OBTypeRef arguments[] = {OBSTR("EVAL"),
                                   kRecordOutcomeScript,
                                   OBSTR("1"),
                                   userId,
                                   kUserLoginFailuresSubKey,
                                   kUserLoginLastFailureSubKey,
                                   time.get(),
                                   matched ? OBSTR("1") : OBSTR("0"),
                                   limit.get(),
                                   seconds.get()};
    OBHolder<OBTypeRef> reply(__DatabaseSendCommand(int32_t(sizeof arguments / sizeof arguments[0]), arguments));
    int64_t answer = 0;
    return _ObjectIsKind(reply.get(), OBNumberGetTypeID()) &&
           OBNumberGetValue(static_cast<OBNumberRef>(reply.get()), kOBNumberSInt64Type, &answer) && answer == 1;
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

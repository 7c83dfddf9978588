// SPDX-License-Identifier: MIT
/*
 * UserLoginThrottle.cpp - slowing down a password guesser.
 *
 * Failed checks of a user are counted in the user's record, so every
 * process that checks passwords sees the same count.  From the
 * kUserLoginFailureLimit-th failure on, checks through a restricted object
 * fail at once, without comparing, for a lock that starts at
 * kUserLoginFailureWindow seconds after the last failure and doubles with
 * each further one, up to kUserLoginLockMaximum.  Below the limit,
 * failures add up while each comes within kUserLoginFailureWindow of the
 * one before; from the limit on they are kept until kUserLoginLockMaximum
 * after the lock ended, so a guesser who waits out one lock meets a longer
 * one.  A match, from any object, clears the count.
 *
 * The unrestricted object (root's own tools on the device) is never
 * refused: a guest-level guesser can then keep the web login of a user
 * locked, but never the device's administrator out of the device.  Its
 * failures count and its match clears like any other.
 *
 * The count is written with internal access (a guest-level login step
 * must be able to count), and read and cleared from outside only where the
 * user record may be.
 */
#include "UserPrivate.h"

#include "DatabaseCommand.h"
#include "DatabasePasswordRecord.h"

#include <ObelCoreFoundation/OBHolder.hpp>

#include <algorithm>
#include <cmath>
#include <initializer_list>

const int32_t kUserLoginFailureLimit = 5;
const double kUserLoginFailureWindow = 900.0; /* 15 minutes */
const double kUserLoginLockMaximum = 86400.0; /* a day */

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

/* How long restricted checks fail at once after the last of `failures`. */
double LockLength(int32_t failures)
{
    if (failures < kUserLoginFailureLimit)
        return 0;
    /* Doubled for each failure past the limit, up to the maximum: a few
     * steps, and no call into the mathematics library. */
    double length = kUserLoginFailureWindow;
    for (int32_t past = kUserLoginFailureLimit; past < failures && length < kUserLoginLockMaximum; past++)
        length *= 2;
    return std::min(length, kUserLoginLockMaximum);
}

/* A last failure "in the future" means the wall clock was set back since:
 * the lock is taken as over rather than let a clock step lock a user out
 * for as long as it jumped. */
bool IsLocked(const UserLoginFailures &state, OBAbsoluteTime now)
{
    double elapsed = now - state.lastFailure;
    return state.failures >= kUserLoginFailureLimit && elapsed >= 0 && elapsed < LockLength(state.failures);
}

/* Both fields in one command: a count without its time would read as a
 * window long closed.  False when refused or no reply came. */
bool ClearFailures(DatabaseRef database, OBStringRef userId, DatabaseAccess access)
{
    if (!__DatabaseCheckSecurityLevelForKey(database, userId, access))
        return false;
    const OBTypeRef arguments[] = {OBSTR("HDEL"), userId, kUserLoginFailuresSubKey, kUserLoginLastFailureSubKey};
    OBHolder<OBTypeRef> reply(__DatabaseSend(arguments));
    return bool(reply);
}

/* Both server-side steps of a check, in one script.  ARGV: the two fields
 * of the count, the limit, the first lock, the longest lock, the time now,
 * '1' when the object is restricted, then the step:
 *
 * "read", and the record's three fields: before a compare, the fields are
 * read in the same step as the lock is tested, and not at all for a
 * restricted object while the user is locked.  Answers {1, method, salt,
 * value}, or {0} when refused.
 *
 * "1" for a match, "0" for a mismatch: after a compare, the outcome is
 * recorded in one step with the lock looked at again there, so checks
 * running at the same time in other processes cannot all slip in under
 * the limit, and the record is never left with a check counted that then
 * matched.  Answers 1 for a match that stands; 0 for a mismatch (counted)
 * and for a restricted check that came too late (the lock was reached
 * meanwhile; nothing written).
 *
 * The lock is that of LockLength and IsLocked; a count stands while
 * `kept`, and not after a clock set back. */
OB_CONST_STRING_DEFINE(kCheckScript, R"lua(
local failuresField, lastField = ARGV[1], ARGV[2]
local limit, window, longest = tonumber(ARGV[3]), tonumber(ARGV[4]), tonumber(ARGV[5])
local now, restricted, step = tonumber(ARGV[6]), ARGV[7] == '1', ARGV[8]
local function lockLength(failures)
  if failures < limit then return 0 end
  return math.min(window * 2 ^ (failures - limit), longest)
end
local count = redis.call('HMGET', KEYS[1], failuresField, lastField)
local failures = tonumber(count[1]) or 0
local elapsed = now - (tonumber(count[2]) or 0)
local kept = lockLength(failures) + (failures < limit and window or longest)
if failures <= 0 or elapsed < 0 or elapsed >= kept then failures = 0 end
local locked = failures > 0 and elapsed < lockLength(failures)
if step == 'read' then
  if locked and restricted then return {0} end
  local record = redis.call('HMGET', KEYS[1], ARGV[9], ARGV[10], ARGV[11])
  return {1, record[1], record[2], record[3]}
end
if locked and restricted then return 0 end
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
if step == '1' then
  redis.call('HDEL', KEYS[1], failuresField, lastField)
  return 1
end
redis.call('HSET', KEYS[1], failuresField, failures + 1, lastField, ARGV[6])
return 0
)lua");

/* The arguments both steps share, ARGV 1 to 7; made once per check. */
class ThrottleArguments {
public:
    explicit ThrottleArguments(DatabaseRef database) : restricted_(IsRestricted(database))
    {
        OBAbsoluteTime now = OBAbsoluteTimeGetCurrent();
        double window = kUserLoginFailureWindow;
        double longest = kUserLoginLockMaximum;
        now_.reset(OBNumberCreate(nullptr, kOBNumberFloat64Type, &now));
        limit_.reset(OBNumberCreate(nullptr, kOBNumberSInt32Type, &kUserLoginFailureLimit));
        window_.reset(OBNumberCreate(nullptr, kOBNumberFloat64Type, &window));
        longest_.reset(OBNumberCreate(nullptr, kOBNumberFloat64Type, &longest));
    }

    /* False when memory ran short for one of them. */
    bool complete() const { return now_ && limit_ && window_ && longest_; }

    /* Runs a step of the script on the user's record: these arguments,
     * then `step`; the reply (owned) or NULL. */
    OBTypeRef send(OBStringRef userId, std::initializer_list<OBTypeRef> step) const
    {
        OBTypeRef arguments[16] = {OBSTR("EVAL"),
                                   kCheckScript,
                                   OBSTR("1"),
                                   userId,
                                   kUserLoginFailuresSubKey,
                                   kUserLoginLastFailureSubKey,
                                   limit_.get(),
                                   window_.get(),
                                   longest_.get(),
                                   now_.get(),
                                   restricted_ ? OBSTR("1") : OBSTR("0")};
        int32_t count = 11;
        for (OBTypeRef argument : step)
            arguments[count++] = argument;
        return __DatabaseSendCommand(count, arguments);
    }

private:
    static bool IsRestricted(DatabaseRef database)
    {
        return DatabaseGetSecurityLevel(database) != kDatabaseSecurityLevelUnrestricted;
    }

    bool restricted_;
    OBHolder<OBNumberRef> now_, limit_, window_, longest_;
};

/* The reply's integer, or -1 when it is none. */
int64_t ReplyInteger(OBTypeRef reply)
{
    int64_t answer = -1;
    if (!_ObjectIsKind(reply, OBNumberGetTypeID()) ||
        !OBNumberGetValue(static_cast<OBNumberRef>(reply), kOBNumberSInt64Type, &answer))
        return -1;
    return answer;
}

enum class Admission { Admitted, Refused, NoAnswer };

/* The read step's answer; when admitted, the record's three fields
 * (borrowed from `reply`). */
Admission AdmissionOf(OBTypeRef reply, OBTypeRef (&fields)[3])
{
    if (!_ObjectIsKind(reply, OBArrayGetTypeID()))
        return Admission::NoAnswer;
    auto array = static_cast<OBArrayRef>(reply);
    OBIndex count = OBArrayGetCount(array);
    int64_t answer = count > 0 ? ReplyInteger(OBArrayGetValueAtIndex(array, 0)) : -1;
    if (answer == 0 && count == 1)
        return Admission::Refused;
    if (answer != 1 || count != 4)
        return Admission::NoAnswer;
    for (OBIndex i = 0; i < 3; i++)
        fields[i] = OBArrayGetValueAtIndex(array, i + 1);
    return Admission::Admitted;
}

} // namespace

DatabasePasswordMatch _UserLoginThrottleCheck(DatabaseRef database, OBStringRef userId, OBStringRef prefix,
                                              OBStringRef password)
{
    if (!__DatabaseCheckSecurityLevelForKey(database, userId, kDatabaseAccessPassword))
        return DatabasePasswordMatch::Unknown;
    DatabasePasswordSubKeys keys = _DatabasePasswordSubKeys(prefix);
    ThrottleArguments arguments(database);
    if (!keys.complete() || !arguments.complete())
        return DatabasePasswordMatch::Unknown;

    OBHolder<OBTypeRef> record(
        arguments.send(userId, {OBSTR("read"), keys.method.get(), keys.salt.get(), keys.crypt.get()}));
    OBTypeRef fields[3] = {};
    switch (AdmissionOf(record.get(), fields)) {
    case Admission::Refused: return DatabasePasswordMatch::Mismatch; /* locked: nothing compared */
    case Admission::NoAnswer: return DatabasePasswordMatch::Unknown;
    case Admission::Admitted: break;
    }
    DatabasePasswordMatch match = _DatabaseMatchPasswordFields(fields[0], fields[1], fields[2], password);
    if (match == DatabasePasswordMatch::Unknown)
        return match;

    /* The outcome is recorded with internal access: the login step of a
     * guest-level program counts too. */
    OBHolder<OBTypeRef> reply(
        arguments.send(userId, {match == DatabasePasswordMatch::Match ? OBSTR("1") : OBSTR("0")}));
    return ReplyInteger(reply.get()) == 1 ? DatabasePasswordMatch::Match : DatabasePasswordMatch::Mismatch;
}

bool UserGetLoginFailures(DatabaseRef database, OBStringRef userId, UserLoginFailures *outFailures)
{
    if (!_UserIdIsWellFormed(userId) || !__DatabaseCheckSecurityLevelForKey(database, userId, kDatabaseAccessRead))
        return false;
    UserLoginFailures state;
    if (!ReadFailures(database, userId, kDatabaseAccessRead, &state))
        return false;
    state.locked = IsLocked(state, OBAbsoluteTimeGetCurrent());
    state.lockedUntil = state.locked ? state.lastFailure + LockLength(state.failures) : 0;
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

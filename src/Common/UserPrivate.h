/*
 * UserPrivate.h - what the user account modules share.
 */
#ifndef COMMON_USER_PRIVATE_H
#define COMMON_USER_PRIVATE_H

#include <Common/User.h>

/* Whether `userId` can name an account: it begins with "users." and does
 * not end like a configuration, info or environment key, which the access
 * rules treat as such keys and not as user records. */
bool _UserIdIsWellFormed(OBStringRef userId);

/* Before a password of the user is compared: false when the check must
 * fail at once, without comparing (too many recent failures, or the count
 * could not be read). */
bool _UserLoginThrottleAdmit(DatabaseRef database, OBStringRef userId);
/* After the password was compared: records the outcome in one step (a
 * match starts the count again, a mismatch counts) and tells whether the
 * check stands as a match.  False for a mismatch, for a match that came
 * after other checks reached the lock, and when no reply came. */
bool _UserLoginThrottleRecord(DatabaseRef database, OBStringRef userId, bool matched);

#endif

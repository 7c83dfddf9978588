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
 * fail at once (too many recent failures).  Counts the coming check as a
 * failure, so that checks running at the same time in other processes
 * cannot all slip in under the limit. */
bool _UserLoginThrottleAdmit(DatabaseRef database, OBStringRef userId);
/* After the password matched: the count starts again.  False when it could
 * not be cleared: the check then stays counted as failed, and fails. */
bool _UserLoginThrottleSucceeded(DatabaseRef database, OBStringRef userId);

#endif

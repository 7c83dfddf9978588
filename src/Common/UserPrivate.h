/* SPDX-License-Identifier: MIT */
/*
 * UserPrivate.h - what the user account modules share.
 */
#ifndef COMMON_USER_PRIVATE_H
#define COMMON_USER_PRIVATE_H

#include <Common/User.h>

#include "DatabasePrivate.h"

/* Whether `userId` can name an account: it begins with "users." and does
 * not end like a configuration, info or environment key, which the access
 * rules treat as such keys and not as user records. */
bool _UserIdIsWellFormed(OBStringRef userId);

/* A password of the record under `userId` (the fields under `prefix`)
 * checked through the login throttle: read with its count in one step,
 * compared, and the outcome recorded in one more.  A restricted object is
 * refused without comparing (Mismatch) while the user is locked; the
 * unrestricted one never is.  Match only for a match that stands (not
 * one that came after other checks reached the lock); Unknown when
 * nothing could be compared (refused access, no reply, memory that ran
 * short), which counts nothing. */
DatabasePasswordMatch _UserLoginThrottleCheck(DatabaseRef database, OBStringRef userId, OBStringRef prefix,
                                              OBStringRef password);

#endif

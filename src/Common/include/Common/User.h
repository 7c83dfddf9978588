/* SPDX-License-Identifier: MIT */
/*
 * User.h - user accounts in the configuration database.
 *
 * A user is named by its user ID, the key of its record: "users." followed
 * by the user name, used unchanged.  An ID ending in ".config", ".info" or
 * ".environment" names no user: the access rules treat such a key as a
 * configuration, info or environment key, which restricted levels may
 * write or read.  Error out-parameters may be NULL; on
 * failure they receive a new error of kUserErrorDomain (code 0, the message
 * under kOBErrorDescriptionKey) that the caller releases.  A user-ID
 * out-parameter receives, on success only, a reference the caller releases.
 */
#ifndef COMMON_USER_H
#define COMMON_USER_H

#include <Common/Database.h>

OB_EXTERN_C_BEGIN

OB_EXPORT extern const OBStringRef kUserErrorDomain; /* "User management" */

/* False when a record of that name exists, and when the record was not
 * written (refused, or no reply: it may then have been written). */
OB_EXPORT bool UserAdd(DatabaseRef database, OBStringRef userName, OBStringRef *outUserId);
OB_EXPORT bool UserFind(DatabaseRef database, OBStringRef userName, OBStringRef *outUserId,
                        OBErrorRef *outError);
OB_EXPORT bool UserExists(DatabaseRef database, OBStringRef userId, OBErrorRef *outError);
/* UserExists for a caller that must tell no answer from no user: false
 * when refused or no reply came (memory that ran short included;
 * *outExists is left alone); true otherwise, with *outExists telling
 * whether userId names a user (never for a malformed ID). */
OB_EXPORT bool UserReadExists(DatabaseRef database, OBStringRef userId, bool *outExists);
/* True when the server answered (also when there was no record) and for
 * a NULL user ID, which touches nothing; false when refused or no reply
 * came. */
OB_EXPORT bool UserRemove(DatabaseRef database, OBStringRef userId);
/* Every check counts in the user's failed checks (see below): a mismatch
 * adds one, a match clears them.  Through a restricted object, false
 * ("Password did not match") also while the user is locked; then nothing
 * is compared.  The unrestricted object is never refused. */
OB_EXPORT bool UserCheckPassword(DatabaseRef database, OBStringRef userId, OBStringRef password,
                                 OBErrorRef *outError);
/* Stores the password and asks for a background save; false when it was
 * not stored (refused, or no reply).  A restricted object may set only the
 * password of the user its session is logged in as.  A new password ends
 * every session logged in to the user but the object's own; false also
 * when that one could not be kept logged in (the password is stored). */
OB_EXPORT bool UserSetPassword(DatabaseRef database, OBStringRef userId, OBStringRef password,
                               OBErrorRef *outError);
/* Checks the old password first (as UserCheckPassword, throttled alike);
 * after a match any object may store the new one, whoever its session's
 * user is. */
OB_EXPORT bool UserChangePassword(DatabaseRef database, OBStringRef userId, OBStringRef oldPassword,
                                  OBStringRef newPassword, OBErrorRef *outError);
/* False when the level was not stored (refused, or no reply); true for a
 * NULL user ID, which touches nothing. */
OB_EXPORT bool UserSetSecurityLevel(DatabaseRef database, OBStringRef userId, int32_t level);
/* 0 when the record or its level is missing or unreadable; a stored level
 * beyond the 32-bit range gives the nearest limit. */
OB_EXPORT int32_t UserGetSecurityLevel(DatabaseRef database, OBStringRef userId,
                                       OBErrorRef *outError);
/* UserGetSecurityLevel for a caller that must tell no answer from a
 * missing level: false when refused or no reply came (*outLevel is left
 * alone); true otherwise, with the level UserGetSecurityLevel gives. */
OB_EXPORT bool UserReadSecurityLevel(DatabaseRef database, OBStringRef userId, int32_t *outLevel);

/* ---- Failed password checks ----
 * Each mismatch of a user's password adds one to the count kept in the
 * user's record ("login.failures", "login.lastFailure" in absolute time);
 * a match, through any object, clears it.  From kUserLoginFailureLimit
 * failures on, checks through a restricted object (UserCheckPassword,
 * UserChangePassword, DatabaseCheckPassword on a user record) fail at once,
 * without comparing, until kUserLoginFailureWindow seconds after the last
 * failure, twice as long for each failure beyond the limit, at most
 * kUserLoginLockMaximum.  Below the limit a failure more than
 * kUserLoginFailureWindow after the one before starts the count again;
 * from the limit on, one more than kUserLoginLockMaximum after the lock
 * ended does.  The unrestricted object is never refused, and a last
 * failure later than now (the wall clock was set back) locks nobody. */
OB_EXPORT extern const int32_t kUserLoginFailureLimit; /* 5 */
OB_EXPORT extern const double kUserLoginFailureWindow; /* 900 seconds */
OB_EXPORT extern const double kUserLoginLockMaximum;   /* 86400 seconds */

typedef struct {
    int32_t failures;         /* failed checks counted so far */
    double lastFailure;       /* absolute time of the last one; 0 without */
    bool locked;              /* restricted checks fail at once now */
    double lockedUntil;       /* absolute time the lock ends; 0 when not locked */
} UserLoginFailures;

/* The count of the user's failed checks; false when the object may not
 * read the user's record, or when the count could not be read. */
OB_EXPORT bool UserGetLoginFailures(DatabaseRef database, OBStringRef userId,
                                    UserLoginFailures *outFailures);
/* Clears the count (and so a lock); false when the object may not write
 * the user's record. */
OB_EXPORT bool UserResetLoginFailures(DatabaseRef database, OBStringRef userId);

OB_EXTERN_C_END

#endif

/*
 * User.h - user accounts in the configuration database.
 *
 * A user is named by its user ID, the key of its record: "users." followed
 * by the user name, used unchanged.  Error out-parameters may be NULL; on
 * failure they receive a new error of kUserErrorDomain (code 0, the message
 * under kOBErrorDescriptionKey) that the caller releases.  A user-ID
 * out-parameter receives, on success only, a reference the caller releases.
 */
#ifndef COMMON_USER_H
#define COMMON_USER_H

#include <Common/Database.h>

OB_EXTERN_C_BEGIN

OB_EXPORT extern const OBStringRef kUserErrorDomain; /* "User management" */

OB_EXPORT bool UserAdd(DatabaseRef database, OBStringRef userName, OBStringRef *outUserId);
OB_EXPORT bool UserFind(DatabaseRef database, OBStringRef userName, OBStringRef *outUserId,
                        OBErrorRef *outError);
OB_EXPORT bool UserExists(DatabaseRef database, OBStringRef userId, OBErrorRef *outError);
OB_EXPORT bool UserRemove(DatabaseRef database, OBStringRef userId);
OB_EXPORT bool UserCheckPassword(DatabaseRef database, OBStringRef userId, OBStringRef password,
                                 OBErrorRef *outError);
OB_EXPORT bool UserSetPassword(DatabaseRef database, OBStringRef userId, OBStringRef password,
                               OBErrorRef *outError);
OB_EXPORT bool UserChangePassword(DatabaseRef database, OBStringRef userId, OBStringRef oldPassword,
                                  OBStringRef newPassword, OBErrorRef *outError);
OB_EXPORT bool UserSetSecurityLevel(DatabaseRef database, OBStringRef userId, int32_t level);
/* 0 when the record or its level is missing or unreadable; a stored level
 * beyond the 32-bit range gives the nearest limit. */
OB_EXPORT int32_t UserGetSecurityLevel(DatabaseRef database, OBStringRef userId,
                                       OBErrorRef *outError);

OB_EXTERN_C_END

#endif

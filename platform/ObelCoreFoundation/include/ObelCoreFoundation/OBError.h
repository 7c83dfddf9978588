/* SPDX-License-Identifier: MIT */
/*
 * OBError.h - error objects: a domain, a code and user information.
 */
#ifndef OB_ERROR_H
#define OB_ERROR_H

#include <ObelCoreFoundation/OBArray.h>
#include <ObelCoreFoundation/OBBase.h>

OB_EXTERN_C_BEGIN

typedef const struct __OBError *OBErrorRef;
typedef OBStringRef OBErrorDomain;

OB_EXPORT extern const OBStringRef kOBErrorDomainPOSIX;    /* "OBErrorDomainPOSIX" */
OB_EXPORT extern const OBStringRef kOBErrorDescriptionKey; /* "OBErrorDescription" */

OB_EXPORT OBTypeID OBErrorGetTypeID(void);
/* keys and values are objects; both are retained by the error. */
OB_EXPORT OBErrorRef OBErrorCreateWithUserInfoKeysAndValues(OBAllocatorRef allocator,
                                                            OBErrorDomain domain, OBIndex code,
                                                            const void *const *userInfoKeys,
                                                            const void *const *userInfoValues,
                                                            OBIndex numUserInfoValues);
OB_EXPORT OBErrorDomain OBErrorGetDomain(OBErrorRef error);
OB_EXPORT OBIndex OBErrorGetCode(OBErrorRef error);
/* A new reference to the user information (never NULL). */
OB_EXPORT OBDictionaryRef OBErrorCopyUserInfo(OBErrorRef error);
/* The kOBErrorDescriptionKey text, or a text made of domain and code. */
OB_EXPORT OBStringRef OBErrorCopyDescription(OBErrorRef error);

OB_EXTERN_C_END

#endif

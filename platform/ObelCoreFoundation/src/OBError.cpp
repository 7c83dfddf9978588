// SPDX-License-Identifier: MIT
/*
 * OBError.cpp - error objects.
 */
#include "OBPrivate.h"

// Error objects tie a domain string and a code to a dictionary of details, and turn them into
// text. An error owns a reference to its domain and its dictionary from creation until
// ErrorFinalize, and nothing here changes the fields in between. The readers check the object's
// kind and answer null or 0 for anything else. ErrorCopyDescription wraps the message from
// OBErrorCopyDescription, which prefers a string stored under kOBErrorDescriptionKey and otherwise
// builds one from domain and code.
struct __OBError {
    OBRuntimeBase base;
    OBStringRef domain;
    OBIndex code;
    OBDictionaryRef userInfo;
};

OB_CONST_STRING_DEFINE(kOBErrorDomainPOSIX, "OBErrorDomainPOSIX");
OB_CONST_STRING_DEFINE(kOBErrorDescriptionKey, "OBErrorDescription");

namespace {

void ErrorFinalize(OBTypeRef object)
{
    auto *error = static_cast<const __OBError *>(object);
    OBRelease(error->domain);
    OBRelease(error->userInfo);
}

OBStringRef ErrorCopyDescription(OBTypeRef object)
{
    auto *error = static_cast<const __OBError *>(object);
    // This is an owned reference; the format only reads it, so it is released below.
    OBStringRef description = OBErrorCopyDescription(error);
    OBStringRef text = OBStringCreateWithFormat(nullptr, nullptr, OBSTR("Error Domain=%@ Code=%ld \"%@\""),
                                                error->domain, long(error->code), description);
    OBRelease(description);
    return text;
}

const OBRuntimeClass kErrorClass = {
    0, "OBError", sizeof(__OBError), nullptr, ErrorFinalize, nullptr, nullptr, ErrorCopyDescription,
};

} // namespace

OB_REGISTER_BUILTIN_CLASS(_kOBErrorTypeID, kErrorClass);

OBTypeID OBErrorGetTypeID(void)
{
    return _kOBErrorTypeID;
}

OBErrorRef OBErrorCreateWithUserInfoKeysAndValues(OBAllocatorRef allocator, OBErrorDomain domain, OBIndex code,
                                                  const void *const *userInfoKeys, const void *const *userInfoValues,
                                                  OBIndex numUserInfoValues)
{
    if (domain == nullptr)
        return nullptr;
    auto *error =
        const_cast<__OBError *>(static_cast<const __OBError *>(__OBCreateInstance(allocator, _kOBErrorTypeID, 0)));
    if (error == nullptr)
        return nullptr;
    error->domain = static_cast<OBStringRef>(OBRetain(domain));
    error->code = code;
    // The dictionary comes from the error's own allocator.
    error->userInfo = OBDictionaryCreate(error->base._allocator, const_cast<const void **>(userInfoKeys),
                                         const_cast<const void **>(userInfoValues), numUserInfoValues);
    // The release gives back the domain retained above as well. No error without a dictionary
    // reaches a caller, so the readers use userInfo unchecked.
    if (error->userInfo == nullptr) {
        OBRelease(error);
        return nullptr;
    }
    return error;
}

OBErrorDomain OBErrorGetDomain(OBErrorRef error)
{
    // The domain is borrowed and lives as long as the error, whereas OBErrorCopyUserInfo returns a
    // reference the caller must release.
    return __OBIsKind(error, _kOBErrorTypeID) ? error->domain : nullptr;
}

OBIndex OBErrorGetCode(OBErrorRef error)
{
    return __OBIsKind(error, _kOBErrorTypeID) ? error->code : 0;
}

OBDictionaryRef OBErrorCopyUserInfo(OBErrorRef error)
{
    return __OBIsKind(error, _kOBErrorTypeID) ? static_cast<OBDictionaryRef>(OBRetain(error->userInfo)) : nullptr;
}

OBStringRef OBErrorCopyDescription(OBErrorRef error)
{
    if (!__OBIsKind(error, _kOBErrorTypeID))
        return nullptr;
    OBTypeRef description = OBDictionaryGetValue(error->userInfo, kOBErrorDescriptionKey);
    // A value of another type under this key is ignored. Without a string, code 2 in the POSIX
    // domain reads "The operation could not be completed (OBErrorDomainPOSIX error 2)".
    if (OBGetTypeID(description) == _kOBStringTypeID)
        return static_cast<OBStringRef>(OBRetain(description));
    return OBStringCreateWithFormat(nullptr, nullptr, OBSTR("The operation could not be completed (%@ error %ld)"),
                                    error->domain, long(error->code));
}

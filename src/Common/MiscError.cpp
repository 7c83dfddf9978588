/*
 * MiscError.cpp - the one form of error objects: default allocator, a
 * domain, code 0 and the message as the only user information.
 */
#include <Common/Misc.h>

#include <openssl/err.h>

OB_CONST_STRING_DEFINE(kErrorApplicationDomain, "Application error");
OB_CONST_STRING_DEFINE(kErrorOpenSSLDomain, "OpenSSL error");

namespace {

OBErrorRef __ErrorCreate(OBStringRef domain, OBStringRef message)
{
    const void *keys[] = {kOBErrorDescriptionKey};
    const void *values[] = {message};
    return OBErrorCreateWithUserInfoKeysAndValues(nullptr, domain, 0, keys, values, 1);
}

} // namespace

OBErrorRef _ErrorCreateApplicationError(const void *, OBStringRef message)
{
    return __ErrorCreate(kErrorApplicationDomain, message);
}

OBErrorRef _ErrorCreatePosixError(const void *, OBStringRef message)
{
    return __ErrorCreate(kOBErrorDomainPOSIX, message);
}

OBErrorRef _ErrorCreateOpenSSLError(void)
{
    unsigned long code = ERR_get_error();
    // ERR_error_string without a buffer of ours renders into OpenSSL's one
    // static buffer: copy the text before anything else can overwrite it.
    OBStringRef message = OBStringCreateWithCString(nullptr, ERR_error_string(code, nullptr), kOBStringEncodingUTF8);
    OBErrorRef error = __ErrorCreate(kErrorOpenSSLDomain, message);
    OBRelease(message);
    return error;
}

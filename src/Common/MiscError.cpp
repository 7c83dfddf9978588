// SPDX-License-Identifier: MIT
/*
 * MiscError.cpp - the one form of error objects: default allocator, a
 * domain, code 0 and the message as the only user information.
 */
#include <Common/Misc.h>

#include "OBOptionalLibrary.hpp"

#include <openssl/err.h>

static_assert(OPENSSL_VERSION_MAJOR == 3, "kOBLibcryptoSoname names OpenSSL 3's libcrypto");

OB_CONST_STRING_DEFINE(kErrorApplicationDomain, "Application error");
OB_CONST_STRING_DEFINE(kErrorOpenSSLDomain, "OpenSSL error");

namespace {

/* libcrypto's error queue, loaded by the first OpenSSL error object: only
 * a program that uses OpenSSL itself has errors queued there. */
struct ErrorQueue {
    decltype(&ERR_get_error) getError;
    decltype(&ERR_error_string) errorString;
};

constinit OBOptionalLibrary<ErrorQueue> gLibcrypto(kOBLibcryptoSoname, [](void *handle, ErrorQueue &f) {
    return OBOptionalLibraryFind(handle, "ERR_get_error", f.getError) &&
           OBOptionalLibraryFind(handle, "ERR_error_string", f.errorString);
});

/* OpenSSL's text for the earliest queued error, or why there is no OpenSSL. */
OBStringRef __ErrorCreateOpenSSLMessage()
{
    const ErrorQueue *queue = gLibcrypto.functions();
    if (queue == nullptr)
        return OBStringCreateWithFormat(nullptr, nullptr, OBSTR("OpenSSL is not available: %s"), gLibcrypto.failure());
    // ERR_error_string without a buffer of ours renders into OpenSSL's one
    // static buffer: copy the text before anything else can overwrite it.
    return OBStringCreateWithCString(nullptr, queue->errorString(queue->getError(), nullptr), kOBStringEncodingUTF8);
}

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
    OBStringRef message = __ErrorCreateOpenSSLMessage();
    OBErrorRef error = __ErrorCreate(kErrorOpenSSLDomain, message);
    OBRelease(message);
    return error;
}

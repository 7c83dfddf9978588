// SPDX-License-Identifier: MIT
/*
 * DatabasePassword.cpp - password records: a method, a salt and the value
 * computed from salt and password, in three sub-keys of a hash.
 */
#include "DatabaseCommand.h"
#include "DatabasePasswordRecord.h"
#include "OBOptionalLibrary.hpp"
#include "UserPrivate.h"

#include <ObelCoreFoundation/OBHolder.hpp>

#include <cerrno>
#include <crypt.h>
#include <cstring>

OB_CONST_STRING_DEFINE(kDatabasePasswordMethodPlain, "kDatabasePasswordMethodPlain");
OB_CONST_STRING_DEFINE(kDatabasePasswordMethodCrypt, "kDatabasePasswordMethodCrypt");
OB_CONST_STRING_DEFINE(kDatabasePasswordMethodCryptMd5, "kDatabasePasswordMethodCryptMd5");
OB_CONST_STRING_DEFINE(kDatabasePasswordMethodSHA256, "kDatabasePasswordMethodSHA256");

namespace {

const char __kDatabasePasswordCryptSaltChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789./";

enum class Method { Plain, Crypt, CryptMd5, SHA256, Unknown };

constexpr size_t kCryptBufferSize = 9; /* traditional crypt reads 8 bytes */
constexpr size_t kCryptMd5BufferSize = 128;
constexpr OBIndex kCryptSaltLength = 2;
constexpr OBIndex kCryptMd5SaltLength = 12;
constexpr OBIndex kSHA256SaltLength = 8;

/* libcrypt, loaded by the first password of a crypt method. */
struct Crypt {
    decltype(&::crypt) crypt;
};

constinit OBOptionalLibrary<Crypt> gLibcrypt(kOBLibcryptSoname, [](void *handle, Crypt &f) {
    return OBOptionalLibraryFind(handle, "crypt", f.crypt);
});

Method MethodOf(OBStringRef method)
{
    if (OBEqual(method, kDatabasePasswordMethodPlain))
        return Method::Plain;
    if (OBEqual(method, kDatabasePasswordMethodCrypt))
        return Method::Crypt;
    if (OBEqual(method, kDatabasePasswordMethodCryptMd5))
        return Method::CryptMd5;
    if (OBEqual(method, kDatabasePasswordMethodSHA256))
        return Method::SHA256;
    return Method::Unknown;
}

/* The password's UTF-8 bytes, cut to what the buffer holds and terminated,
 * so that set and check shorten a long password alike.  False when they
 * could not be had: the empty text left would stand for the password. */
bool CopyPasswordText(OBStringRef password, char *buffer, size_t size)
{
    buffer[0] = '\0';
    OBHolder<OBDataRef> bytes(OBStringCreateExternalRepresentation(nullptr, password, kOBStringEncodingUTF8, 0));
    if (!bytes)
        return false;
    size_t length = size_t(OBDataGetLength(bytes.get()));
    if (length > size - 1)
        length = size - 1;
    std::memcpy(buffer, OBDataGetBytePtr(bytes.get()), length);
    buffer[length] = '\0';
    return true;
}

/* crypt's result as data; NULL when crypt gave no usable result (no
 * result, or a failure token starting with '*') or libcrypt cannot be loaded. */
OBDataRef CreateCryptValue(OBStringRef password, const char *salt, size_t bufferSize)
{
    const Crypt *library = gLibcrypt.functions();
    if (library == nullptr)
        return nullptr;
    char text[kCryptMd5BufferSize];
    if (!CopyPasswordText(password, text, bufferSize)) {
        errno = ENOMEM;
        return nullptr;
    }
    const char *result = library->crypt(text, salt);
    std::memset(text, 0, sizeof text);
    if (result == nullptr || result[0] == '*' || result[0] == '\0')
        return nullptr;
    return OBDataCreate(nullptr, reinterpret_cast<const uint8_t *>(result), OBIndex(std::strlen(result)));
}

OBDataRef CreateSHA256Value(OBDataRef salt, OBStringRef password)
{
    OBHolder<OBMutableDataRef> joined(OBDataCreateMutableCopy(nullptr, 0, salt));
    OBHolder<OBDataRef> bytes(OBStringCreateExternalRepresentation(nullptr, password, kOBStringEncodingUTF8, 0));
    if (!joined || !bytes)
        return nullptr;
    OBDataAppendBytes(joined.get(), OBDataGetBytePtr(bytes.get()), OBDataGetLength(bytes.get()));
    /* An append that found no room leaves the salt alone, whose digest
     * would match the empty password. */
    if (OBDataGetLength(joined.get()) != OBDataGetLength(salt) + OBDataGetLength(bytes.get())) {
        errno = ENOMEM;
        return nullptr;
    }
    return OBDataCreateSHA256Hash(nullptr, joined.get());
}

/* A crypt salt: `prefix`, the alphabet characters of `count` random bytes, `suffix`. */
bool MakeCryptSalt(char *salt, OBIndex count, const char *prefix, const char *suffix)
{
    OBHolder<OBDataRef> random(OBDataCreateWithRandomBytes(nullptr, count));
    if (!random)
        return false;
    std::strcpy(salt, prefix);
    size_t at = std::strlen(salt);
    for (OBIndex i = 0; i < count; i++)
        salt[at++] = __kDatabasePasswordCryptSaltChars[OBDataGetBytePtr(random.get())[i] & 63];
    std::strcpy(salt + at, suffix);
    return true;
}

/* Salt and crypt value for a new record; false when no salt could be
 * drawn, and when memory ran short for the value (the record in place
 * stays).  A value that cannot be computed (crypt refused the salt, or the
 * library behind the method cannot be loaded) is left empty: no check
 * matches it, so the password it replaces stops working too. */
bool MakeRecord(Method method, OBStringRef password, OBHolder<OBDataRef> &salt, OBHolder<OBDataRef> &value)
{
    char text[16];
    errno = 0;
    switch (method) {
    case Method::Crypt:
    case Method::CryptMd5: {
        bool md5 = method == Method::CryptMd5;
        if (!MakeCryptSalt(text, md5 ? 8 : 2, md5 ? "$1$" : "", md5 ? "$" : ""))
            return false;
        salt.reset(OBDataCreate(nullptr, reinterpret_cast<const uint8_t *>(text), OBIndex(std::strlen(text))));
        value.reset(CreateCryptValue(password, text, md5 ? kCryptMd5BufferSize : kCryptBufferSize));
        break;
    }
    case Method::Plain:
    case Method::SHA256:
        salt.reset(OBDataCreateWithRandomBytes(nullptr, kSHA256SaltLength));
        if (!salt)
            return false;
        value.reset(CreateSHA256Value(salt.get(), password));
        break;
    case Method::Unknown: return true;
    }
    if (!value && errno == ENOMEM)
        return false;
    if (!value)
        value.reset(OBDataCreate(nullptr, nullptr, 0));
    return bool(value);
}

/* The first `length` bytes of the stored salt as a C string, or false when
 * the stored salt is shorter (such a record cannot match). */
bool StoredCryptSalt(OBDataRef salt, OBIndex length, char *text)
{
    if (OBDataGetLength(salt) < length)
        return false;
    OBDataGetBytes(salt, OBRangeMake(0, length), reinterpret_cast<uint8_t *>(text));
    text[length] = '\0';
    return true;
}

OBDataRef CreateCheckValue(Method method, OBDataRef salt, OBStringRef candidate)
{
    char text[kCryptMd5SaltLength + 1];
    switch (method) {
    case Method::Plain: return OBStringCreateExternalRepresentation(nullptr, candidate, kOBStringEncodingUTF8, 0);
    case Method::Crypt:
        return StoredCryptSalt(salt, kCryptSaltLength, text) ? CreateCryptValue(candidate, text, kCryptBufferSize)
                                                             : nullptr;
    case Method::CryptMd5:
        return StoredCryptSalt(salt, kCryptMd5SaltLength, text) ? CreateCryptValue(candidate, text, kCryptMd5BufferSize)
                                                                : nullptr;
    case Method::SHA256: return salt != nullptr ? CreateSHA256Value(salt, candidate) : nullptr;
    case Method::Unknown: return nullptr;
    }
    return nullptr;
}

/* Whether the two values hold the same bytes, in a time that depends on
 * their lengths only, so a guesser learns nothing from how long a wrong
 * guess took.  (The lengths are those of the method, not secret.) */
bool EqualInConstantTime(OBDataRef computed, OBDataRef stored)
{
    OBIndex length = OBDataGetLength(computed);
    if (length != OBDataGetLength(stored))
        return false;
    const uint8_t *a = OBDataGetBytePtr(computed);
    const uint8_t *b = OBDataGetBytePtr(stored);
    volatile uint8_t difference = 0;
    for (OBIndex i = 0; i < length; i++)
        difference = uint8_t(difference | (a[i] ^ b[i]));
    return difference == 0;
}

/* A restricted object may not read a user record: all it learns of a
 * password there is what a comparison tells, so each comparison is a guess
 * that the login throttle admits and counts.  Elsewhere such an object may
 * check a password only where it may read the record anyway (its own
 * session, ".config" keys), and the throttle would hold nobody back. */
bool IsThrottled(DatabaseRef database, OBStringRef key)
{
    return database != nullptr && database->securityLevel != kDatabaseSecurityLevelUnrestricted &&
           _UserIdIsWellFormed(__DatabaseResolveKey(database, key));
}

} // namespace

DatabasePasswordSubKeys _DatabasePasswordSubKeys(OBStringRef prefix)
{
    DatabasePasswordSubKeys keys;
    if (prefix == nullptr) {
        keys.method.reset(OBSTR("method"));
        keys.salt.reset(OBSTR("salt"));
        keys.crypt.reset(OBSTR("crypt"));
    } else {
        keys.method.reset(OBStringCreateWithFormat(nullptr, nullptr, OBSTR("%@.method"), prefix));
        keys.salt.reset(OBStringCreateWithFormat(nullptr, nullptr, OBSTR("%@.salt"), prefix));
        keys.crypt.reset(OBStringCreateWithFormat(nullptr, nullptr, OBSTR("%@.crypt"), prefix));
    }
    return keys;
}

void DatabaseSetPassword(DatabaseRef database, OBStringRef key, OBStringRef prefix, OBStringRef password,
                         OBStringRef method)
{
    __DatabaseSetPassword(database, key, prefix, password, method, kDatabaseAccessPassword);
}

/* The three fields go in one "HSET": a reader in between, or a crash,
 * would otherwise see a record made of two passwords.  The extra field
 * goes along, so it changes with the password and only with it. */
bool __DatabaseSetPassword(DatabaseRef database, OBStringRef key, OBStringRef prefix, OBStringRef password,
                           OBStringRef method, DatabaseAccess access, OBStringRef extraSubKey, OBTypeRef extraValue)
{
    DatabasePasswordSubKeys keys = _DatabasePasswordSubKeys(prefix);
    Method kind = MethodOf(method);
    OBHolder<OBDataRef> salt, value;
    if (!keys.complete() || !MakeRecord(kind, password, salt, value))
        return false; /* nothing is written */
    OBStringRef storedMethod = kind == Method::Plain ? kDatabasePasswordMethodSHA256 : method;
    /* An unknown method has no salt and no value: only its name is stored. */
    bool whole = kind != Method::Unknown;
    OBStringRef subKeys[4] = {keys.method.get(), whole ? keys.salt.get() : nullptr,
                              whole ? keys.crypt.get() : nullptr, nullptr};
    OBTypeRef values[4] = {storedMethod, whole ? salt.get() : nullptr, whole ? value.get() : nullptr, nullptr};
    int32_t count = whole ? 3 : 1;
    if (extraSubKey != nullptr) {
        subKeys[count] = extraSubKey;
        values[count] = extraValue;
        count++;
    }
    return __DatabaseSetValues(database, key, subKeys, values, count, access);
}

bool DatabaseCheckPassword(DatabaseRef database, OBStringRef key, OBStringRef prefix, OBStringRef password)
{
    DatabasePasswordMatch match =
        IsThrottled(database, key)
            ? _UserLoginThrottleCheck(database, __DatabaseResolveKey(database, key), prefix, password)
            : __DatabaseMatchPassword(database, key, prefix, password);
    return match == DatabasePasswordMatch::Match;
}

DatabasePasswordMatch __DatabaseMatchPassword(DatabaseRef database, OBStringRef key, OBStringRef prefix,
                                              OBStringRef password)
{
    DatabasePasswordSubKeys keys = _DatabasePasswordSubKeys(prefix);
    if (!keys.complete())
        return DatabasePasswordMatch::Unknown;
    auto read = [&](OBStringRef subKey, OBTypeID type) {
        return OBHolder<OBTypeRef>(__DatabaseCopyTypeValue(database, key, subKey, type, kDatabaseAccessPassword));
    };
    OBHolder<OBTypeRef> method = read(keys.method.get(), OBStringGetTypeID());
    OBHolder<OBTypeRef> salt = read(keys.salt.get(), OBDataGetTypeID());
    OBHolder<OBTypeRef> stored = read(keys.crypt.get(), OBDataGetTypeID());
    return _DatabaseMatchPasswordFields(method.get(), salt.get(), stored.get(), password);
}

/* Nothing is known when a field could not be read (refused, no reply, or
 * no memory for it: NULL, where a missing one is the null object), nor
 * when memory ran short for the computed value (which leaves errno at
 * ENOMEM; a value that cannot be computed otherwise cannot match).  A
 * method whose bytes are not UTF-8 gives no text, as its typed read would:
 * nothing known either. */
DatabasePasswordMatch _DatabaseMatchPasswordFields(OBTypeRef method, OBTypeRef salt, OBTypeRef stored,
                                                   OBStringRef password)
{
    if (method == nullptr || salt == nullptr || stored == nullptr)
        return DatabasePasswordMatch::Unknown;
    if (method == kOBNull || stored == kOBNull)
        return DatabasePasswordMatch::Mismatch;
    OBHolder<OBStringRef> methodText(__DatabaseCreateStringFromReply(method));
    bool fieldsAreData =
        _ObjectIsKind(stored, OBDataGetTypeID()) && (salt == kOBNull || _ObjectIsKind(salt, OBDataGetTypeID()));
    if (!methodText || !fieldsAreData)
        return DatabasePasswordMatch::Unknown;
    errno = 0;
    OBDataRef storedSalt = salt == kOBNull ? nullptr : static_cast<OBDataRef>(salt);
    OBHolder<OBDataRef> computed(CreateCheckValue(MethodOf(methodText.get()), storedSalt, password));
    if (!computed)
        return errno == ENOMEM ? DatabasePasswordMatch::Unknown : DatabasePasswordMatch::Mismatch;
    return EqualInConstantTime(computed.get(), static_cast<OBDataRef>(stored)) ? DatabasePasswordMatch::Match
                                                                               : DatabasePasswordMatch::Mismatch;
}

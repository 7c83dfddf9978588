/*
 * OBDataCrypto.cpp - data made from the kernel's random source, SHA-256
 * digests and the hexadecimal text of bytes.
 */
#include "OBOptionalLibrary.hpp"
#include "OBPrivate.h"

#include <cerrno>

#include <openssl/evp.h>
#include <sys/random.h>

// Builds each result in temporary memory and then copies it into a new object from the caller's
// allocator. Random bytes and hexadecimal text are prepared in a ScratchBuffer, which frees itself
// on every return path; a digest goes into a local array. Only hashing needs libcrypto, found at
// run time through gLibcrypto, so without that library the hash call returns null and the other
// two still work. The function types come from the OpenSSL headers, hence the check that their
// major version fits the library being loaded.
static_assert(OPENSSL_VERSION_MAJOR == 3, "kOBLibcryptoSoname names OpenSSL 3's libcrypto");

namespace {

/* libcrypto, loaded by the first digest: most programs never make one. */
struct Digest {
    // Taking only the type of each function creates no link-time reference to libcrypto, yet calls
    // are still checked against the header's signature.
    decltype(&EVP_Digest) digest;
    decltype(&EVP_sha256) sha256;
};

// The lookup succeeds only when both symbols are found, so a digest never runs with half a table.
constinit OBOptionalLibrary<Digest> gLibcrypto(kOBLibcryptoSoname, [](void *handle, Digest &f) {
    return OBOptionalLibraryFind(handle, "EVP_Digest", f.digest) &&
           OBOptionalLibraryFind(handle, "EVP_sha256", f.sha256);
});

/* Scratch memory from the allocator, or a stack buffer while it fits. */
class ScratchBuffer {
public:
    // Up to 256 bytes stay in the object itself; 257 or more come from the allocator. That
    // allocation can fail, so users must test bytes() for null.
    ScratchBuffer(OBAllocatorRef allocator, OBIndex size) : allocator_(__OBResolveAllocator(allocator))
    {
        bytes_ =
            size <= OBIndex(sizeof stack_) ? stack_ : static_cast<uint8_t *>(OBAllocatorAllocate(allocator_, size, 0));
    }
    ~ScratchBuffer()
    {
        if (bytes_ != stack_)
            OBAllocatorDeallocate(allocator_, bytes_);
    }
    // A copy would point into the other object's stack array or free the same block twice.
    ScratchBuffer(const ScratchBuffer &) = delete;
    ScratchBuffer &operator=(const ScratchBuffer &) = delete;

    uint8_t *bytes() const { return bytes_; }

private:
    OBAllocatorRef allocator_;
    uint8_t stack_[256];
    uint8_t *bytes_;
};

bool FillRandom(uint8_t *bytes, size_t count)
{
    size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what is filled and gives up only on other errors.
    while (filled < count) {
        ssize_t got = getrandom(bytes + filled, count - filled, 0);
        if (got > 0)
            filled += size_t(got);
        else if (got < 0 && errno != EINTR)
            return false;
    }
    return true;
}

} // namespace

OBDataRef OBDataCreateWithRandomBytes(OBAllocatorRef allocator, OBIndex count)
{
    if (count < 0)
        return nullptr;
    ScratchBuffer scratch(allocator, count);
    if (scratch.bytes() == nullptr)
        return nullptr;
    // The new object takes its own copy, so the scratch bytes can be wiped afterwards, before the
    // destructor gives the memory back.
    OBDataRef data =
        FillRandom(scratch.bytes(), size_t(count)) ? OBDataCreate(allocator, scratch.bytes(), count) : nullptr;
    /* The bytes may become salts or session ids: leave no copy behind. */
    explicit_bzero(scratch.bytes(), size_t(count));
    return data;
}

OBDataRef OBDataCreateSHA256Hash(OBAllocatorRef allocator, OBDataRef data)
{
    if (!__OBIsKind(data, _kOBDataTypeID))
        return nullptr;
    const Digest *crypto = gLibcrypto.functions();
    if (crypto == nullptr)
        return nullptr;
    // Empty growable data can have a null byte pointer; this gives the digest a valid address to
    // go with length 0.
    static const uint8_t kNoBytes[1] = {0};
    const uint8_t *bytes = OBDataGetLength(data) > 0 ? OBDataGetBytePtr(data) : kNoBytes;
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (crypto->digest(bytes, size_t(OBDataGetLength(data)), digest, &digestLength, crypto->sha256(), nullptr) != 1)
        return nullptr;
    return OBDataCreate(allocator, digest, OBIndex(digestLength));
}

OBStringRef OBDataCreateHexString(OBAllocatorRef allocator, OBDataRef data)
{
    if (!__OBIsKind(data, _kOBDataTypeID))
        return nullptr;
    static const char kDigits[] = "0123456789abcdef";
    OBIndex length = OBDataGetLength(data);
    const uint8_t *bytes = OBDataGetBytePtr(data);
    ScratchBuffer scratch(allocator, 2 * length);
    uint8_t *text = scratch.bytes();
    if (text == nullptr)
        return nullptr;
    // The high half of each byte comes first: 0x3F becomes "3f". No terminator is written because
    // the length is passed along with the text.
    for (OBIndex i = 0; i < length; i++) {
        text[2 * i] = uint8_t(kDigits[bytes[i] >> 4]);
        text[2 * i + 1] = uint8_t(kDigits[bytes[i] & 0x0F]);
    }
    return OBStringCreateWithBytes(allocator, text, 2 * length, kOBStringEncodingUTF8, false);
}

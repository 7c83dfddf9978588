// SPDX-License-Identifier: MIT
/*
 * OBDataCrypto.cpp - data made from the kernel's random source, SHA-256
 * digests and the hexadecimal text of bytes.
 */
#include "OBPrivate.h"

#include <cerrno>
#include <cstring>

#include <sys/random.h>

namespace {

/* SHA-256 as FIPS 180-4 gives it, computed here rather than by libcrypto:
 * the digest then needs no memory but its result's, and no library that
 * must first initialise itself (OpenSSL 3 does not survive an allocation
 * refused while it does). */
class SHA256 {
public:
    static constexpr size_t kDigestLength = 32;

    // Input may come in pieces of any size. Between calls filled_ stays below 64, since a full
    // block is compressed at once. After 10 bytes, a call with 60 takes 54 to complete the block
    // and leaves 6 waiting.
    void update(const uint8_t *bytes, size_t count)
    {
        total_ += count;
        if (filled_ > 0) {
            size_t taken = count < sizeof block_ - filled_ ? count : sizeof block_ - filled_;
            std::memcpy(block_ + filled_, bytes, taken);
            filled_ += taken;
            bytes += taken;
            count -= taken;
            // All input has been taken and count is 0; going on would set filled_ to 0 and lose
            // the waiting bytes.
            if (filled_ < sizeof block_)
                return;
            compress(block_);
            filled_ = 0;
        }
        // Whole blocks are compressed straight from the caller's memory, without a copy through
        // block_.
        for (; count >= sizeof block_; bytes += sizeof block_, count -= sizeof block_)
            compress(bytes);
        std::memcpy(block_, bytes, count);
        filled_ = count;
    }

    /* The padding: one 1 bit, zeros up to 8 bytes short of a block, and
     * the message's length in bits, big-endian. */
    void finish(uint8_t digest[kDigestLength])
    {
        // The length must be taken before the padding goes in, because update() adds the padding
        // to total_ as well.
        uint64_t bits = uint64_t(total_) * 8;
        static const uint8_t kPadding[sizeof block_] = {0x80};
        // The padding ends 8 bytes short of a block. With 3 bytes waiting it is 53 long (3 + 53 +
        // 8 = 64); with 60 waiting the length no longer fits, so it is 60 long and runs into a
        // second block (60 + 60 + 8 = 128). It ranges from 1 to 64 bytes, so kPadding always
        // suffices.
        size_t padding = filled_ < 56 ? 56 - filled_ : 120 - filled_;
        update(kPadding, padding);
        uint8_t length[8];
        for (int i = 0; i < 8; i++)
            length[i] = uint8_t(bits >> (56 - 8 * i));
        // These 8 bytes complete the last block, so state_ is final afterwards. The object is then
        // spent: further input would continue from the padded message.
        update(length, sizeof length);
        for (size_t i = 0; i < 8; i++)
            for (size_t j = 0; j < 4; j++)
                digest[4 * i + j] = uint8_t(state_[i] >> (24 - 8 * j));
    }

private:
    // Valid for n from 1 to 31; a shift by 32 would be undefined.
    static uint32_t Rotate(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

    void compress(const uint8_t *block)
    {
        static const uint32_t kRound[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
        };
        uint32_t w[64];
        // Words are put together byte by byte, so neither the host's byte order nor the block's
        // alignment matters. The casts come before the shifts to keep them unsigned.
        for (int t = 0; t < 16; t++)
            w[t] = uint32_t(block[4 * t]) << 24 | uint32_t(block[4 * t + 1]) << 16 | uint32_t(block[4 * t + 2]) << 8 |
                   uint32_t(block[4 * t + 3]);
        // Each further word depends on four earlier ones, so the words must be made in rising
        // order. The sums wrap modulo 2^32 by design.
        for (int t = 16; t < 64; t++) {
            uint32_t s0 = Rotate(w[t - 15], 7) ^ Rotate(w[t - 15], 18) ^ (w[t - 15] >> 3);
            uint32_t s1 = Rotate(w[t - 2], 17) ^ Rotate(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
        uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
        for (int t = 0; t < 64; t++) {
            uint32_t t1 = h + (Rotate(e, 6) ^ Rotate(e, 11) ^ Rotate(e, 25)) + ((e & f) ^ (~e & g)) + kRound[t] + w[t];
            uint32_t t2 = (Rotate(a, 2) ^ Rotate(a, 13) ^ Rotate(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The order matters: each variable is overwritten only after its old value has moved
            // on to the next one.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // The block's result is added to the earlier state rather than replacing it, which chains
        // the blocks together.
        state_[0] += a, state_[1] += b, state_[2] += c, state_[3] += d;
        state_[4] += e, state_[5] += f, state_[6] += g, state_[7] += h;
    }

    uint32_t state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    uint8_t block_[64];
    size_t filled_ = 0;
    size_t total_ = 0;
};

/* Scratch memory from the allocator, or a stack buffer while it fits. */
class ScratchBuffer {
public:
    // The allocator is resolved once and kept, so that the memory goes back to the one it came
    // from. Callers must check bytes() for null, as a size above 256 may fail to allocate.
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
    // A copy would point into the other object's stack_ or free the same memory twice.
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
    while (filled < count) {
        // getrandom may deliver fewer bytes than asked, or be interrupted by a signal; the loop
        // then asks for the rest. Other errors give up, and the partly filled buffer must not be
        // used.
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
    // The bytes are gathered here first because OBDataCreate needs them complete; a failed draw
    // therefore never creates an object. A count of 0 gives an empty one.
    ScratchBuffer scratch(allocator, count);
    if (scratch.bytes() == nullptr)
        return nullptr;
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
    SHA256 hash;
    // Empty data may have a null byte pointer, which update() would pass to memcpy. finish() alone
    // yields the digest of the empty message.
    if (OBDataGetLength(data) > 0)
        hash.update(OBDataGetBytePtr(data), size_t(OBDataGetLength(data)));
    uint8_t digest[SHA256::kDigestLength];
    hash.finish(digest);
    return OBDataCreate(allocator, digest, OBIndex(sizeof digest));
}

OBStringRef OBDataCreateHexString(OBAllocatorRef allocator, OBDataRef data)
{
    if (!__OBIsKind(data, _kOBDataTypeID))
        return nullptr;
    static const char kDigits[] = "0123456789abcdef";
    OBIndex length = OBDataGetLength(data);
    const uint8_t *bytes = OBDataGetBytePtr(data);
    // Two characters per byte, so up to 128 bytes of data need no allocation.
    ScratchBuffer scratch(allocator, 2 * length);
    uint8_t *text = scratch.bytes();
    if (text == nullptr)
        return nullptr;
    // The high half comes first: 0x3f becomes "3f". No terminator is written, since the string is
    // created with an explicit length.
    for (OBIndex i = 0; i < length; i++) {
        text[2 * i] = uint8_t(kDigits[bytes[i] >> 4]);
        text[2 * i + 1] = uint8_t(kDigits[bytes[i] & 0x0F]);
    }
    return OBStringCreateWithBytes(allocator, text, 2 * length, kOBStringEncodingUTF8, false);
}

/* SPDX-License-Identifier: MIT */
/*
 * FuzzSupport.h - what the libFuzzer targets share: a reader that takes
 * typed pieces off the input, and a leak check per input through the
 * object library's test allocator.
 */
#ifndef FUZZ_SUPPORT_H
#define FUZZ_SUPPORT_H

#include <ObelCoreFoundation/ObelCoreFoundation.h>
#include <ObelCoreFoundation/OBTest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

/* Takes pieces off the front of the input; an exhausted input gives zeros
 * and empty byte runs. */
class FuzzInput {
public:
    FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ >= size_; }
    size_t remaining() const { return size_ - at_; }

    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

    template <typename T>
    T value()
    {
        T result{};
        size_t count = sizeof result < remaining() ? sizeof result : remaining();
        std::memcpy(&result, data_ + at_, count);
        at_ += count;
        return result;
    }

    /* A run whose length is the next byte (bounded by what is left). */
    std::string bytes()
    {
        size_t length = byte();
        if (length > remaining())
            length = remaining();
        std::string run(reinterpret_cast<const char *>(data_ + at_), length);
        at_ += length;
        return run;
    }

    std::string rest()
    {
        std::string run(reinterpret_cast<const char *>(data_ + at_), remaining());
        at_ = size_;
        return run;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

/* Makes a test allocator the default for the life of one input and fails
 * (abort, so libFuzzer keeps the input) when anything is left open. */
class FuzzLeakCheck {
public:
    FuzzLeakCheck() : allocator_(OBTestCreateTestAllocator(kOBAllocatorSystemDefault))
    {
        previous_ = static_cast<OBAllocatorRef>(OBRetain(OBAllocatorGetDefault()));
        OBAllocatorSetDefault(allocator_);
    }
    ~FuzzLeakCheck()
    {
        OBAllocatorSetDefault(previous_);
        OBRelease(previous_);
        if (OBTestAllocatorCheckOpenAllocations(0, allocator_) != 0)
            std::abort();
        OBRelease(allocator_);
    }
    FuzzLeakCheck(const FuzzLeakCheck &) = delete;
    FuzzLeakCheck &operator=(const FuzzLeakCheck &) = delete;

private:
    OBAllocatorRef allocator_;
    OBAllocatorRef previous_;
};

/* A property of the code under test that must hold for every input. */
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

inline OBStringRef FuzzCreateString(const std::string &bytes)
{
    return OBStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>(bytes.data()), OBIndex(bytes.size()),
                                   kOBStringEncodingUTF8, false);
}

inline OBDataRef FuzzCreateData(const std::string &bytes)
{
    return OBDataCreate(nullptr, reinterpret_cast<const uint8_t *>(bytes.data()), OBIndex(bytes.size()));
}

inline std::string FuzzDataBytes(OBDataRef data)
{
    return std::string(reinterpret_cast<const char *>(OBDataGetBytePtr(data)), size_t(OBDataGetLength(data)));
}

#endif

/* SPDX-License-Identifier: MIT */
/*
 * ReplyTestSupport.h - command arguments made as the callers make them, and
 * the replies of the device library's connection read back, for the tests
 * that send commands through it.
 */
#ifndef TEST_REPLY_TEST_SUPPORT_H
#define TEST_REPLY_TEST_SUPPORT_H

#include <ObelCoreFoundation/OBHolder.hpp>
#include <ObelCoreFoundation/ObelCoreFoundation.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using Owned = OBHolder<OBTypeRef>;

inline Owned MakeData(const std::string &bytes)
{
    return Owned(OBDataCreate(nullptr, reinterpret_cast<const uint8_t *>(bytes.data()), OBIndex(bytes.size())));
}

inline Owned MakeString(const std::string &utf8)
{
    return Owned(OBStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>(utf8.data()), OBIndex(utf8.size()),
                                         kOBStringEncodingUTF8, false));
}

template <typename T>
inline Owned MakeNumber(OBNumberType type, T value)
{
    return Owned(OBNumberCreate(nullptr, type, &value));
}

/* The bytes of a data reply; nothing when the object is not data. */
inline std::optional<std::string> DataBytes(OBTypeRef object)
{
    if (object == nullptr || OBGetTypeID(object) != OBDataGetTypeID())
        return std::nullopt;
    auto data = static_cast<OBDataRef>(object);
    return std::string(reinterpret_cast<const char *>(OBDataGetBytePtr(data)), size_t(OBDataGetLength(data)));
}

inline std::optional<int64_t> NumberValue(OBTypeRef object)
{
    if (object == nullptr || OBGetTypeID(object) != OBNumberGetTypeID())
        return std::nullopt;
    int64_t value = 0;
    OBNumberGetValue(static_cast<OBNumberRef>(object), kOBNumberSInt64Type, &value);
    return value;
}

} // namespace

#endif

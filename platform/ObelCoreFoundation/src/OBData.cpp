// SPDX-License-Identifier: MIT
/*
 * OBData.cpp - byte blocks.  An immutable block keeps its bytes inside the
 * object (one allocation); a growable one keeps them in a buffer of its own
 * allocator.
 */
#include "OBPrivate.h"

#include <algorithm>
#include <cstdio>

// Fixed and growable byte blocks share one struct, told apart by the kMutable flag: a fixed block
// points bytes just past its own header, a growable one at a separate buffer. Public functions
// that take a data object check its kind before touching a field. Growth runs through
// CheckedMutable, then Reserve, and only then are bytes written and length moved, so a refused
// growth leaves the contents as they were. Reserve is the one place that replaces the buffer, so a
// byte pointer fetched earlier may be stale after a growth.
struct __OBData {
    OBRuntimeBase base;
    uint32_t flags;
    OBIndex length;
    OBIndex maxCapacity; /* growable: 0 = unbounded */
    OBIndex allocated;   /* growable: size of the buffer */
    uint8_t *bytes;
};

namespace {

constexpr uint32_t kMutable = 0x1;

bool IsMutable(OBDataRef data)
{
    return (data->flags & kMutable) != 0;
}

void DataFinalize(OBTypeRef object)
{
    auto *data = const_cast<__OBData *>(static_cast<const __OBData *>(object));
    // The bytes of a fixed block lie inside the object, so handing them to the allocator would
    // free a pointer it never gave out.
    if (IsMutable(data))
        OBAllocatorDeallocate(data->base._allocator, data->bytes);
}

bool DataEqual(OBTypeRef a, OBTypeRef b)
{
    auto *x = static_cast<const __OBData *>(a);
    auto *y = static_cast<const __OBData *>(b);
    // An empty growable block may have no buffer, and memcmp must not get a null pointer, hence
    // the separate test for length 0. The flag is not compared: a fixed and a growable block with
    // the same bytes are equal.
    return x->length == y->length && (x->length == 0 || std::memcmp(x->bytes, y->bytes, size_t(x->length)) == 0);
}

OBStringRef DataCopyDescription(OBTypeRef object)
{
    auto *data = static_cast<const __OBData *>(object);
    static const char digits[] = "0123456789abcdef";
    constexpr OBIndex kShown = 64;
    // Room for the worst case: two brackets, 128 digits and a tail of at most 29 characters for a
    // 19-digit length.
    char text[2 * kShown + 48];
    size_t at = 0;
    text[at++] = '<';
    OBIndex shown = std::min(data->length, kShown);
    for (OBIndex i = 0; i < shown; i++) {
        text[at++] = digits[data->bytes[i] >> 4];
        text[at++] = digits[data->bytes[i] & 0xF];
    }
    // The tail gives the full length, not the remainder: 100 bytes show 64 in hex and then "...
    // 100 bytes".
    if (shown < data->length)
        at += size_t(std::snprintf(text + at, sizeof text - at, "... %ld bytes", long(data->length)));
    text[at++] = '>';
    return OBStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>(text), OBIndex(at), kOBStringEncodingUTF8,
                                   false);
}

const OBRuntimeClass kDataClass = {
    0, "OBData", sizeof(__OBData), nullptr, DataFinalize, DataEqual, nullptr, DataCopyDescription,
};

/* Makes room for `needed` bytes in a growable block. */
bool Reserve(__OBData *data, OBIndex needed)
{
    // The argument is the total size wanted, not the extra. A request for 0 ends here even while
    // there is no buffer.
    if (needed <= data->allocated)
        return true;
    if (data->maxCapacity > 0 && needed > data->maxCapacity) {
        _OBAssert("OBData", __FILE__, __LINE__, false, "length beyond the data's capacity");
        return false;
    }
    // Doubling keeps repeated appends cheap. With 16 allocated, a need of 20 gives 32 and a need
    // of 100 gives 100; a maximum of 24 would cut the 32 to 24, which still covers the 20 because
    // larger needs were refused above.
    OBIndex size = std::max<OBIndex>(needed, data->allocated < 16 ? 16 : data->allocated * 2);
    if (data->maxCapacity > 0)
        size = std::min(size, data->maxCapacity);
    // The result goes to a local first, so on failure bytes and allocated still describe the old
    // buffer.
    auto *bytes = static_cast<uint8_t *>(OBAllocatorReallocate(data->base._allocator, data->bytes, size, 0));
    if (bytes == nullptr)
        return false;
    data->bytes = bytes;
    data->allocated = size;
    return true;
}

__OBData *CheckedMutable(OBMutableDataRef data, const char *function)
{
    // The kind is tested first because flags exists only in data objects.
    bool ok = __OBIsKind(data, _kOBDataTypeID) && IsMutable(data);
    _OBAssert(function, __FILE__, __LINE__, ok, "a growable data object");
    return ok ? data : nullptr;
}

} // namespace

OB_REGISTER_BUILTIN_CLASS(_kOBDataTypeID, kDataClass);

OBTypeID OBDataGetTypeID(void)
{
    return _kOBDataTypeID;
}

OBDataRef OBDataCreate(OBAllocatorRef allocator, const uint8_t *bytes, OBIndex length)
{
    // A null pointer is accepted only with length 0.
    if (length < 0 || (length > 0 && bytes == nullptr))
        return nullptr;
    // The extra length asked for here is the room behind the struct that bytes will point to.
    auto *data =
        const_cast<__OBData *>(static_cast<const __OBData *>(__OBCreateInstance(allocator, _kOBDataTypeID, length)));
    if (data == nullptr)
        return nullptr;
    data->bytes = reinterpret_cast<uint8_t *>(data + 1);
    data->length = length;
    if (length > 0)
        std::memcpy(data->bytes, bytes, size_t(length));
    return data;
}

OBDataRef OBDataCreateCopy(OBAllocatorRef allocator, OBDataRef data)
{
    if (!__OBIsKind(data, _kOBDataTypeID))
        return nullptr;
    return OBDataCreate(allocator, data->bytes, data->length);
}

OBMutableDataRef OBDataCreateMutable(OBAllocatorRef allocator, OBIndex capacity)
{
    if (capacity < 0)
        return nullptr;
    auto *data =
        const_cast<__OBData *>(static_cast<const __OBData *>(__OBCreateInstance(allocator, _kOBDataTypeID, 0)));
    if (data == nullptr)
        return nullptr;
    // No buffer is allocated yet; the first growth in Reserve does that. Until then bytes must be
    // null and allocated 0, as the new instance has to arrive zeroed.
    data->flags = kMutable;
    data->maxCapacity = capacity;
    return data;
}

OBMutableDataRef OBDataCreateMutableCopy(OBAllocatorRef allocator, OBIndex capacity, OBDataRef source)
{
    // A capacity of 0 means unbounded and so skips the comparison with the source's length.
    if (!__OBIsKind(source, _kOBDataTypeID) || (capacity > 0 && capacity < source->length))
        return nullptr;
    OBMutableDataRef data = OBDataCreateMutable(allocator, capacity);
    if (data == nullptr)
        return nullptr;
    if (source->length > 0 && !Reserve(data, source->length)) {
        OBRelease(data);
        return nullptr;
    }
    if (source->length > 0)
        std::memcpy(data->bytes, source->bytes, size_t(source->length));
    data->length = source->length;
    return data;
}

OBIndex OBDataGetLength(OBDataRef data)
{
    return __OBIsKind(data, _kOBDataTypeID) ? data->length : 0;
}

const uint8_t *OBDataGetBytePtr(OBDataRef data)
{
    return __OBIsKind(data, _kOBDataTypeID) ? data->bytes : nullptr;
}

uint8_t *OBDataGetMutableBytePtr(OBMutableDataRef data)
{
    __OBData *self = CheckedMutable(data, "OBDataGetMutableBytePtr");
    return self != nullptr ? self->bytes : nullptr;
}

void OBDataGetBytes(OBDataRef data, OBRange range, uint8_t *buffer)
{
    bool inside = __OBIsKind(data, _kOBDataTypeID) && range.location >= 0 && range.length >= 0 &&
                  range.location + range.length <= data->length;
    _OBAssert("OBDataGetBytes", __FILE__, __LINE__, inside, "range inside the data");
    // An empty range leaves the buffer untouched.
    if (inside && range.length > 0)
        std::memcpy(buffer, data->bytes + range.location, size_t(range.length));
}

void OBDataSetLength(OBMutableDataRef data, OBIndex length)
{
    __OBData *self = CheckedMutable(data, "OBDataSetLength");
    if (self == nullptr || length < 0 || !Reserve(self, length))
        return;
    // Shrinking keeps the buffer and its old bytes, so growth has to clear them: going from 10 to
    // 4 and then to 8 zeroes bytes 4 to 7.
    if (length > self->length)
        std::memset(self->bytes + self->length, 0, size_t(length - self->length));
    self->length = length;
}

void OBDataAppendBytes(OBMutableDataRef data, const uint8_t *bytes, OBIndex length)
{
    __OBData *self = CheckedMutable(data, "OBDataAppendBytes");
    if (self == nullptr || length <= 0 || bytes == nullptr || !Reserve(self, self->length + length))
        return;
    std::memcpy(self->bytes + self->length, bytes, size_t(length));
    self->length += length;
}

// SPDX-License-Identifier: MIT
/*
 * OBArray.cpp - arrays (immutable or growable) and small immutable
 * dictionaries.  Values live in a buffer from the object's allocator.
 */
#include "OBPrivate.h"

#include <algorithm>

// Stores pointers in order for arrays, and as key and value pairs for small dictionaries. An
// array's callbacks decide how a value is retained, released and compared, while dictionary
// entries always go through OBRetain, OBRelease and OBEqual. The creation functions make an
// instance, obtain its buffer, fill the slots and set the count last. Finalizers, lookups and
// descriptions trust that count, so it must never cover a slot that is not filled. The class
// records tie finalizing, equality and description to the two type IDs, and changes to an array
// first pass a check that it is growable.
struct __OBArray {
    OBRuntimeBase base;
    uint32_t flags;
    OBIndex count;
    OBIndex allocated;
    OBIndex maxCapacity; /* growable: 0 = unbounded */
    const void **values;
    OBArrayCallBacks callBacks;
};

// The slots hold the entries in the order given at creation, unsorted and unhashed. Entry i is
// keys[i] with values[i], and keys is also the pointer that owns the shared buffer.
struct __OBDictionary {
    OBRuntimeBase base;
    OBIndex count;
    const void **keys; /* keys, then values, in one buffer */
    const void **values;
};

namespace {

constexpr uint32_t kMutable = 0x1;

const void *RetainValue(OBAllocatorRef, const void *value)
{
    return OBRetain(value);
}

void ReleaseValue(OBAllocatorRef, const void *value)
{
    OBRelease(value);
}

bool EqualValues(const void *a, const void *b)
{
    return OBEqual(a, b);
}

// Without a release callback the array never owned the value, so nothing is done.
void ArrayRelease(__OBArray *array, const void *value)
{
    if (array->callBacks.release != nullptr)
        array->callBacks.release(array->base._allocator, value);
}

// The values are released before the buffer, since the loop still reads the slots. The loop stops
// at count because slots between count and allocated hold no owned values.
void ArrayFinalize(OBTypeRef object)
{
    auto *array = const_cast<__OBArray *>(static_cast<const __OBArray *>(object));
    for (OBIndex i = 0; i < array->count; i++)
        ArrayRelease(array, array->values[i]);
    OBAllocatorDeallocate(array->base._allocator, array->values);
}

// Order matters, and the callbacks of the first array decide for both. Without an equal callback
// two values match only when they are the same pointer.
bool ArrayEqual(OBTypeRef a, OBTypeRef b)
{
    auto *x = static_cast<const __OBArray *>(a);
    auto *y = static_cast<const __OBArray *>(b);
    if (x->count != y->count)
        return false;
    for (OBIndex i = 0; i < x->count; i++) {
        bool same = x->callBacks.equal != nullptr ? x->callBacks.equal(x->values[i], y->values[i])
                                                  : x->values[i] == y->values[i];
        if (!same)
            return false;
    }
    return true;
}

OBStringRef ArrayCopyDescription(OBTypeRef object)
{
    auto *array = static_cast<const __OBArray *>(object);
    __OBTextBuffer buffer;
    char stack[256];
    __OBTextBufferInit(&buffer, stack, sizeof stack);
    __OBTextBufferAppend(&buffer, "(", 1);
    for (OBIndex i = 0; i < array->count; i++) {
        if (i > 0)
            __OBTextBufferAppend(&buffer, ", ", 2);
        __OBAppendDescription(&buffer, array->values[i]);
    }
    __OBTextBufferAppend(&buffer, ")", 1);
    // The string has to be made before the text buffer is freed, because it is built from the
    // buffer's bytes. If an append failed, the result is NULL rather than a shortened text.
    OBStringRef text = buffer.failed ? nullptr
                                     : OBStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>(buffer.bytes),
                                                               OBIndex(buffer.length), kOBStringEncodingUTF8, false);
    __OBTextBufferFree(&buffer);
    return text;
}

const OBRuntimeClass kArrayClass = {
    0, "OBArray", sizeof(__OBArray), nullptr, ArrayFinalize, ArrayEqual, nullptr, ArrayCopyDescription,
};

// Makes room for `needed` values in total, not for that many more. The count is left alone, and on
// failure the buffer pointer and the allocated size keep their old values.
bool Reserve(__OBArray *array, OBIndex needed)
{
    if (needed <= array->allocated)
        return true;
    if (array->maxCapacity > 0 && needed > array->maxCapacity) {
        _OBAssert("OBArray", __FILE__, __LINE__, false, "count beyond the array's capacity");
        return false;
    }
    // Doubling keeps repeated appends cheap. The first append to an empty array gets 8 slots, the
    // ninth gets max(9, 16) = 16, and creating an array from 20 values gets exactly 20.
    OBIndex size = std::max<OBIndex>(needed, array->allocated < 8 ? 8 : array->allocated * 2);
    auto *values = static_cast<const void **>(
        OBAllocatorReallocate(array->base._allocator, array->values, size * OBIndex(sizeof(void *)), 0));
    if (values == nullptr)
        return false;
    array->values = values;
    array->allocated = size;
    return true;
}

// The callbacks are copied into the array, so the caller's record need not outlive the call. With
// NULL callbacks the array holds plain pointers that it neither retains nor releases.
__OBArray *NewArray(OBAllocatorRef allocator, const OBArrayCallBacks *callBacks)
{
    auto *array =
        const_cast<__OBArray *>(static_cast<const __OBArray *>(__OBCreateInstance(allocator, _kOBArrayTypeID, 0)));
    if (array != nullptr && callBacks != nullptr)
        array->callBacks = *callBacks;
    return array;
}

// Arrays from OBArrayCreate lack the growable flag and are refused here like objects of another
// type. Callers must test for NULL, which they get after the assertion has been reported.
__OBArray *CheckedMutable(OBMutableArrayRef array, const char *function)
{
    bool ok = __OBIsKind(array, _kOBArrayTypeID) && (array->flags & kMutable) != 0;
    _OBAssert(function, __FILE__, __LINE__, ok, "a growable array");
    return ok ? array : nullptr;
}

void DictionaryFinalize(OBTypeRef object)
{
    auto *dictionary = const_cast<__OBDictionary *>(static_cast<const __OBDictionary *>(object));
    for (OBIndex i = 0; i < dictionary->count; i++) {
        OBRelease(dictionary->keys[i]);
        OBRelease(dictionary->values[i]);
    }
    // The values share the buffer that starts at keys, so one call frees both halves.
    OBAllocatorDeallocate(dictionary->base._allocator, dictionary->keys);
}

OBStringRef DictionaryCopyDescription(OBTypeRef object)
{
    auto *dictionary = static_cast<const __OBDictionary *>(object);
    __OBTextBuffer buffer;
    char stack[256];
    __OBTextBufferInit(&buffer, stack, sizeof stack);
    __OBTextBufferAppend(&buffer, "{", 1);
    for (OBIndex i = 0; i < dictionary->count; i++) {
        // The separator goes before every entry but the first, which gives the form {k1 = v1; k2 =
        // v2}.
        __OBTextBufferAppend(&buffer, i > 0 ? "; " : "", i > 0 ? 2 : 0);
        __OBAppendDescription(&buffer, dictionary->keys[i]);
        __OBTextBufferAppend(&buffer, " = ", 3);
        __OBAppendDescription(&buffer, dictionary->values[i]);
    }
    __OBTextBufferAppend(&buffer, "}", 1);
    OBStringRef text = buffer.failed ? nullptr
                                     : OBStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>(buffer.bytes),
                                                               OBIndex(buffer.length), kOBStringEncodingUTF8, false);
    __OBTextBufferFree(&buffer);
    return text;
}

const OBRuntimeClass kDictionaryClass = {
    0, "OBDictionary", sizeof(__OBDictionary), nullptr, DictionaryFinalize, nullptr, nullptr, DictionaryCopyDescription,
};

} // namespace

OB_REGISTER_BUILTIN_CLASS(_kOBArrayTypeID, kArrayClass);
OB_REGISTER_BUILTIN_CLASS(_kOBDictionaryTypeID, kDictionaryClass);

const OBArrayCallBacks kOBTypeArrayCallBacks = {0, RetainValue, ReleaseValue, nullptr, EqualValues};

OBTypeID OBArrayGetTypeID(void)
{
    return _kOBArrayTypeID;
}

OBArrayRef OBArrayCreate(OBAllocatorRef allocator, const void **values, OBIndex count,
                         const OBArrayCallBacks *callBacks)
{
    if (count < 0 || (count > 0 && values == nullptr))
        return nullptr;
    __OBArray *array = NewArray(allocator, callBacks);
    if (array == nullptr)
        return nullptr;
    // The count is still 0 here, so when no memory can be had the release finalizes the array
    // without touching the caller's values.
    if (count > 0 && !Reserve(array, count)) {
        OBRelease(array);
        return nullptr;
    }
    // The slot takes what the retain callback returns, which may differ from the pointer passed
    // in.
    for (OBIndex i = 0; i < count; i++)
        array->values[i] =
            array->callBacks.retain != nullptr ? array->callBacks.retain(array->base._allocator, values[i]) : values[i];
    array->count = count;
    return array;
}

// No slots are reserved here; the buffer comes with the first append.
OBMutableArrayRef OBArrayCreateMutable(OBAllocatorRef allocator, OBIndex capacity, const OBArrayCallBacks *callBacks)
{
    if (capacity < 0)
        return nullptr;
    __OBArray *array = NewArray(allocator, callBacks);
    if (array != nullptr) {
        array->flags = kMutable;
        array->maxCapacity = capacity;
    }
    return array;
}

OBIndex OBArrayGetCount(OBArrayRef array)
{
    return __OBIsKind(array, _kOBArrayTypeID) ? array->count : 0;
}

// The value is borrowed: it is not retained for the caller and may go once it is removed or the
// array is freed. NULL can also be a stored value in an array without callbacks, so check the
// count to tell the two apart.
const void *OBArrayGetValueAtIndex(OBArrayRef array, OBIndex index)
{
    if (!__OBIsKind(array, _kOBArrayTypeID) || index < 0 || index >= array->count)
        return nullptr;
    return array->values[index];
}

void OBArrayAppendValue(OBMutableArrayRef array, const void *value)
{
    __OBArray *self = CheckedMutable(array, "OBArrayAppendValue");
    // Room is made before the value is retained, so a failed append leaves no extra reference
    // behind.
    if (self == nullptr || !Reserve(self, self->count + 1))
        return;
    self->values[self->count++] =
        self->callBacks.retain != nullptr ? self->callBacks.retain(self->base._allocator, value) : value;
}

void OBArrayRemoveValueAtIndex(OBMutableArrayRef array, OBIndex index)
{
    __OBArray *self = CheckedMutable(array, "OBArrayRemoveValueAtIndex");
    if (self == nullptr || index < 0 || index >= self->count)
        return;
    const void *value = self->values[index];
    // Closes the gap and keeps the order. Removing index 1 of 5 moves 3 pointers down; removing
    // the last index moves none.
    std::memmove(self->values + index, self->values + index + 1, size_t(self->count - index - 1) * sizeof(void *));
    self->count--;
    // The release comes last, when the array is consistent again, since it may run code that looks
    // at this array.
    ArrayRelease(self, value);
}

void OBArrayRemoveAllValues(OBMutableArrayRef array)
{
    __OBArray *self = CheckedMutable(array, "OBArrayRemoveAllValues");
    // Values go from last to first, and the count drops before each release so that the array no
    // longer includes a value being released. The buffer is kept for later appends.
    while (self != nullptr && self->count > 0)
        ArrayRelease(self, self->values[--self->count]);
}

/* ---- Dictionaries ---- */

OBTypeID OBDictionaryGetTypeID(void)
{
    return _kOBDictionaryTypeID;
}

OBDictionaryRef OBDictionaryCreate(OBAllocatorRef allocator, const void **keys, const void **values, OBIndex count)
{
    if (count < 0 || (count > 0 && (keys == nullptr || values == nullptr)))
        return nullptr;
    auto *dictionary = const_cast<__OBDictionary *>(
        static_cast<const __OBDictionary *>(__OBCreateInstance(allocator, _kOBDictionaryTypeID, 0)));
    if (dictionary == nullptr)
        return nullptr;
    if (count > 0) {
        // One allocation holds both halves: with 3 entries it has 6 slots, keys in 0 to 2 and
        // values in 3 to 5.
        auto *slots = static_cast<const void **>(
            OBAllocatorAllocate(dictionary->base._allocator, 2 * count * OBIndex(sizeof(void *)), 0));
        if (slots == nullptr) {
            // The count is still 0, so the finalizer releases no entries.
            OBRelease(dictionary);
            return nullptr;
        }
        dictionary->keys = slots;
        dictionary->values = slots + count;
        for (OBIndex i = 0; i < count; i++) {
            // Both objects are retained, so the caller keeps its own references. Equal keys are
            // not merged; each takes up an entry and adds to the count.
            dictionary->keys[i] = OBRetain(keys[i]);
            dictionary->values[i] = OBRetain(values[i]);
        }
        dictionary->count = count;
    }
    return dictionary;
}

OBIndex OBDictionaryGetCount(OBDictionaryRef dictionary)
{
    return __OBIsKind(dictionary, _kOBDictionaryTypeID) ? dictionary->count : 0;
}

const void *OBDictionaryGetValue(OBDictionaryRef dictionary, const void *key)
{
    if (!__OBIsKind(dictionary, _kOBDictionaryTypeID))
        return nullptr;
    // A linear search, so the cost grows with the number of entries. Where keys are equal, the
    // entry given first at creation wins. The value returned is borrowed from the dictionary.
    for (OBIndex i = 0; i < dictionary->count; i++)
        if (OBEqual(dictionary->keys[i], key))
            return dictionary->values[i];
    return nullptr;
}

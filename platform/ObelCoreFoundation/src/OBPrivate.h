/* SPDX-License-Identifier: MIT */
/*
 * OBPrivate.h - what the library's modules share and nobody else sees.
 */
#ifndef OB_PRIVATE_H
#define OB_PRIVATE_H

#include <ObelCoreFoundation/ObelCoreFoundation.h>
#include <ObelCoreFoundation/OBTest.h>

#include <cstdarg>
#include <cstddef>
#include <cstring>

/* Built-in classes register themselves (from a static initialiser in their
 * own file) under their fixed type IDs. */
bool __OBRuntimeRegisterBuiltinClass(OBTypeID typeID, const OBRuntimeClass *cls);
const OBRuntimeClass *__OBRuntimeGetClass(OBTypeID typeID);

#define OB_REGISTER_BUILTIN_CLASS(typeID, cls) \
    static const bool __obRegistered_##typeID = __OBRuntimeRegisterBuiltinClass(typeID, &(cls))

/* A new zeroed instance of instanceSize + extraBytes, header set, init run.
 * NULL when memory or init fails. */
OBTypeRef __OBCreateInstance(OBAllocatorRef allocator, OBTypeID typeID, OBIndex extraBytes);

/* NULL becomes the current default allocator. */
OBAllocatorRef __OBResolveAllocator(OBAllocatorRef allocator);

static inline bool __OBIsKind(OBTypeRef object, OBTypeID typeID)
{
    return object != nullptr && ((const OBRuntimeBase *)object)->_typeID == typeID;
}

/* A string's text: a constant string's follows its object. */
static inline const char *__OBStringBytes(OBStringRef string)
{
    return string->_bytes != nullptr ? string->_bytes : reinterpret_cast<const char *>(string + 1);
}

/* Growable text buffer for formatting; memory from the system allocator
 * (or the caller's stack buffer while it fits). */
struct __OBTextBuffer {
    char *bytes;
    size_t length;
    size_t capacity;
    bool onHeap;
    bool failed;
};
void __OBTextBufferInit(__OBTextBuffer *buffer, char *stackBuffer, size_t stackSize);
void __OBTextBufferAppend(__OBTextBuffer *buffer, const char *bytes, size_t length);
void __OBTextBufferFree(__OBTextBuffer *buffer);

/* printf directives plus "%@"; appends to the buffer. */
void __OBFormatAppend(__OBTextBuffer *buffer, const char *format, size_t formatLength, va_list arguments);

/* Appends an object's description ("(null)" for NULL) without making a
 * string where the object is a string. */
void __OBAppendDescription(__OBTextBuffer *buffer, OBTypeRef object);

/* UTF-8 validation: true when the bytes are well-formed UTF-8 (no overlong
 * forms, no surrogates, nothing above U+10FFFF).  Counts code points and
 * tells whether a U+0000 occurs. */
bool __OBUTF8Validate(const uint8_t *bytes, size_t length, OBIndex *characterCount, bool *hasNul, bool *isASCII);

#endif

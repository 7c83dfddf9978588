/* SPDX-License-Identifier: MIT */
/*
 * OBString.h - immutable Unicode strings held as UTF-8.
 *
 * Lengths, indexes and ranges count characters (Unicode code points).
 * A string may hold U+0000; such a string has no C string form:
 * OBStringGetCStringPtr returns NULL and OBStringGetCString fails for it.
 */
#ifndef OB_STRING_H
#define OB_STRING_H

#include <ObelCoreFoundation/OBBase.h>

OB_EXTERN_C_BEGIN

/* Declared at file scope so that C sees the same type as OBData.h's OBDataRef. */
struct __OBData;

typedef uint32_t OBStringEncoding;
enum { kOBStringEncodingUTF8 = 0x08000100 };

typedef enum {
    kOBCompareCaseInsensitive = 1 /* ASCII letters compare without case */
} OBStringCompareFlags;

/* Layout of a string object; private to the library except for OBSTR,
 * which lays constant strings out at compile time. */
struct __OBString {
    OBRuntimeBase _base;
    uint32_t _flags;
    OBIndex _byteLength;         /* UTF-8 bytes, without the terminator */
    const char *_bytes;          /* NUL-terminated; NULL: they follow the object */
    OBAllocatorRef _deallocator; /* frees _bytes of a NoCopy string */
};

#define _kOBStringFlagConstant 0x1u

/* A constant string for a literal: never freed, no allocation.
 *
 * Its text follows the object in the same storage, so that it holds no
 * pointer: a pointer in a library's or program's static data must be
 * relocated when it is loaded, and the page the loader writes it in stays
 * private to every process; without one, constant strings are read-only
 * data that every process shares.
 *
 * clang (14) leaves the static object of a statement expression zeroed
 * when the expression stands inside the initializer of a struct, so that
 * a table such as {{"key", OBSTR("text")}} would hold an empty object.
 * C++ gets its object from a lambda, whose static clang lays out as
 * written; C keeps the statement expression, and C code built with clang
 * names a constant of OB_CONST_STRING_DEFINE in such an initializer. */
/* A constant string object is aligned as its type asks, no more: compilers
 * place objects of its size at 32 bytes by default, which leaves padding
 * after each. */
#define _OB_CONSTANT_STRING_ALIGNED __attribute__((aligned(__alignof__(struct __OBString))))

/* clang-format off */
/* The storage of a constant string: the object, then its text. */
#define _OB_CONSTANT_STRING_STORAGE(storage, literal)                                         \
    static const struct {                                                                     \
        struct __OBString string;                                                             \
        char text[sizeof("" literal)];                                                        \
    } storage _OB_CONSTANT_STRING_ALIGNED = {                                                 \
        {{_kOBStringTypeID, kOBRuntimeConstantRC, NULL}, _kOBStringFlagConstant,              \
         (OBIndex)(sizeof("" literal) - 1), NULL, NULL},                                      \
        "" literal}

#ifdef __cplusplus
#define OBSTR(literal)                                                                        \
    ([]() -> OBStringRef {                                                                    \
        _OB_CONSTANT_STRING_STORAGE(__obConstantString, literal);                             \
        return &__obConstantString.string;                                                    \
    }())
#else
#define OBSTR(literal)                                                                        \
    (__extension__({                                                                          \
        _OB_CONSTANT_STRING_STORAGE(__obConstantString, literal);                             \
        (OBStringRef) & __obConstantString.string;                                            \
    }))
#endif

/* Defines a named constant string object at file scope. */
#define OB_CONST_STRING_DEFINE(name, literal)                                                 \
    _OB_CONSTANT_STRING_STORAGE(name##__storage, literal);                                    \
    const OBStringRef name = &name##__storage.string
/* clang-format on */

OB_EXPORT OBTypeID OBStringGetTypeID(void);

/* NULL when the text is not valid UTF-8. */
OB_EXPORT OBStringRef OBStringCreateWithCString(OBAllocatorRef allocator, const char *cStr,
                                                OBStringEncoding encoding);
OB_EXPORT OBStringRef OBStringCreateWithBytes(OBAllocatorRef allocator, const uint8_t *bytes,
                                              OBIndex numBytes, OBStringEncoding encoding,
                                              bool isExternalRepresentation);
/* Takes over the NUL-terminated buffer; the deallocator frees it with the
 * string (kOBAllocatorNull: it is never freed).  On failure the buffer is
 * freed as well. */
OB_EXPORT OBStringRef OBStringCreateWithCStringNoCopy(OBAllocatorRef allocator, const char *cStr,
                                                      OBStringEncoding encoding,
                                                      OBAllocatorRef contentsDeallocator);
OB_EXPORT OBStringRef OBStringCreateCopy(OBAllocatorRef allocator, OBStringRef string);
OB_EXPORT OBStringRef OBStringCreateWithSubstring(OBAllocatorRef allocator, OBStringRef string,
                                                  OBRange range);
/* printf directives with their flags, width, precision and length
 * modifiers, "%%", and "%@" for an object's description.  The options
 * argument is ignored (pass NULL). */
OB_EXPORT OBStringRef OBStringCreateWithFormat(OBAllocatorRef allocator, OBTypeRef formatOptions,
                                               OBStringRef format, ...);
OB_EXPORT OBStringRef OBStringCreateWithFormatAndArguments(OBAllocatorRef allocator,
                                                           OBTypeRef formatOptions,
                                                           OBStringRef format, va_list arguments);

/* Data (bytes) to string and back.  NULL when the bytes are not valid UTF-8. */
OB_EXPORT OBStringRef OBStringCreateFromExternalRepresentation(OBAllocatorRef allocator,
                                                               const struct __OBData *data,
                                                               OBStringEncoding encoding);
OB_EXPORT const struct __OBData *OBStringCreateExternalRepresentation(OBAllocatorRef allocator,
                                                                      OBStringRef string,
                                                                      OBStringEncoding encoding,
                                                                      uint8_t lossByte);

OB_EXPORT OBIndex OBStringGetLength(OBStringRef string);
/* Writes the text and its terminator; false (buffer holds "") if it does not fit. */
OB_EXPORT bool OBStringGetCString(OBStringRef string, char *buffer, OBIndex bufferSize,
                                  OBStringEncoding encoding);
/* The text without conversion, or NULL. */
OB_EXPORT const char *OBStringGetCStringPtr(OBStringRef string, OBStringEncoding encoding);
/* The text's UTF-8 bytes (borrowed, followed by a terminator, U+0000
 * included where the text holds it) and their count in *outLength; NULL
 * (and 0) for NULL or an object that is not a string. */
OB_EXPORT const char *OBStringGetUTF8Bytes(OBStringRef string, OBIndex *outLength);
OB_EXPORT OBIndex OBStringGetMaximumSizeForEncoding(OBIndex length, OBStringEncoding encoding);
OB_EXPORT OBIndex OBStringGetMaximumSizeOfFileSystemRepresentation(OBStringRef string);
OB_EXPORT bool OBStringGetFileSystemRepresentation(OBStringRef string, char *buffer,
                                                   OBIndex maxBufLen);

/* Leading white space and one sign are accepted; reading stops at the first
 * character that is not a digit; text without digits gives 0; values
 * beyond the 32-bit range give the nearest limit. */
OB_EXPORT int32_t OBStringGetIntValue(OBStringRef string);
/* Leading white space, then a decimal number in the manner of strtod in the
 * C locale ("inf" and "nan" included, hexadecimal forms not); text without
 * a number gives 0.0. */
OB_EXPORT double OBStringGetDoubleValue(OBStringRef string);

OB_EXPORT OBComparisonResult OBStringCompare(OBStringRef a, OBStringRef b,
                                             OBOptionFlags compareOptions);
/* The range of the first occurrence, or {kOBNotFound, 0}. */
OB_EXPORT OBRange OBStringFind(OBStringRef string, OBStringRef stringToFind,
                               OBOptionFlags compareOptions);
OB_EXPORT bool OBStringHasPrefix(OBStringRef string, OBStringRef prefix);
OB_EXPORT bool OBStringHasSuffix(OBStringRef string, OBStringRef suffix);

OB_EXTERN_C_END

#endif

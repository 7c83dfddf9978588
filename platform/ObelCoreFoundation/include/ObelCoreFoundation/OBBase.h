/* SPDX-License-Identifier: MIT */
/*
 * OBBase.h - reference-counted objects, type IDs, allocators, ranges.
 *
 * Every object starts with an OBRuntimeBase header.  OBRetain adds a
 * reference, OBRelease drops one and frees the object with the allocator
 * it was made from when the last one goes.  Constant objects (OBSTR and the
 * library's named constants) are never freed: retain and release do nothing
 * to them.  OBRelease, OBGetTypeID and OBEqual accept NULL.
 *
 * Ownership: what a function named Create or Copy returns belongs to the
 * caller, who releases it; what a Get returns is borrowed.
 *
 * The library is meant for one thread.
 */
#ifndef OB_BASE_H
#define OB_BASE_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define OB_EXTERN_C_BEGIN extern "C" {
#define OB_EXTERN_C_END }
#else
#define OB_EXTERN_C_BEGIN
#define OB_EXTERN_C_END
#endif

#define OB_EXPORT __attribute__((visibility("default")))
#define OB_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))

OB_EXTERN_C_BEGIN

typedef const void *OBTypeRef;
typedef uint32_t OBTypeID;
typedef long OBIndex;
typedef unsigned long OBOptionFlags;
typedef unsigned long OBHashCode;

typedef const struct __OBString *OBStringRef;
typedef struct __OBString *OBMutableStringRef;
typedef const struct __OBAllocator *OBAllocatorRef;

enum { kOBNotFound = -1 };

typedef struct {
    OBIndex location;
    OBIndex length;
} OBRange;

static inline OBRange OBRangeMake(OBIndex location, OBIndex length)
{
    OBRange range = {location, length};
    return range;
}

typedef enum {
    kOBCompareLessThan = -1,
    kOBCompareEqualTo = 0,
    kOBCompareGreaterThan = 1
} OBComparisonResult;

/* The header every object begins with.  Part of the public interface so
 * that the system's own types can lay out their instances after it. */
typedef struct OBRuntimeBase {
    OBTypeID _typeID;
    uint32_t _rc; /* kOBRuntimeConstantRC: never freed */
    OBAllocatorRef _allocator;
} OBRuntimeBase;

#define kOBRuntimeConstantRC 0xFFFFFFFFu

/* Type IDs of the library's own kinds; the system's classes get IDs from
 * _OBTypeRegisterClass, above these. */
enum {
    _kOBNotATypeID = 0,
    _kOBAllocatorTypeID = 1,
    _kOBStringTypeID = 2,
    _kOBDataTypeID = 3,
    _kOBNumberTypeID = 4,
    _kOBBooleanTypeID = 5,
    _kOBNullTypeID = 6,
    _kOBArrayTypeID = 7,
    _kOBDictionaryTypeID = 8,
    _kOBErrorTypeID = 9,
    _kOBRunLoopTypeID = 10,
    _kOBRunLoopTimerTypeID = 11,
    _kOBReadStreamTypeID = 12,
    _kOBWriteStreamTypeID = 13,
    _kOBURLTypeID = 14,
    _kOBAutoreleasePoolTypeID = 15,
    _kOBFirstClassTypeID = 64
};

/* Life cycle of the library: OBInitialize is the first call of a process,
 * OBFinalize the last. */
OB_EXPORT void OBInitialize(void);
OB_EXPORT void OBFinalize(void);

OB_EXPORT OBTypeRef OBRetain(OBTypeRef object);
OB_EXPORT void OBRelease(OBTypeRef object);
OB_EXPORT OBIndex OBGetRetainCount(OBTypeRef object);
OB_EXPORT OBTypeID OBGetTypeID(OBTypeRef object);
OB_EXPORT OBAllocatorRef OBGetAllocator(OBTypeRef object);
/* Compares by value: string text, data bytes, number values, ... */
OB_EXPORT bool OBEqual(OBTypeRef a, OBTypeRef b);
/* A new string describing the object (a string's own text, for strings). */
OB_EXPORT OBStringRef OBCopyDescription(OBTypeRef object);
/* Hands the object to the innermost autorelease pool; returns it. */
OB_EXPORT OBTypeRef OBAutorelease(OBTypeRef object);

/* Registration of the system's own classes. */
typedef struct OBRuntimeClass {
    OBIndex version; /* 0 */
    const char *className;
    OBIndex instanceSize;           /* including the OBRuntimeBase header */
    bool (*init)(OBTypeRef object); /* false: creation fails */
    void (*finalize)(OBTypeRef object);
    bool (*equal)(OBTypeRef a, OBTypeRef b);          /* optional */
    OBHashCode (*hash)(OBTypeRef object);             /* optional */
    OBStringRef (*copyDescription)(OBTypeRef object); /* optional */
} OBRuntimeClass;

/* Returns the new type ID (never 0); the record must stay valid. */
OB_EXPORT OBTypeID _OBTypeRegisterClass(const OBRuntimeClass *cls);
/* A new zeroed instance whose init callback has run, or NULL. */
OB_EXPORT OBTypeRef _OBTypeCreateInstance(OBAllocatorRef allocator, OBTypeID typeID);
OB_EXPORT const char *_OBTypeGetClassName(OBTypeID typeID);

/* Reports a failed assertion on standard error and returns. */
OB_EXPORT void _OBAssert(const char *function, const char *file, int line, bool condition,
                         const char *conditionText);

/* ---- Allocators ---- */

/* NULL means "the current default allocator" wherever an allocator is taken. */
#define kOBAllocatorDefault ((OBAllocatorRef)NULL)
OB_EXPORT extern const OBAllocatorRef kOBAllocatorSystemDefault;
/* Frees nothing; for buffers the caller keeps. */
OB_EXPORT extern const OBAllocatorRef kOBAllocatorNull;

OB_EXPORT OBTypeID OBAllocatorGetTypeID(void);
OB_EXPORT OBAllocatorRef OBAllocatorGetDefault(void);
/* The allocator is retained while it is the default. */
OB_EXPORT void OBAllocatorSetDefault(OBAllocatorRef allocator);
OB_EXPORT void *OBAllocatorAllocate(OBAllocatorRef allocator, OBIndex size, OBOptionFlags hint);
OB_EXPORT void *OBAllocatorReallocate(OBAllocatorRef allocator, void *ptr, OBIndex newSize,
                                      OBOptionFlags hint);
OB_EXPORT void OBAllocatorDeallocate(OBAllocatorRef allocator, void *ptr);

/* ---- Autorelease pools ---- */

typedef struct __OBAutoreleasePool *OBAutoreleasePoolRef;
/* Pushes a new innermost pool. */
OB_EXPORT OBAutoreleasePoolRef OBAutoreleasePoolCreate(void);
/* Releases what was handed to the pool (and to pools inside it) and ends it. */
OB_EXPORT void OBAutoreleasePoolDrain(OBAutoreleasePoolRef pool);

OB_EXTERN_C_END

#endif

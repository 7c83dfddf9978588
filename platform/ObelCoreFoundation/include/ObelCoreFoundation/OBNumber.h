/* SPDX-License-Identifier: MIT */
/*
 * OBNumber.h - numbers, booleans and the null object.
 */
#ifndef OB_NUMBER_H
#define OB_NUMBER_H

#include <ObelCoreFoundation/OBBase.h>

OB_EXTERN_C_BEGIN

typedef const struct __OBNumber *OBNumberRef;
typedef const struct __OBBoolean *OBBooleanRef;
typedef const struct __OBNull *OBNullRef;

typedef enum {
    kOBNumberSInt8Type = 1,
    kOBNumberSInt16Type = 2,
    kOBNumberSInt32Type = 3,
    kOBNumberSInt64Type = 4,
    kOBNumberFloat32Type = 5,
    kOBNumberFloat64Type = 6,
    kOBNumberCharType = 7,
    kOBNumberShortType = 8,
    kOBNumberIntType = 9,
    kOBNumberLongType = 10,
    kOBNumberLongLongType = 11,
    kOBNumberFloatType = 12,
    kOBNumberDoubleType = 13,
    kOBNumberOBIndexType = 14,
    kOBNumberMaxType = 14
} OBNumberType;

OB_EXPORT OBTypeID OBNumberGetTypeID(void);
/* valuePtr points to a value of the C type that numberType names. */
OB_EXPORT OBNumberRef OBNumberCreate(OBAllocatorRef allocator, OBNumberType numberType,
                                     const void *valuePtr);
/* The type the number was made with. */
OB_EXPORT OBNumberType OBNumberGetType(OBNumberRef number);
OB_EXPORT bool OBNumberIsFloatType(OBNumberRef number);
/* Stores the value converted to numberType (integers saturate, doubles are
 * truncated toward zero); false when the conversion was not exact. */
OB_EXPORT bool OBNumberGetValue(OBNumberRef number, OBNumberType numberType, void *valuePtr);

OB_EXPORT OBTypeID OBBooleanGetTypeID(void);
OB_EXPORT extern const OBBooleanRef kOBBooleanTrue;
OB_EXPORT extern const OBBooleanRef kOBBooleanFalse;
OB_EXPORT bool OBBooleanGetValue(OBBooleanRef boolean);

OB_EXPORT OBTypeID OBNullGetTypeID(void);
OB_EXPORT extern const OBNullRef kOBNull;

OB_EXTERN_C_END

#endif

/* SPDX-License-Identifier: MIT */
/*
 * OBData.h - byte blocks, immutable or growable.
 */
#ifndef OB_DATA_H
#define OB_DATA_H

#include <ObelCoreFoundation/OBBase.h>

OB_EXTERN_C_BEGIN

typedef const struct __OBData *OBDataRef;
typedef struct __OBData *OBMutableDataRef;

OB_EXPORT OBTypeID OBDataGetTypeID(void);
OB_EXPORT OBDataRef OBDataCreate(OBAllocatorRef allocator, const uint8_t *bytes, OBIndex length);
OB_EXPORT OBDataRef OBDataCreateCopy(OBAllocatorRef allocator, OBDataRef data);
/* capacity 0: unbounded. */
OB_EXPORT OBMutableDataRef OBDataCreateMutable(OBAllocatorRef allocator, OBIndex capacity);
OB_EXPORT OBMutableDataRef OBDataCreateMutableCopy(OBAllocatorRef allocator, OBIndex capacity,
                                                   OBDataRef data);

OB_EXPORT OBIndex OBDataGetLength(OBDataRef data);
OB_EXPORT const uint8_t *OBDataGetBytePtr(OBDataRef data);
OB_EXPORT uint8_t *OBDataGetMutableBytePtr(OBMutableDataRef data);
/* Copies the bytes of the range; the range must lie inside the data. */
OB_EXPORT void OBDataGetBytes(OBDataRef data, OBRange range, uint8_t *buffer);
/* Grows with zero bytes or cuts. */
OB_EXPORT void OBDataSetLength(OBMutableDataRef data, OBIndex length);
OB_EXPORT void OBDataAppendBytes(OBMutableDataRef data, const uint8_t *bytes, OBIndex length);

/* count bytes from the kernel's random source (getrandom); NULL on failure. */
OB_EXPORT OBDataRef OBDataCreateWithRandomBytes(OBAllocatorRef allocator, OBIndex count);
/* The 32-byte SHA-256 digest (FIPS 180-4) of the data's bytes; NULL when
 * there is no memory for the result. */
OB_EXPORT OBDataRef OBDataCreateSHA256Hash(OBAllocatorRef allocator, OBDataRef data);
/* Two lower-case hexadecimal characters per byte. */
OB_EXPORT OBStringRef OBDataCreateHexString(OBAllocatorRef allocator, OBDataRef data);

OB_EXTERN_C_END

#endif

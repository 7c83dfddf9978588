/* SPDX-License-Identifier: MIT */
/*
 * OBURL.h - file URLs.
 */
#ifndef OB_URL_H
#define OB_URL_H

#include <ObelCoreFoundation/OBBase.h>

OB_EXTERN_C_BEGIN

typedef const struct __OBURL *OBURLRef;

typedef enum { kOBURLPOSIXPathStyle = 0 } OBURLPathStyle;

OB_EXPORT OBTypeID OBURLGetTypeID(void);
OB_EXPORT OBURLRef OBURLCreateWithFileSystemPath(OBAllocatorRef allocator, OBStringRef filePath,
                                                 OBURLPathStyle pathStyle, bool isDirectory);
/* A relative path is taken relative to baseURL (which may be NULL). */
OB_EXPORT OBURLRef OBURLCreateWithFileSystemPathRelativeToBase(OBAllocatorRef allocator,
                                                               OBStringRef filePath,
                                                               OBURLPathStyle pathStyle,
                                                               bool isDirectory, OBURLRef baseURL);
OB_EXPORT OBURLRef OBURLCreateFromFileSystemRepresentation(OBAllocatorRef allocator,
                                                           const uint8_t *buffer, OBIndex bufLen,
                                                           bool isDirectory);
/* Writes the path, NUL-terminated; false (and buffer left unspecified) when
 * it does not fit. */
OB_EXPORT bool OBURLGetFileSystemRepresentation(OBURLRef url, bool resolveAgainstBase,
                                                uint8_t *buffer, OBIndex maxBufLen);

OB_EXTERN_C_END

#endif

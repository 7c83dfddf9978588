/* SPDX-License-Identifier: MIT */
/*
 * OBStream.h - read and write streams on file descriptors.
 *
 * A stream owns its descriptor: it is closed by OBReadStreamClose /
 * OBWriteStreamClose, or when the stream's last reference goes.  Opening
 * is optional; a stream can be read or written as soon as it is made.
 * Writing to a pipe or socket whose reader has gone fails with EPIPE; it
 * does not raise SIGPIPE.
 */
#ifndef OB_STREAM_H
#define OB_STREAM_H

#include <ObelCoreFoundation/OBBase.h>

OB_EXTERN_C_BEGIN

typedef struct __OBReadStream *OBReadStreamRef;
typedef struct __OBWriteStream *OBWriteStreamRef;

OB_EXPORT OBTypeID OBReadStreamGetTypeID(void);
OB_EXPORT OBTypeID OBWriteStreamGetTypeID(void);

/* Makes a stream on the descriptor for each out-parameter given; the
 * stream takes the descriptor over (with both asked for, the write stream
 * takes a duplicate).  A stream not asked for is not made; with neither
 * asked for, the descriptor stays the caller's.  A stream that cannot be
 * made is returned as NULL, and its descriptor is closed all the same. */
OB_EXPORT void OBStreamCreatePairWithSocket(OBAllocatorRef allocator, int sock,
                                            OBReadStreamRef *readStream,
                                            OBWriteStreamRef *writeStream);

OB_EXPORT bool OBReadStreamOpen(OBReadStreamRef stream);
OB_EXPORT void OBReadStreamClose(OBReadStreamRef stream);
/* Bytes read, 0 at the end, negative on failure. */
OB_EXPORT OBIndex OBReadStreamRead(OBReadStreamRef stream, uint8_t *buffer, OBIndex bufferLength);

OB_EXPORT bool OBWriteStreamOpen(OBWriteStreamRef stream);
OB_EXPORT void OBWriteStreamClose(OBWriteStreamRef stream);
/* Bytes written, negative on failure. */
OB_EXPORT OBIndex OBWriteStreamWrite(OBWriteStreamRef stream, const uint8_t *buffer,
                                     OBIndex bufferLength);

OB_EXTERN_C_END

#endif

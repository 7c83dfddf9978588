/*
 * TevLibrary.h - the device library.
 */
#ifndef TEV_LIBRARY_H
#define TEV_LIBRARY_H

#include <ObelCoreFoundation/ObelCoreFoundation.h>
#include <TevLibrary/TevRedisConnection.h>

OB_EXTERN_C_BEGIN

/* Prepares the process for the device library: a write to a Redis server
 * that went away must fail with an error, not end the process by SIGPIPE.
 * Returns 0. */
OB_EXPORT int32_t TevInitialize(void);

OB_EXTERN_C_END

#endif

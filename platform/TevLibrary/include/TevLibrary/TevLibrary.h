/* SPDX-License-Identifier: MIT */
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

/* For a child process between fork and exec: gives SIGPIPE, which
 * TevInitialize ignores, its default action back.  An ignored signal stays
 * ignored across exec, and a program started with SIGPIPE ignored (a shell
 * script writing into a closed pipe, say) would go on instead of ending.
 * The blocked signal mask is left as it is.  Async-signal-safe. */
OB_EXPORT void TevResetSignalsForExec(void);

OB_EXTERN_C_END

#endif

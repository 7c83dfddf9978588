/* SPDX-License-Identifier: MIT */
/*
 * TevRedisConnection.h - the device library's connection to the Redis
 * server of the device.
 *
 * A command is an array of objects: the command name (a string), then its
 * arguments in Redis order.  Each becomes one byte-exact argument: a string
 * its UTF-8 bytes, data its bytes, a number its decimal text (a double
 * always with a ".", an integer never), a boolean "TRUE" or "FALSE".
 *
 * Replies: bulk string -> data; nil -> kOBNull; integer -> number (64-bit);
 * array -> array of the element replies; status -> string.  An error reply
 * becomes NULL, like no reply at all, so it never reaches a caller as data.
 *
 * Every command waits at most kTevRedisCommandTimeout seconds for its
 * reply.  A connection that broke (the server restarted, a reply timed
 * out, memory ran short), or that is found closed by the server while
 * idle, is made again before the next command is written.  A command is written at most once:
 * when the connection fails after that, the call gives no reply and the
 * caller cannot tell whether the server ran the command (an INCR may have
 * counted, an LPOP may have taken its element).  For one timeout after a
 * reply timed out, commands get no reply at once.
 */
#ifndef TEV_REDIS_CONNECTION_H
#define TEV_REDIS_CONNECTION_H

#include <ObelCoreFoundation/ObelCoreFoundation.h>

OB_EXTERN_C_BEGIN

#define kTevRedisCommandTimeout 1.0
#define kTevRedisConnectTimeout 1.0

typedef const struct __TevRedisConnection *TevRedisConnectionRef;

OB_EXPORT OBTypeID TevRedisConnectionGetTypeID(void);
/* A new connection, or NULL when none can be made.  A server is taken
 * only when it runs as root, as this process's effective uid or as the
 * "redis" account (the peer of the Unix socket, the owner of the local
 * TCP listener), on every connection made again too; and the socket path
 * must name the socket itself (not a symbolic link, not another kind of
 * file), made by one of those accounts.  Each refusal logs one line. */
OB_EXPORT TevRedisConnectionRef
TevRedisConnectionCreateConnectedToUnixSocket(OBAllocatorRef allocator, OBStringRef path);
OB_EXPORT TevRedisConnectionRef TevRedisConnectionCreateConnectedToHost(OBAllocatorRef allocator,
                                                                        OBStringRef host,
                                                                        int32_t port);
/* Sends one command (count > 0 objects: name and arguments) and waits for
 * its reply; a new reference owned by the caller, or NULL (no connection,
 * failure, error reply).  connection may be NULL: then there is no reply.
 * An argument that is NULL or has no wire form (an array, kOBNull, ...)
 * sends nothing and gives NULL.  More than a few arguments take a
 * temporary block of the default allocator. */
OB_EXPORT OBTypeRef TevRedisConnectionSendCommand(TevRedisConnectionRef connection, int32_t count,
                                                  const OBTypeRef *arguments);
/* What TevRedisConnectionSendBytes read. */
typedef enum {
    kTevRedisReplyNone = 0, /* no reply: no connection, failure, error reply */
    kTevRedisReplyNil,      /* nil: nothing stored there */
    kTevRedisReplyBytes,    /* a bulk string that fitted the buffer, copied there */
    kTevRedisReplyObject    /* any other reply, or a longer bulk string, as an object */
} TevRedisReplyKind;
/* The same command as TevRedisConnectionSendCommand, given as byte
 * strings (`count` > 0 of them, the command name first, each with its
 * length), for the short reads a program makes all the time: a bulk
 * string of at most `size` bytes is copied into `buffer` (its length in
 * *outLength) and no object is made.  Any other reply gives *outObject, a
 * new reference owned by the caller, as TevRedisConnectionSendCommand
 * would give it (kTevRedisReplyNone when that cannot be made). */
OB_EXPORT TevRedisReplyKind TevRedisConnectionSendBytes(TevRedisConnectionRef connection, int32_t count,
                                                        const char *const *arguments, const size_t *lengths,
                                                        char *buffer, size_t size, size_t *outLength,
                                                        OBTypeRef *outObject);
/* How many times the connection was made again since it was created (0
 * for NULL).  A caller that keeps state in the server compares it with the
 * count it saw last: when it moved, the server may have restarted, empty,
 * in between. */
OB_EXPORT uint32_t TevRedisConnectionGetReconnectCount(TevRedisConnectionRef connection);
/* Closes the connection; later commands get no reply. */
OB_EXPORT void TevRedisConnectionInvalidate(TevRedisConnectionRef connection);

OB_EXTERN_C_END

#endif

// SPDX-License-Identifier: MIT
/*
 * FloorHiredis.cpp - the floor's reads with raw hiredis: an argument
 * vector, the cheapest way hiredis sends a command.
 */
#include "FloorDatabase.h"

#include <hiredis/hiredis.h>

#include <cstring>

// Connecting fills the one static FloorDatabase and returns its address, each read sends one HGET
// over its context and waits for the reply, and closing frees the context. A second connect would
// overwrite the context that the first pointer still reaches.
struct FloorDatabase {
    redisContext *context;
};

namespace {

/* One connection, never allocated: the floor loads no C++ runtime. */
FloorDatabase theDatabase;

} // namespace

FloorDatabase *FloorDatabaseConnect()
{
    const timeval timeout = {1, 0};
    redisContext *context = redisConnectUnixWithTimeout("/tmp/redis.sock", timeout);
    if (context == nullptr || context->err) {
        // A failed connect leaves either null or a context with err set; redisFree accepts both.
        redisFree(context);
        context = redisConnectWithTimeout("127.0.0.1", 6379, timeout);
    }
    if (context == nullptr || context->err) {
        redisFree(context);
        return nullptr;
    }
    redisSetTimeout(context, timeout);
    theDatabase.context = context;
    return &theDatabase;
}

void FloorDatabaseClose(FloorDatabase *database)
{
    if (database == nullptr)
        return;
    redisFree(database->context);
    database->context = nullptr;
}

// size must be at least 1, since one byte is kept for the terminator: a 100-byte value read into
// 64 bytes keeps 63. Nil and error replies leave the text empty yet return true.
bool FloorDatabaseReadField(FloorDatabase *database, const char *key, const char *field, char *text,
                            size_t size)
{
    text[0] = '\0';
    const char *argv[3] = {"HGET", key, field};
    const size_t lengths[3] = {4, strlen(key), strlen(field)};
    auto *reply = static_cast<redisReply *>(redisCommandArgv(database->context, 3, argv, lengths));
    if (reply == nullptr)
        return false;
    if (reply->type == REDIS_REPLY_STRING) {
        size_t length = reply->len < size - 1 ? reply->len : size - 1;
        memcpy(text, reply->str, length);
        text[length] = '\0';
    }
    freeReplyObject(reply);
    return true;
}

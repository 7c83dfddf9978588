// SPDX-License-Identifier: MIT
/*
 * FleetSubscriber.cpp - SUBSCRIBE over hiredis, read without blocking.
 */
#include "FleetSubscriber.h"

#include <hiredis/hiredis.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Holds one blocking hiredis connection that is subscribed to a channel and turns what arrives
// into message texts. connect() drops any earlier connection and waits for the subscription's
// reply; after that the owner polls descriptor() and calls read() once it is readable. A failure
// in either leaves the object unconnected, so descriptor() gives -1 until connect() succeeds
// again.
constexpr timeval kConnectTimeout = {1, 0};

redisContext *ConnectTo(const std::string &text)
{
    const FleetEndpoint endpoint = FleetEndpointOf(text);
    if (endpoint.overUnixSocket)
        return redisConnectUnixWithTimeout(endpoint.address.c_str(), kConnectTimeout);
    return redisConnectWithTimeout(endpoint.address.c_str(), endpoint.port, kConnectTimeout);
}

/* A pushed message: ["message", channel, text]. */
bool MessageText(const redisReply *reply, std::string *text)
{
    // Other replies, such as a subscription's confirmation, are passed over without ending the
    // connection.
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 3)
        return false;
    const redisReply *kind = reply->element[0];
    const redisReply *payload = reply->element[2];
    if (kind->type != REDIS_REPLY_STRING || std::string_view(kind->str, kind->len) != "message" ||
        payload->type != REDIS_REPLY_STRING)
        return false;
    text->assign(payload->str, payload->len);
    return true;
}

} // namespace

FleetEndpoint FleetEndpointOf(const std::string &text)
{
    FleetEndpoint endpoint;
    const size_t colon = text.rfind(':');
    // A slash wins over a colon, so "/run/db:1" is a socket path. Otherwise the last colon splits:
    // "::1:6379" gives host "::1" and port 6379.
    if (text.find('/') != std::string::npos || colon == std::string::npos) {
        endpoint.address = text;
        return endpoint;
    }
    endpoint.overUnixSocket = false;
    endpoint.address = text.substr(0, colon);
    endpoint.port = std::atoi(text.c_str() + colon + 1);
    return endpoint;
}

FleetSubscriber::~FleetSubscriber()
{
    close();
}

bool FleetSubscriber::connect(const std::string &channel)
{
    close();
    redisContext *context = ConnectTo(endpoint_);
    if (context == nullptr || context->err != 0) {
        if (context != nullptr)
            redisFree(context);
        return false;
    }
    // The connect timeout does not cover later traffic; this one bounds the wait for the reply to
    // SUBSCRIBE.
    redisSetTimeout(context, kConnectTimeout);
    auto *reply = static_cast<redisReply *>(redisCommand(context, "SUBSCRIBE %b", channel.data(), channel.size()));
    bool subscribed = reply != nullptr && reply->type == REDIS_REPLY_ARRAY;
    if (reply != nullptr)
        freeReplyObject(reply);
    if (!subscribed) {
        redisFree(context);
        return false;
    }
    // Stored only once subscribed, so connected() is never true for a half-made connection.
    context_ = context;
    return true;
}

int FleetSubscriber::descriptor() const
{
    return context_ != nullptr ? context_->fd : -1;
}

bool FleetSubscriber::read(std::vector<std::string> *messages)
{
    if (context_ == nullptr)
        return false;
    /* Called when the socket is readable: one read that does not wait,
     * then every whole reply the reader holds. */
    if (redisBufferRead(context_) != REDIS_OK) {
        close();
        return false;
    }
    // One read can bring several replies or only part of one. A null reply means no whole one is
    // left; the partial bytes stay in the reader for the next call.
    for (;;) {
        void *reply = nullptr;
        if (redisReaderGetReply(context_->reader, &reply) != REDIS_OK) {
            close();
            return false;
        }
        if (reply == nullptr)
            return true;
        std::string text;
        if (MessageText(static_cast<redisReply *>(reply), &text))
            messages->push_back(std::move(text));
        freeReplyObject(reply);
    }
}

void FleetSubscriber::close()
{
    if (context_ != nullptr)
        redisFree(context_);
    // Cleared so that a repeated close(), as from the destructor, does not free the context twice.
    context_ = nullptr;
}

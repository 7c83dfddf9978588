/* SPDX-License-Identifier: MIT */
/*
 * FleetSubscriber.h - tevfleet's second database connection, subscribed
 * to the channel on which the service announces its changes.
 *
 * It carries wake-ups only: what changed is read through the client
 * library's connection, which takes a server only when it runs as a
 * trusted account.  A stand-in server on this connection could at most
 * make tevfleet read again.
 */
#ifndef FLEET_SUBSCRIBER_H
#define FLEET_SUBSCRIBER_H

#include <string>
#include <vector>

struct redisContext;

/* The database's endpoint as tevfleet is given it: a socket path
 * (anything with a "/", or without a ":") or HOST:PORT.  Both of its
 * connections read it so. */
struct FleetEndpoint {
    bool overUnixSocket = true;
    std::string address; /* the socket's path, or the host */
    int port = 0;
};
FleetEndpoint FleetEndpointOf(const std::string &text);

class FleetSubscriber {
public:
    /* endpoint: as FleetEndpointOf reads it. */
    explicit FleetSubscriber(std::string endpoint) : endpoint_(std::move(endpoint)) {}
    ~FleetSubscriber();
    FleetSubscriber(const FleetSubscriber &) = delete;
    FleetSubscriber &operator=(const FleetSubscriber &) = delete;

    /* Connects and subscribes; false when that failed. */
    bool connect(const std::string &channel);
    bool connected() const { return context_ != nullptr; }
    /* The socket to poll for reading; -1 without a connection. */
    int descriptor() const;
    /* Reads what arrived: the messages' texts, in order.  False when the
     * connection was lost (it is then closed). */
    bool read(std::vector<std::string> *messages);
    void close();

private:
    std::string endpoint_;
    redisContext *context_ = nullptr;
};

#endif

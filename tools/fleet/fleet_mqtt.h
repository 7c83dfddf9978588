/* SPDX-License-Identifier: MIT */
/*
 * fleet_mqtt.h - fleet_web's subscription to the fleet's broker: every
 * device topic ("tev/+/#") at QoS 1, over TLS with fleet_web's own
 * certificate, on libmosquitto's thread.  It publishes nothing.
 */
#ifndef FLEET_MQTT_H
#define FLEET_MQTT_H

#include "fleet_state.h"

#include <string>

struct mosquitto;
struct mosquitto_message;

namespace FleetWeb {

struct BrokerOptions {
    std::string host = "localhost";
    int port = 8883;
    std::string ca, certificate, key;
    /* Plain TCP, no certificate: for tests against a broker of their own. */
    bool plain = false;
    /* The session the broker keeps for fleet_web while it is away. */
    std::string clientId = "fleet-web";
    int keepAlive = 30;
};

class FleetSubscriber {
public:
    FleetSubscriber(BrokerOptions options, FleetState *state);
    ~FleetSubscriber();
    FleetSubscriber(const FleetSubscriber &) = delete;
    FleetSubscriber &operator=(const FleetSubscriber &) = delete;

    /* Starts the client's thread, which connects and reconnects on its
     * own; false with `error` set when the client cannot be set up. */
    bool Start(std::string *error);
    void Stop();

private:
    static void Connected(mosquitto *client, void *self, int result);
    static void Disconnected(mosquitto *client, void *self, int result);
    static void Message(mosquitto *client, void *self, const mosquitto_message *message);

    const BrokerOptions options_;
    FleetState *state_;
    mosquitto *client_ = nullptr;
    bool started_ = false;
};

} // namespace FleetWeb

#endif

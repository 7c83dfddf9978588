/* SPDX-License-Identifier: MIT */
/*
 * fleet_mqtt.h - fleet_web's subscription to the fleet's broker: every
 * device topic ("tev/+/#") at QoS 1, over TLS with fleet_web's own
 * certificate, on a thread of its own that connects, reads and connects
 * again, backing off (1 s to 4 s) while the broker cannot be reached.  It
 * publishes nothing.
 */
#ifndef FLEET_MQTT_H
#define FLEET_MQTT_H

#include "fleet_state.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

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

    /* Starts the client's thread; false with `error` set when the client
     * cannot be set up (a broker not there yet is no failure). */
    bool Start(std::string *error);
    void Stop();

private:
    void Run();
    /* False when stopped meanwhile. */
    bool Pause(unsigned seconds);

    static void Connected(mosquitto *client, void *self, int result);
    static void Disconnected(mosquitto *client, void *self, int result);
    static void Message(mosquitto *client, void *self, const mosquitto_message *message);

    const BrokerOptions options_;
    FleetState *state_;
    mosquitto *client_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> stopping_{false};
    unsigned delay_;
};

} // namespace FleetWeb

#endif

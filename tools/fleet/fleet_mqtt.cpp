// SPDX-License-Identifier: MIT
/*
 * fleet_mqtt.cpp - the broker's messages into the fleet's state.
 */
#include "fleet_mqtt.h"

#include <mosquitto.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace FleetWeb {

namespace {

const char *const kDeviceTopics = "tev/+/#";
constexpr int kQos = 1;
/* fleet_web comes back soon after a broker restart, so that it is
 * subscribed again before the devices, which back off longer, send what
 * they kept. */
constexpr unsigned kReconnectFirst = 1, kReconnectMost = 4;
/* How long one read waits; also how soon a stop is seen. */
constexpr int kLoopMilliseconds = 250;

std::string ConnectText(int result)
{
    return result == 0 ? "connected" : std::string("refused: ") + mosquitto_connack_string(result);
}

/* One library set-up for the whole program. */
struct Library {
    Library() { mosquitto_lib_init(); }
    ~Library() { mosquitto_lib_cleanup(); }
};

} // namespace

FleetSubscriber::FleetSubscriber(BrokerOptions options, FleetState *state) : options_(std::move(options)), state_(state)
{
}

FleetSubscriber::~FleetSubscriber()
{
    Stop();
    if (client_)
        mosquitto_destroy(client_);
}

bool FleetSubscriber::Start(std::string *error)
{
    static Library library;
    /* Not a clean session: the broker keeps the subscription, and the
     * events that arrive while fleet_web is away (a broker restart that
     * the devices come back from first, a restart of fleet_web). */
    client_ = mosquitto_new(options_.clientId.c_str(), false, this);
    if (!client_) {
        *error = "cannot make an MQTT client";
        return false;
    }
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(client_, Connected);
    mosquitto_disconnect_callback_set(client_, Disconnected);
    mosquitto_message_callback_set(client_, Message);
    if (!options_.plain) {
        int result = mosquitto_tls_set(client_, options_.ca.c_str(), nullptr, options_.certificate.c_str(),
                                       options_.key.c_str(), nullptr);
        if (result == MOSQ_ERR_SUCCESS)
            result = mosquitto_tls_opts_set(client_, 1, nullptr, nullptr);
        if (result != MOSQ_ERR_SUCCESS) {
            *error = std::string("TLS files: ") + mosquitto_strerror(result);
            return false;
        }
    }
    thread_ = std::thread([this] { Run(); });
    return true;
}

/* libmosquitto's own loop thread gives up for good on some failures (a
 * TLS handshake cut short by a broker that restarts); this one never
 * does until it is stopped. */
void FleetSubscriber::Run()
{
    delay_ = kReconnectFirst;
    int result = mosquitto_connect(client_, options_.host.c_str(), options_.port, options_.keepAlive);
    while (!stopping_) {
        if (result == MOSQ_ERR_SUCCESS) {
            result = mosquitto_loop(client_, kLoopMilliseconds, 1);
            continue;
        }
        state_->SetBroker(false, std::string("not reachable (") + mosquitto_strerror(result) + "), trying again");
        if (!Pause(delay_))
            break;
        delay_ = std::min(delay_ * 2, kReconnectMost);
        result = mosquitto_reconnect(client_);
    }
}

bool FleetSubscriber::Pause(unsigned seconds)
{
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopping_.load(); });
}

void FleetSubscriber::Stop()
{
    if (!thread_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    mosquitto_disconnect(client_);
}

void FleetSubscriber::Connected(mosquitto *client, void *self, int result)
{
    auto *subscriber = static_cast<FleetSubscriber *>(self);
    if (result == 0)
        subscriber->delay_ = kReconnectFirst;
    if (result == 0 && mosquitto_subscribe(client, nullptr, kDeviceTopics, kQos) != MOSQ_ERR_SUCCESS)
        std::fprintf(stderr, "fleet_web: cannot subscribe to %s\n", kDeviceTopics);
    subscriber->state_->SetBroker(result == 0, ConnectText(result));
    if (result != 0)
        std::fprintf(stderr, "fleet_web: the broker %s\n", ConnectText(result).c_str());
}

void FleetSubscriber::Disconnected(mosquitto *, void *self, int result)
{
    auto *subscriber = static_cast<FleetSubscriber *>(self);
    subscriber->state_->SetBroker(false, result == 0 ? "disconnected" : "connection lost, trying again");
}

void FleetSubscriber::Message(mosquitto *, void *self, const mosquitto_message *message)
{
    auto *subscriber = static_cast<FleetSubscriber *>(self);
    const std::string_view payload(static_cast<const char *>(message->payload), size_t(message->payloadlen));
    subscriber->state_->Receive(message->topic, payload);
}

} // namespace FleetWeb

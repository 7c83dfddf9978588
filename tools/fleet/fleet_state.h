/* SPDX-License-Identifier: MIT */
/*
 * fleet_state.h - every device fleet_web has heard of, as the broker's
 * messages tell it: presence ("tev/S/online"), the published panel
 * ("tev/S/state") and the recent events ("tev/S/events", de-duplicated:
 * QoS 1 may deliver one twice).  The MQTT client's thread writes it, the
 * page's event streams read it in batches.
 *
 * Each change takes a number of one counter that grows: a stream that
 * has sent everything up to N sends next what changed after N, at most
 * once per batch interval, so a thousand devices changing cost the page
 * a few messages a second, not a thousand.
 */
#ifndef FLEET_STATE_H
#define FLEET_STATE_H

#include "fleet_json.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace FleetWeb {

struct FleetLimits {
    /* Devices kept; messages of any further serial are not shown (a
     * broker full of strangers cannot make fleet_web grow without end). */
    size_t devices = 20000;
    /* Events kept per device, the newest. */
    size_t eventsPerDevice = 50;
    /* A stream sends at most one batch per interval. */
    std::chrono::milliseconds batch{250};
};

class FleetState {
public:
    explicit FleetState(FleetLimits limits = {});

    /* The broker's messages; false (and nothing changed) when the topic
     * is not one of a device or the payload not what the topic carries. */
    bool Receive(std::string_view topic, std::string_view payload);
    /* The broker connection of fleet_web itself, shown on the page. */
    void SetBroker(bool connected, const std::string &text);

    /* Waits until something changed after `seen`, `timeout` passes or the
     * state is closed, and no sooner than one batch interval after
     * `lastSent`; gives the newest change's number then, and with one
     * newer than `seen` the batch's JSON in `json`: {"now", "broker",
     * "full", "devices": [...], "events": [...]} (everything when `seen`
     * is 0). */
    uint64_t WaitBatch(uint64_t seen, std::chrono::steady_clock::time_point lastSent,
                       std::chrono::milliseconds timeout, std::string *json);
    void Close();
    bool closed();
    size_t devices();

private:
    struct Event {
        double seq;
        double time;
        std::string json; /* as the page gets it, "serial" included */
        uint64_t version;
    };
    struct Device {
        std::string online; /* "1", "0", or "" before the broker said */
        JsonObject panel;   /* the published fields, strings only */
        double stateTime = 0;
        double changed = 0; /* the latest of the panel's and the presence's change */
        std::deque<Event> events;
        uint64_t version = 0;
    };

    Device *FindOrAddLocked(const std::string &serial);
    bool OnlineLocked(const std::string &serial, std::string_view payload);
    bool StateLocked(const std::string &serial, std::string_view payload);
    bool EventLocked(const std::string &serial, std::string_view payload);
    void ChangedLocked(Device *device);
    std::string BatchLocked(uint64_t seen) const;

    const FleetLimits limits_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Device, std::less<>> devices_;
    std::string broker_ = "{\"connected\":false,\"text\":\"connecting\"}";
    uint64_t version_ = 1;
    bool refusedSaid_ = false;
    bool closed_ = false;
};

/* The serial of a device topic "tev/S/..." and what follows it; false
 * for any other topic. */
bool SplitTopic(std::string_view topic, std::string *serial, std::string *kind);

} // namespace FleetWeb

#endif

// SPDX-License-Identifier: MIT
/*
 * fleet_state.cpp - the devices as the broker's messages tell them.
 */
#include "fleet_state.h"

#include "page_server.h"

#include <algorithm>
#include <cstdio>

namespace FleetWeb {

using PanelWeb::JsonString;

namespace {

/* Larger than any message of a device's tevfleet; a larger one is not. */
constexpr size_t kPayloadMost = 8192;
// Compared with the index of the slash, which is the serial's length: 64 characters pass, 65 do
// not.
constexpr size_t kSerialMost = 64;

// Fractional seconds of the wall clock, so that presence changes can be compared with the "time"
// the devices put in their messages.
double UnixNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// null counts as a scalar too; only arrays and objects are left out.
bool IsScalar(const JsonValue &value)
{
    return !std::holds_alternative<JsonArray>(value.value) && !std::holds_alternative<JsonObject>(value.value);
}

std::string Number(double number)
{
    return WriteJson(JsonValue{number});
}

} // namespace

// "tev/A1/events" gives "A1" and "events", while "tev//online" and "tev/A1" are refused. On false
// neither output is written. What follows the serial is not checked here: "tev/A1/" gives an empty
// kind, which Receive turns down.
bool SplitTopic(std::string_view topic, std::string *serial, std::string *kind)
{
    if (!topic.starts_with("tev/"))
        return false;
    topic.remove_prefix(4);
    const size_t slash = topic.find('/');
    if (slash == 0 || slash == std::string_view::npos || slash > kSerialMost)
        return false;
    const std::string_view name = topic.substr(0, slash);
    /* A serial is printable ASCII: anything else is no device's. */
    if (!std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7f; }))
        return false;
    *serial = std::string(name);
    *kind = std::string(topic.substr(slash + 1));
    return true;
}

FleetState::FleetState(FleetLimits limits) : limits_(limits) {}

bool FleetState::Receive(std::string_view topic, std::string_view payload)
{
    std::string serial, kind;
    if (!SplitTopic(topic, &serial, &kind) || payload.size() > kPayloadMost)
        return false;
    // The ...Locked methods rely on this one lock, held from here through parsing and storing, so
    // a stream never reads a half-applied message.
    std::lock_guard lock(mutex_);
    if (kind == "online")
        return OnlineLocked(serial, payload);
    if (kind == "state")
        return StateLocked(serial, payload);
    if (kind == "events")
        return EventLocked(serial, payload);
    return false;
}

// Callers check the payload first, so a malformed message never adds a device. At the limit, known
// serials are still found and updated. The pointer stays good while others are added, as a
// std::map does not move its elements.
FleetState::Device *FleetState::FindOrAddLocked(const std::string &serial)
{
    if (const auto found = devices_.find(serial); found != devices_.end())
        return &found->second;
    if (devices_.size() >= limits_.devices) {
        if (!refusedSaid_)
            std::fprintf(stderr, "fleet_web: more than %zu devices; %s and further ones are not shown\n",
                         limits_.devices, serial.c_str());
        // Never reset, so the limit is reported once, not per message.
        refusedSaid_ = true;
        return nullptr;
    }
    return &devices_[serial];
}

void FleetState::ChangedLocked(Device *device)
{
    device->version = ++version_;
    changed_.notify_all();
}

/* "1" or "0"; an empty payload is the retained presence taken away. */
bool FleetState::OnlineLocked(const std::string &serial, std::string_view payload)
{
    if (payload != "1" && payload != "0" && !payload.empty())
        return false;
    Device *device = FindOrAddLocked(serial);
    if (!device)
        return false;
    // The same presence again leaves the time of change alone, though the device still takes a new
    // version and is sent again. The maximum keeps that time from going back when the device's own
    // clock runs ahead.
    if (device->online != payload) {
        device->online = std::string(payload);
        device->changed = std::max(device->changed, UnixNow());
    }
    ChangedLocked(device);
    return true;
}

/* {"serial", "time", "panel": {name: text}}; an empty payload is the
 * retained state taken away. */
bool FleetState::StateLocked(const std::string &serial, std::string_view payload)
{
    // `panel` and `time` point into this value, so it has to outlive their use below.
    JsonValue state;
    const JsonValue *panel = nullptr, *time = nullptr;
    if (!payload.empty()) {
        if (!ParseJson(payload, &state) || !(panel = state.Member("panel")) || !panel->Object() ||
            !(time = state.Member("time")) || !time->Number())
            return false;
    }
    Device *device = FindOrAddLocked(serial);
    if (!device)
        return false;
    // Each state replaces the whole panel: a field missing from the new message disappears. An
    // empty payload only clears it and keeps both times.
    device->panel.clear();
    if (panel) {
        // BatchLocked dereferences String() of each field unchecked, which holds only because
        // other types are dropped here.
        for (const auto &[name, value] : *panel->Object())
            if (value.String())
                device->panel.emplace(name, value);
        device->stateTime = *time->Number();
        device->changed = std::max(device->changed, device->stateTime);
    }
    ChangedLocked(device);
    return true;
}

/* {"serial", "seq", "time", "event", ...}: kept once per seq and time (a
 * device whose database was reset counts from the start again). */
bool FleetState::EventLocked(const std::string &serial, std::string_view payload)
{
    JsonValue event;
    const JsonValue *seq, *time, *name;
    if (!ParseJson(payload, &event) || !(seq = event.Member("seq")) || !seq->Number() ||
        !(time = event.Member("time")) || !time->Number() || !(name = event.Member("event")) || !name->String())
        return false;
    Device *device = FindOrAddLocked(serial);
    if (!device)
        return false;
    auto &events = device->events;
    // A repeat is accepted but takes no new version, so no stream is woken for it.
    const auto same = [&](const Event &kept) { return kept.seq == *seq->Number() && kept.time == *time->Number(); };
    if (std::any_of(events.begin(), events.end(), same))
        return true;
    JsonObject shown;
    for (const auto &[member, value] : *event.Object())
        if (IsScalar(value))
            shown.emplace(member, value);
    // The topic's serial replaces whatever the payload claims.
    shown.insert_or_assign("serial", JsonValue{serial});
    Event kept{*seq->Number(), *time->Number(), WriteJson(JsonValue{std::move(shown)}), 0};
    /* In the device's order: by time, then seq. */
    const auto place = std::upper_bound(events.begin(), events.end(), kept, [](const Event &a, const Event &b) {
        return a.time != b.time ? a.time < b.time : a.seq < b.seq;
    });
    const auto inserted = events.insert(place, std::move(kept));
    // This comes first because it advances version_, which the event then shares with its device.
    // The event must be stamped before the trimming: one older than all the kept ones sits at the
    // front and may be removed at once, leaving `inserted` invalid.
    ChangedLocked(device);
    inserted->version = version_;
    while (events.size() > limits_.eventsPerDevice)
        events.pop_front();
    return true;
}

void FleetState::SetBroker(bool connected, const std::string &text)
{
    std::lock_guard lock(mutex_);
    // Kept as finished JSON, which BatchLocked pastes unchanged into every batch; advancing
    // version_ is therefore enough to get it sent.
    broker_ = std::string("{\"connected\":") + (connected ? "true" : "false") + ",\"text\":" + JsonString(text) + "}";
    version_++;
    changed_.notify_all();
}

// Versions equal to `seen` count as sent: after 7, a device at 8 goes out and one at 7 does not.
// Events come grouped by device in serial order, and by time only within each device.
std::string FleetState::BatchLocked(uint64_t seen) const
{
    std::string devices, events;
    for (const auto &[serial, device] : devices_) {
        for (const Event &event : device.events)
            if (event.version > seen)
                events += (events.empty() ? "" : ",") + event.json;
        if (device.version <= seen)
            continue;
        // The opening brace is already one character, hence the size test for the comma.
        std::string panel = "{";
        for (const auto &[name, value] : device.panel)
            panel += (panel.size() > 1 ? "," : "") + JsonString(name) + ":" + JsonString(*value.String());
        devices += (devices.empty() ? "" : ",") + std::string("{\"serial\":") + JsonString(serial) +
                   ",\"online\":" + JsonString(device.online) + ",\"panel\":" + panel + "},\"time\":" +
                   Number(device.stateTime) + ",\"changed\":" + Number(device.changed) + "}";
    }
    return "{\"now\":" + Number(UnixNow()) + ",\"full\":" + (seen == 0 ? "true" : "false") + ",\"broker\":" + broker_ +
           ",\"devices\":[" + devices + "],\"events\":[" + events + "]}";
}

uint64_t FleetState::WaitBatch(uint64_t seen, std::chrono::steady_clock::time_point lastSent,
                               std::chrono::milliseconds timeout, std::string *json)
{
    std::unique_lock lock(mutex_);
    // version_ starts at 1, so a new stream with `seen` 0 does not wait here and gets a full batch
    // even with no devices.
    changed_.wait_for(lock, timeout, [&] { return closed_ || version_ > seen; });
    if (closed_ || version_ == seen)
        return seen;
    /* What changes meanwhile goes out with this batch. */
    changed_.wait_until(lock, lastSent + limits_.batch, [&] { return closed_; });
    // With a 250 ms interval, a change 100 ms after the last batch waits 150 ms more; one after
    // 400 ms goes out at once. Closing cuts the wait short and sends nothing.
    if (closed_)
        return seen;
    *json = BatchLocked(seen);
    // Read under the same lock as the batch was built, so no change can fall between the two and
    // be skipped.
    return version_;
}

// Final: nothing sets the flag back. Both waits in WaitBatch test it, so every waiting stream
// returns promptly.
void FleetState::Close()
{
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

// WaitBatch returns `seen` both on a timeout and on closing; a stream asks here to tell them
// apart.
bool FleetState::closed()
{
    std::lock_guard lock(mutex_);
    return closed_;
}

// Includes devices that are offline, since none is ever removed.
size_t FleetState::devices()
{
    std::lock_guard lock(mutex_);
    return devices_.size();
}

} // namespace FleetWeb

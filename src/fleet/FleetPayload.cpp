// SPDX-License-Identifier: MIT
/*
 * FleetPayload.cpp - state and event messages as UTF-8 JSON objects.
 */
#include "FleetPayload.h"

#include <Common/Misc.h>

#include <cstdio>

// Builds the JSON by joining strings: the serial and the panel's names and values pass through
// FleetJsonString, while a stored event's own text is spliced in unparsed.
std::string FleetJsonString(std::string_view text)
{
    // The pass without a buffer gives the escaped length; the two added characters are the quotes,
    // which the second pass leaves at both ends.
    std::string json(MiscJSONEscape(text.data(), text.size(), nullptr, 0) + 2, '"');
    MiscJSONEscape(text.data(), text.size(), json.data() + 1, json.size() - 2);
    return json;
}

std::string FleetStatePayload(std::string_view serial, double unixTime, const FleetFields &panel)
{
    char time[32];
    std::snprintf(time, sizeof time, "%.3f", unixTime);
    std::string json = "{\"serial\":" + FleetJsonString(serial) + ",\"time\":" + time + ",\"panel\":{";
    const char *separator = "";
    for (const auto &[name, value] : panel) {
        json += separator + FleetJsonString(name) + ":" + FleetJsonString(value);
        separator = ",";
    }
    return json + "}}";
}

std::string FleetEventPayload(std::string_view serial, std::string_view storedEvent)
{
    if (storedEvent.size() < 2 || storedEvent.front() != '{' || storedEvent.back() != '}')
        return {};
    std::string json = "{\"serial\":" + FleetJsonString(serial);
    // A stored "{}" gets no comma, giving {"serial":"S"}.
    if (storedEvent.size() > 2)
        json += ",";
    json += storedEvent.substr(1);
    return json;
}

// SPDX-License-Identifier: MIT
/*
 * FleetPayload.cpp - state and event messages as UTF-8 JSON objects.
 */
#include "FleetPayload.h"

#include <cstdio>

std::string FleetJsonString(std::string_view text)
{
    std::string json = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            json += '\\';
            json += char(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(c));
            json += escaped;
        } else {
            json += char(c);
        }
    }
    return json + "\"";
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
    if (storedEvent.size() > 2)
        json += ",";
    json += storedEvent.substr(1);
    return json;
}

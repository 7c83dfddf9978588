/* SPDX-License-Identifier: MIT */
/*
 * FleetPayload.h - the JSON that tevfleet publishes.
 */
#ifndef FLEET_PAYLOAD_H
#define FLEET_PAYLOAD_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

using FleetFields = std::vector<std::pair<std::string, std::string>>;

/* text as a JSON string, quotes included. */
std::string FleetJsonString(std::string_view text);
/* {"serial":"S","time":T,"panel":{fields as strings}} */
std::string FleetStatePayload(std::string_view serial, double unixTime, const FleetFields &panel);
/* A stored event ({"seq":...}) with "serial" put first; empty for bytes
 * that are not an object. */
std::string FleetEventPayload(std::string_view serial, std::string_view storedEvent);

#endif

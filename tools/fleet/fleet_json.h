/* SPDX-License-Identifier: MIT */
/*
 * fleet_json.h - the devices' messages read as JSON.  What a device sends
 * reaches the page only as fleet_web writes it again from what was read,
 * so a malformed or hostile payload can never break the event stream.
 */
#ifndef FLEET_JSON_H
#define FLEET_JSON_H

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace FleetWeb {

struct JsonValue;
using JsonObject = std::map<std::string, JsonValue, std::less<>>;
using JsonArray = std::vector<JsonValue>;

struct JsonValue {
    /* null, true/false, a number, a string, an array, an object */
    std::variant<std::monostate, bool, double, std::string, JsonArray, JsonObject> value;

    const std::string *String() const { return std::get_if<std::string>(&value); }
    const double *Number() const { return std::get_if<double>(&value); }
    const JsonObject *Object() const { return std::get_if<JsonObject>(&value); }
    /* The member's value, nullptr when this is no object or has none. */
    const JsonValue *Member(std::string_view name) const;
};

/* One JSON text, nested at most `depth` deep; false when it is not one. */
bool ParseJson(std::string_view text, JsonValue *value, int depth = 8);

/* The value as JSON again (numbers as the shortest text that reads back). */
std::string WriteJson(const JsonValue &value);

} // namespace FleetWeb

#endif

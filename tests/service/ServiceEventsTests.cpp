// SPDX-License-Identifier: MIT
/*
 * The service's events as they happen, in the device's events list: its
 * start and orderly stop, a button erase with its hold, a card transfer's
 * start and outcome, a recovery helper's start and outcome; one seq each,
 * in order.
 */
#include "RedisServer.h"
#include "ServiceProcess.h"
#include "ServiceSandbox.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Splits the LRANGE reply at its newlines, so that each element of the list becomes one string, in
// the order of the reply. The test relies on that order when it compares an element's index with
// its seq. Each call reads the list afresh.
std::vector<std::string> Events(const RedisServer &redis)
{
    std::vector<std::string> events;
    std::istringstream lines(redis.command({"LRANGE", "fleet.events.info", "0", "-1"}));
    for (std::string line; std::getline(lines, line);)
        events.push_back(line);
    return events;
}

/* A field's raw JSON value ("erase" with its quotes, 6): empty if absent. */
std::string Field(const std::string &event, const std::string &name)
{
    // The colon must follow the closing quote directly. Including the quotes and colon in the
    // search keeps a name from matching inside a longer one.
    size_t at = event.find("\"" + name + "\":");
    if (at == std::string::npos)
        return {};
    // Three more than the name, for its two quotes and the colon: "seq" gives 6, which lands on
    // the first character of the value.
    at += name.size() + 3;
    // The value ends at the first comma or closing brace, so this suits numbers and plain strings,
    // not nested objects or strings that contain either character.
    size_t end = event.find_first_of(",}", at);
    return event.substr(at, end - at);
}

// Field keeps the quotes of a JSON string, so the name is quoted before the comparison. WaitFor
// calls this repeatedly, and each call sees events added since the last.
bool HasEvent(const RedisServer &redis, const std::string &name)
{
    for (const std::string &event : Events(redis)) {
        if (Field(event, "event") == "\"" + name + "\"")
            return true;
    }
    return false;
}

// Each step waits for its event before the next begins: the erase is listed before the card
// appears, which fixes the order of the names compared at the end. The list is read for checking
// only after the service was told to terminate, so that it can include the stop.
TEST(ServiceEvents, EachEventIsInTheListAsItHappensInOrder)
{
    if (access(ServiceBinaryPath().c_str(), X_OK) != 0)
        GTEST_SKIP() << ServiceBinaryPath() << " is not built";
    TEV_IN_SERVICE_SANDBOX({
        const RedisServer &redis = ServiceSandboxRedis();
        redis.command({"HSET", "device.environment", "sudoPath", STANDIN_BIN_DIR "/TevSudo", "sudoCommand",
                       STANDIN_BIN_DIR "/TevSudo", "transferCommand", STANDIN_BIN_DIR "/TevTransfer"});
        redis.command({"HSET", "network.state", "reachability", "global"});
        redis.command({"HSET", "network.config", "ipRecoveryEnabled", "TRUE", "ipRecoveryInterval", "1"});
        redis.command({"HSET", "vpn.config", "enabled", "FALSE"});
        redis.command({"HSET", "sdCard.state", "sdCardPresent", "FALSE", "sdCardWritable", "FALSE"});

        ServiceProcess service;
        /* Ten times real time: the network update of each minute comes
         * within 6 s, a hold of six ticks takes 0.6 s (a reset, 1 s). */
        ASSERT_TRUE(service.start({"-v"}, {{"TEV2UI_CLOCK_RATE", "10"}}));
        ASSERT_TRUE(WaitFor([&] { return HasEvent(redis, "service-start"); }, 10)) << service.standardError();

        PanelSimulatorSetButtonPressed(true);
        ASSERT_TRUE(WaitFor([&] { return service.count("button is down") >= 6; }, 10)) << service.standardError();
        PanelSimulatorSetButtonPressed(false);
        ASSERT_TRUE(WaitFor([&] { return HasEvent(redis, "erase"); }, 10)) << service.standardError();

        redis.command({"HSET", "sdCard.state", "sdCardPresent", "TRUE", "sdCardWritable", "TRUE"});
        ASSERT_TRUE(WaitFor([&] { return HasEvent(redis, "transfer-end"); }, 10)) << service.standardError();
        ASSERT_TRUE(WaitFor([&] { return HasEvent(redis, "helper-end"); }, 30)) << service.standardError();
        service.terminateInOrder(10);

        const std::vector<std::string> events = Events(redis);
        std::vector<std::string> names;
        std::map<std::string, int> helpersRunning;
        for (size_t i = 0; i < events.size(); ++i) {
            const std::string &event = events[i];
            // Seq counts from 1 and the index from 0, so the first element must carry 1, the
            // second 2; a gap, a duplicate or a swap fails here.
            EXPECT_EQ(Field(event, "seq"), std::to_string(i + 1)) << event;
            // The bound rejects a time counted from boot or from the start of the process. An
            // absent field would make std::stod throw, since Field then returns an empty string.
            EXPECT_GT(std::stod(Field(event, "time")), 1.7e9) << "Unix seconds: " << event;
            std::string name = Field(event, "event");
            if (name == "\"helper-start\"") {
                // How many helper runs fit into the test depends on timing, so they are tallied
                // per helper and kept out of the list of names.
                ++helpersRunning[Field(event, "helper")];
                EXPECT_EQ(Field(event, "helper"), "\"update-network\"") << event;
            } else if (name == "\"helper-end\"") {
                // A start raises the tally to 1 and its end brings it back to 0. An end without a
                // start gives -1, and two overlapping runs of one helper give 1.
                EXPECT_EQ(--helpersRunning[Field(event, "helper")], 0) << "an end after its start: " << event;
                EXPECT_EQ(Field(event, "outcome"), "\"succeeded\"") << event;
            } else {
                names.push_back(name);
            }
            if (name == "\"erase\"") {
                // A range, because the button is released only after a poll has seen six "button
                // is down" messages, and further ticks may pass before the service notices.
                int held = std::stoi(Field(event, "held"));
                EXPECT_TRUE(held >= 5 && held <= 9) << event;
            }
            if (name == "\"transfer-end\"") {
                EXPECT_EQ(Field(event, "outcome"), "\"succeeded\"") << event;
            }
        }
        EXPECT_EQ(names, (std::vector<std::string>{"\"service-start\"", "\"erase\"", "\"transfer-start\"",
                                                   "\"transfer-end\"", "\"service-stop\""}));
    });
}

} // namespace

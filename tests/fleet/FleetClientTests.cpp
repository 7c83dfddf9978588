// SPDX-License-Identifier: MIT
/*
 * tevfleet against a real mosquitto and a real redis-server: presence and
 * its will, the panel's state when it changes, events forwarded in order
 * and kept through a broker's outage, the bound's "dropped" event, and a
 * database that came back read again.
 */
#include "FleetTestSupport.h"
#include "RedisServer.h"

#include <Common/Database.h>
#include <Common/Event.h>
#include <ObelCoreFoundation/OBHolder.hpp>
#include <TevLibrary/TevLibrary.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <set>

namespace {

constexpr const char *kSerial = "TEV2-000A1B80";
const std::string kOnline = std::string("tev/") + kSerial + "/online";
const std::string kState = std::string("tev/") + kSerial + "/state";
const std::string kEvents = std::string("tev/") + kSerial + "/events";

bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

/* The seq of an event's payload; -1 when it has none. */
long SeqOf(const std::string &payload)
{
    size_t at = payload.find("\"seq\":");
    return at == std::string::npos ? -1 : std::atol(payload.c_str() + at + 6);
}

class FleetTest : public testing::Test {
protected:
    void SetUp() override
    {
        TevInitialize();
        ASSERT_TRUE(redis_.start());
        ASSERT_TRUE(broker_.start());
        redis_.command({"HSET", "fleet.config", "enabled", "TRUE", "broker", "127.0.0.1", "port",
                        std::to_string(broker_.port()), "keepalive", "5"});
        redis_.command({"HSET", "device.info", "serial", kSerial});
        redis_.command(
            {"HSET", "frontPanel.info", "line0", "on", "line1", "blinking", "ledBar", "usage", "ledBarLit", "4"});
        OBHolder<OBStringRef> path(
            OBStringCreateWithCString(nullptr, redis_.socketPath().c_str(), kOBStringEncodingUTF8));
        OBHolder<TevRedisConnectionRef> connection(TevRedisConnectionCreateConnectedToUnixSocket(nullptr, path.get()));
        DatabaseSetRedisConnection(connection.get());
        database_ = DatabaseCreate(nullptr);
        watcher_ = std::make_unique<FleetWatcher>(broker_.port());
        ASSERT_TRUE(watcher_->connected());
    }
    void TearDown() override
    {
        OBRelease(database_);
        DatabaseSetRedisConnection(nullptr);
    }

    /* What the service does when its panel changes: the write, then the
     * announcement. */
    void changePanel(const std::string &field, const std::string &value)
    {
        redis_.command({"HSET", "frontPanel.info", field, value});
        ASSERT_TRUE(EventAnnounceChange(database_, OBSTR("frontPanel.info")));
    }
    void appendEvents(int count)
    {
        for (int i = 0; i < count; ++i) {
            const EventField held[] = {{"held", nullptr, double(i)}};
            ASSERT_TRUE(EventAppend(database_, 1799000000 + i, "erase", held, 1, nullptr));
        }
    }
    std::string listLength() const { return redis_.command({"LLEN", "fleet.events.info"}); }
    std::set<long> seqsSeen() const
    {
        std::set<long> seen;
        for (const std::string &payload : watcher_->payloads(kEvents))
            seen.insert(SeqOf(payload));
        return seen;
    }
    /* Waits until the events topic carried seq `last`. */
    bool waitForSeq(long last)
    {
        return watcher_->waitFor([&] { return seqsSeen().count(last) != 0; });
    }
    /* Waits until it carried every seq of 1..count. */
    bool waitForSeqs(long count)
    {
        if (!waitForSeq(count))
            return false;
        std::set<long> seen = seqsSeen();
        for (long seq = 1; seq <= count; ++seq) {
            if (seen.count(seq) == 0) {
                ADD_FAILURE() << "seq " << seq << " never arrived";
                return false;
            }
        }
        return true;
    }
    /* Waits for a state, after the first `*seen` of them, that holds
     * `part`; the states before it are passed over (a subscription tried
     * again publishes the whole state once more).  Its payload, with
     * *seen counting it, or "(none)". */
    std::string waitForState(const std::string &part, size_t *seen)
    {
        std::string found = "(none)";
        watcher_->waitFor([&] {
            const std::vector<std::string> states = watcher_->payloads(kState);
            for (size_t i = *seen; i < states.size(); ++i) {
                if (Contains(states[i], part)) {
                    found = states[i];
                    *seen = i + 1;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    bool waitForOnline(const std::string &value)
    {
        return watcher_->waitFor([&] {
            std::vector<std::string> online = watcher_->payloads(kOnline);
            return !online.empty() && online.back() == value;
        });
    }

    RedisServer redis_;
    MosquittoBroker broker_;
    std::unique_ptr<FleetWatcher> watcher_;
    DatabaseRef database_ = nullptr;
};

TEST_F(FleetTest, SaysOnlinePublishesThePanelAsItChangesAndSaysOfflineWhenStopped)
{
    TevfleetProcess fleet(redis_.socketPath());
    ASSERT_TRUE(waitForOnline("1")) << fleet.log();
    size_t states = 0;
    std::string first = watcher_->next(kState, &states);
    EXPECT_TRUE(Contains(first, std::string("{\"serial\":\"") + kSerial + "\",\"time\":")) << first;
    EXPECT_TRUE(Contains(first, R"("panel":{"line0":"on","line1":"blinking","ledBar":"usage","ledBarLit":"4"}})"))
        << first;

    changePanel("line0", "off");
    EXPECT_TRUE(Contains(waitForState(R"("line0":"off")", &states), R"("line1":"blinking")")) << fleet.log();
    changePanel("buttonHeld", "3");
    EXPECT_TRUE(Contains(waitForState(R"("buttonHeld":"3")", &states), R"("line0":"off")")) << fleet.log();

    fleet.signal(SIGTERM);
    EXPECT_TRUE(waitForOnline("0"));
    EXPECT_EQ(fleet.wait(), 0) << fleet.log();
    for (const FleetMessage &message : watcher_->messages()) {
        if (message.topic == kEvents)
            ADD_FAILURE() << "no event was written, none may be sent: " << message.payload;
    }
}

/* A device that dies or stops answering: the broker gives its will. */
TEST_F(FleetTest, AVanishedDeviceGoesOfflineByItsWill)
{
    for (int sig : {SIGKILL, SIGSTOP}) {
        SCOPED_TRACE(strsignal(sig));
        TevfleetProcess fleet(redis_.socketPath());
        ASSERT_TRUE(waitForOnline("1")) << fleet.log();
        fleet.signal(sig);
        /* SIGSTOP: the broker ends the silent connection after 1.5
         * keep-alives (7.5 s). */
        EXPECT_TRUE(waitForOnline("0"));
        fleet.signal(SIGKILL);
        fleet.signal(SIGCONT);
        EXPECT_EQ(fleet.wait(), 128 + SIGKILL);
    }
}

TEST_F(FleetTest, EventsArriveInOrderAndLeaveTheListOnceTaken)
{
    appendEvents(3);
    TevfleetProcess fleet(redis_.socketPath());
    ASSERT_TRUE(waitForSeqs(3)) << fleet.log();
    appendEvents(4);
    ASSERT_TRUE(waitForSeqs(7)) << fleet.log();
    std::vector<std::string> events = watcher_->payloads(kEvents);
    ASSERT_EQ(events.size(), 7u);
    for (size_t i = 0; i < events.size(); ++i)
        EXPECT_EQ(SeqOf(events[i]), long(i + 1)) << events[i];
    EXPECT_EQ(events[0],
              std::string("{\"serial\":\"") + kSerial + R"(","seq":1,"time":1799000000,"event":"erase","held":0})");
    EXPECT_TRUE(watcher_->waitFor([&] { return listLength() == "0"; })) << listLength();
}

/* Events written while the broker is away are all sent when it is back,
 * in order.  (QoS 1 may bring one twice, when the broker went away with
 * it on its way: the page keeps the first of a seq.) */
TEST_F(FleetTest, ABrokerOutageLosesNoEvent)
{
    TevfleetProcess fleet(redis_.socketPath());
    ASSERT_TRUE(waitForOnline("1")) << fleet.log();
    appendEvents(2);
    ASSERT_TRUE(waitForSeqs(2));
    /* Both acknowledged and taken from the list: none is on its way when
     * the broker stops. */
    ASSERT_TRUE(watcher_->waitFor([&] { return listLength() == "0"; })) << listLength();
    broker_.stop();
    appendEvents(20);
    EXPECT_EQ(listLength(), "20");
    ASSERT_TRUE(broker_.start());
    ASSERT_TRUE(waitForSeqs(22)) << fleet.log();
    long last = 0;
    for (const std::string &payload : watcher_->payloads(kEvents)) {
        long seq = SeqOf(payload);
        EXPECT_GE(seq, last) << "out of order: " << payload;
        last = std::max(last, seq);
    }
    EXPECT_TRUE(watcher_->waitFor([&] { return listLength() == "0"; })) << listLength();
    /* None was on its way when the broker stopped: each is sent once. */
    EXPECT_EQ(watcher_->payloads(kEvents).size(), 22u);
}

TEST_F(FleetTest, EventsBeyondTheBoundArriveAsOneDroppedEvent)
{
    appendEvents(kEventListBound + 5);
    TevfleetProcess fleet(redis_.socketPath());
    ASSERT_TRUE(waitForSeq(kEventListBound + 5)) << fleet.log();
    std::vector<std::string> events = watcher_->payloads(kEvents);
    ASSERT_EQ(events.size(), size_t(kEventListBound + 1));
    EXPECT_TRUE(Contains(events[0], R"("seq":5,"time":1799000004,"event":"dropped","count":5})")) << events[0];
    EXPECT_EQ(SeqOf(events[1]), 6);
}

/* The server restarted empty: what changed meanwhile was never
 * announced, so tevfleet reads the whole state again once it is back. */
TEST_F(FleetTest, ADatabaseThatReturnsIsReadAgainWhole)
{
    TevfleetProcess fleet(redis_.socketPath());
    ASSERT_TRUE(waitForOnline("1")) << fleet.log();
    size_t states = 0;
    watcher_->next(kState, &states);
    /* Subscribed before the server goes: what is lost is a subscription. */
    ASSERT_TRUE(watcher_->waitFor(
        [&] { return Contains(redis_.command({"PUBSUB", "CHANNELS", "fleet.changed"}), "fleet.changed"); }))
        << fleet.log();
    redis_.stop();
    ASSERT_TRUE(watcher_->waitFor([&] { return Contains(fleet.log(), "lost the database"); })) << fleet.log();
    ASSERT_TRUE(redis_.start());
    redis_.command({"HSET", "frontPanel.info", "line0", "off", "panelAnswered", "FALSE"});
    redis_.command({"RPUSH", "fleet.events.info", R"({"seq":1,"time":5,"event":"service-start"})"});
    const std::string written = R"("panel":{"line0":"off","panelAnswered":"FALSE"})";
    EXPECT_TRUE(Contains(waitForState(written, &states), written)) << fleet.log();
    ASSERT_TRUE(waitForSeqs(1));
    EXPECT_TRUE(Contains(watcher_->payloads(kEvents)[0], "service-start"));
}

TEST_F(FleetTest, WithoutAnEnabledFleetNothingConnects)
{
    struct Case {
        const char *what;
        std::vector<std::string> command;
    };
    const Case cases[] = {
        {"enabled FALSE", {"HSET", "fleet.config", "enabled", "FALSE"}},
        {"no broker", {"HDEL", "fleet.config", "broker"}},
        {"no configuration", {"DEL", "fleet.config"}},
    };
    for (const Case &c : cases) {
        redis_.command({"HSET", "fleet.config", "enabled", "TRUE", "broker", "127.0.0.1"});
        if (c.command[0] == "HSET")
            redis_.command({c.command[0], c.command[1], c.command[2], c.command[3]});
        else if (c.command[0] == "HDEL")
            redis_.command({c.command[0], c.command[1], c.command[2]});
        else
            redis_.command({c.command[0], c.command[1]});
        TevfleetProcess fleet(redis_.socketPath());
        EXPECT_EQ(fleet.wait(), 0) << c.what;
        EXPECT_TRUE(Contains(fleet.log(), "not enabled")) << c.what << ": " << fleet.log();
    }
    EXPECT_TRUE(watcher_->payloads(kOnline).empty());
}

} // namespace

// SPDX-License-Identifier: MIT
/*
 * The device's list of events: appended whole and in order, bounded with
 * a count of what was lost, taken only while still the one sent, and
 * closed to restricted writers.
 */
#include "DatabaseTestSupport.h"

#include <Common/Event.h>

#include <cmath>
#include <poll.h>

namespace {

// Drives the event functions through database_ and reads the same redis keys back through
// server(), so the stored bytes are checked apart from the code that wrote them. The helpers turn
// events into plain strings: what oldest() returns can be kept as the event sent and handed to
// removeOldest() later, after further appends. Expected sequence numbers count from 1, so a test
// needs a database without earlier events. The same fixed time is used unless a test gives
// another, which lets whole events be compared as text.
class EventListTest : public DatabaseServerTest {
protected:
    bool append(const char *name, std::vector<EventField> fields = {}, double time = 1799000000.25)
    {
        return EventAppend(database_, time, name, fields.data(), int32_t(fields.size()), nullptr);
    }
    std::vector<std::string> list() const
    {
        // The reply holds one event per line. Splitting at newlines is sound because a newline
        // inside a field is stored escaped, and an empty reply gives no events.
        std::string text = server().command({"LRANGE", "fleet.events.info", "0", "-1"});
        std::vector<std::string> events;
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            events.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return events;
    }
    std::string oldest()
    {
        // An empty list is a success that leaves the event null, so "(empty)" is told apart from a
        // failed call.
        OBDataRef event = nullptr;
        EXPECT_TRUE(EventCopyOldest(database_, &event));
        std::string bytes = event != nullptr ? DataBytes(event) : "(empty)";
        if (event != nullptr)
            OBRelease(event);
        return bytes;
    }
    bool removeOldest(const std::string &sent)
    {
        // A new object is made from the text, so the match rests on the bytes and not on the
        // object copied earlier. The call succeeds even when nothing matches; only the flag tells
        // whether something was removed.
        OBHolder<OBDataRef> bytes(CreateData(sent));
        bool removed = false;
        EXPECT_TRUE(EventRemoveOldest(database_, bytes.get(), &removed));
        return removed;
    }
    void appendMany(int count)
    {
        // A failed assertion leaves only this helper, not the test that called it.
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(append("transfer-start"));
    }
};

TEST_F(EventListTest, EventsAreStoredWholeInOrderWithGrowingSequence)
{
    int64_t sequence = 0;
    const EventField held[] = {{"held", nullptr, 7}};
    ASSERT_TRUE(append("service-start"));
    ASSERT_TRUE(EventAppend(database_, 1799000001.5, "erase", held, 1, &sequence));
    EXPECT_EQ(sequence, 2);
    // A field with a text is written as a string; with a null text its number is written, 2.5 as
    // 2.500 but 7 without decimals.
    ASSERT_TRUE(
        append("helper-end", {{"helper", "recover-ip", 0}, {"outcome", "succeeded", 0}, {"tries", nullptr, 2.5}}));
    ASSERT_TRUE(append("odd", {{"text", "quote\" back\\ line\n", 0}}));
    EXPECT_EQ(
        list(),
        (std::vector<std::string>{
            R"({"seq":1,"time":1799000000.250,"event":"service-start"})",
            R"({"seq":2,"time":1799000001.500,"event":"erase","held":7})",
            R"({"seq":3,"time":1799000000.250,"event":"helper-end","helper":"recover-ip","outcome":"succeeded","tries":2.500})",
            R"({"seq":4,"time":1799000000.250,"event":"odd","text":"quote\" back\\ line\u000a"})"}));
    OBArrayRef events = nullptr;
    ASSERT_TRUE(EventCopyList(database_, &events));
    EXPECT_EQ(OBArrayGetCount(events), 4);
    OBRelease(events);
}

TEST_F(EventListTest, WhatCannotBeStoredIsRefusedAndNothingSent)
{
    // The text alone is as long as the limit, so the event around it cannot fit.
    std::string longText(kEventMaxBytes, 'x');
    struct Case {
        const char *what;
        const char *name;
        std::vector<EventField> fields;
    };
    const Case cases[] = {
        {"the list's own event", "dropped", {{"count", nullptr, 3}}},
        {"an infinite number", "erase", {{"held", nullptr, INFINITY}}},
        {"NaN", "erase", {{"held", nullptr, NAN}}},
        {"more than the event's room", "erase", {{"text", longText.c_str(), 0}}},
        {"a field without a name", "erase", {{nullptr, "x", 0}}},
    };
    for (const Case &c : cases)
        EXPECT_FALSE(append(c.name, c.fields)) << c.what;
    EXPECT_EQ(server().command({"EXISTS", "fleet.events.info"}), "0");
    // A refused event uses up no sequence number, so refusals leave no gap in the numbering.
    EXPECT_EQ(server().command({"EXISTS", "fleet.eventSequence.info"}), "0");
}

TEST_F(EventListTest, BeyondTheBoundTheOldestBecomeOneDroppedEventThatCounts)
{
    // The last event is number 203, so the bound is 200: events 1 to 3 give way and 4 to 203 stay,
    // with the "dropped" event as one entry beyond the bound.
    appendMany(kEventListBound + 3);
    std::vector<std::string> events = list();
    ASSERT_EQ(events.size(), size_t(kEventListBound + 1));
    // The "dropped" event takes the number of the newest event it stands for.
    EXPECT_EQ(events[0], R"({"seq":3,"time":1799000000.250,"event":"dropped","count":3})");
    EXPECT_EQ(events[1].substr(0, 10), R"({"seq":4,")");
    EXPECT_EQ(events.back().substr(0, 12), R"({"seq":203,")");

    ASSERT_TRUE(append("transfer-end", {{"outcome", "failed", 0}}));
    events = list();
    ASSERT_EQ(events.size(), size_t(kEventListBound + 1));
    EXPECT_EQ(events[0], R"({"seq":4,"time":1799000000.250,"event":"dropped","count":4})");
    EXPECT_EQ(events[1].substr(0, 10), R"({"seq":5,")");
}

TEST_F(EventListTest, OnlyTheEventSentIsRemoved)
{
    appendMany(2);
    std::string first = oldest();
    EXPECT_FALSE(removeOldest(R"({"seq":9,"time":1,"event":"service-start"})"));
    EXPECT_EQ(list().size(), 2u);
    EXPECT_TRUE(removeOldest(first));
    EXPECT_FALSE(removeOldest(first)) << "a second acknowledgement must not take the next event";
    EXPECT_EQ(list().size(), 1u);
    EXPECT_EQ(oldest().substr(0, 10), R"({"seq":2,")");
    EXPECT_TRUE(removeOldest(oldest()));
    EXPECT_EQ(oldest(), "(empty)");
}

/* While an event is on its way the service may go beyond the bound: the
 * "dropped" event then must not count what the broker did get. */
TEST_F(EventListTest, ADroppedEventCountsOnlyWhatWasNotSent)
{
    appendMany(kEventListBound);
    // The list is exactly full here, so nothing has been dropped yet.
    std::string sent = oldest(); /* seq 1, then taken by the bound */
    appendMany(2);
    EXPECT_EQ(list()[0], R"({"seq":2,"time":1799000000.250,"event":"dropped","count":2})");
    // Event 1 is no longer in the list but is covered by the count, so acknowledging it lowers the
    // count from 2 to 1 and leaves the entry in place.
    EXPECT_TRUE(removeOldest(sent));
    EXPECT_EQ(list()[0], R"({"seq":2,"time":1799000000.250,"event":"dropped","count":1})");

    std::string sentDropped = oldest(); /* count 1, grows to 3 */
    appendMany(2);
    EXPECT_EQ(list()[0], R"({"seq":4,"time":1799000000.250,"event":"dropped","count":3})");
    // The copy sent reported one loss; the entry now counts 3, so 2 remain to be reported.
    EXPECT_TRUE(removeOldest(sentDropped));
    EXPECT_EQ(list()[0], R"({"seq":4,"time":1799000000.250,"event":"dropped","count":2})");
    EXPECT_TRUE(removeOldest(oldest()));
    EXPECT_EQ(oldest().substr(0, 10), R"({"seq":5,")");
    // In all 204 events were appended; with 1 to 4 accounted for, 5 to 204 remain.
    EXPECT_EQ(list().size(), size_t(kEventListBound));
}

TEST_F(EventListTest, RestrictedObjectsReadButNeverWriteOrTake)
{
    appendMany(1);
    for (DatabaseSecurityLevel level : {0, 0x0C, 0x1F, 0x7FFFFFFF}) {
        OBHolder<DatabaseRef> restricted(CreateDatabaseWithLevel(level));
        OBHolder<OBDataRef> event;
        OBDataRef copied = nullptr;
        EXPECT_TRUE(EventCopyOldest(restricted.get(), &copied)) << level;
        event.reset(copied);
        // The removal below must be tried with the true oldest event, or it could fail merely for
        // lack of a match.
        ASSERT_TRUE(event) << level;
        EXPECT_FALSE(EventAppend(restricted.get(), 1, "erase", nullptr, 0, nullptr)) << level;
        EXPECT_FALSE(EventRemoveOldest(restricted.get(), event.get(), nullptr)) << level;
        EXPECT_FALSE(EventAnnounceChange(restricted.get(), OBSTR("frontPanel.info"))) << level;
        EXPECT_FALSE(DatabaseDeleteKey(restricted.get(), kEventListKey, nullptr)) << level;
        // A pop both reads and removes, so it is refused although plain reading is allowed.
        OBHolder<OBTypeRef> popped(DatabaseCopyPoppedTypeValue(restricted.get(), kEventListKey));
        EXPECT_FALSE(popped) << level;
    }
    EXPECT_EQ(list().size(), 1u);
    EXPECT_EQ(server().command({"GET", "fleet.eventSequence.info"}), "1");
}

/* A subscriber learns of each append and of an announced change on the
 * channel, with the key's name. */
TEST_F(EventListTest, AppendsAndChangesAreAnnounced)
{
    redisContext *subscriber = server().connect();
    ASSERT_NE(subscriber, nullptr);
    // Waiting for the reply confirms the subscription before the first append; redis keeps no
    // messages for those who subscribe later.
    freeReplyObject(redisCommand(subscriber, "SUBSCRIBE fleet.changed"));
    ASSERT_TRUE(append("service-start"));
    ASSERT_TRUE(EventAnnounceChange(database_, OBSTR("frontPanel.info")));
    std::vector<std::string> messages;
    for (int i = 0; i < 2; ++i) {
        void *reply = nullptr;
        ASSERT_EQ(redisGetReply(subscriber, &reply), REDIS_OK);
        auto *message = static_cast<redisReply *>(reply);
        ASSERT_EQ(message->elements, 3u);
        // A published message arrives as its kind, the channel and the payload; the payload is
        // copied before the reply is freed.
        messages.emplace_back(message->element[2]->str, message->element[2]->len);
        freeReplyObject(reply);
    }
    redisFree(subscriber);
    EXPECT_EQ(messages, (std::vector<std::string>{"fleet.events.info", "frontPanel.info"}));
}

} // namespace

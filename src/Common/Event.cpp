// SPDX-License-Identifier: MIT
/*
 * Event.cpp - the device's bounded list of events, appended and taken in
 * order by scripts that the server runs whole.
 */
#include "DatabaseCommand.h"

#include <Common/Event.h>
#include <Common/Misc.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

OB_CONST_STRING_DEFINE(kEventListKey, "fleet.events.info");
OB_CONST_STRING_DEFINE(kEventSequenceKey, "fleet.eventSequence.info");
OB_CONST_STRING_DEFINE(kEventChannel, "fleet.changed");

namespace {

/* KEYS: the list, the counter.  ARGV: the bound, the event's JSON after
 * its seq, the channel.  Beyond the bound the oldest event goes into the
 * "dropped" event at the head (made when there is none), which takes the
 * lost event's seq and time. */
OB_CONST_STRING_DEFINE(kAppendScript, R"lua(
local dropped = '^{"seq":%d+,"time":[^,]*,"event":"dropped","count":(%d+)}$'
local seq = redis.call('INCR', KEYS[2])
redis.call('RPUSH', KEYS[1], '{"seq":' .. seq .. ',' .. ARGV[2])
local count = tonumber(string.match(redis.call('LINDEX', KEYS[1], 0), dropped))
local events = redis.call('LLEN', KEYS[1])
if count then events = events - 1 end
if events > tonumber(ARGV[1]) then
  if count then redis.call('LPOP', KEYS[1]) else count = 0 end
  local lostSeq, lostTime = string.match(redis.call('LPOP', KEYS[1]), '^{"seq":(%d+),"time":([^,]*),')
  redis.call('LPUSH', KEYS[1], '{"seq":' .. lostSeq .. ',"time":' .. lostTime ..
                               ',"event":"dropped","count":' .. (count + 1) .. '}')
end
redis.call('PUBLISH', ARGV[3], KEYS[1])
return seq
)lua");

/* KEYS: the list.  ARGV: the event that was sent.  The head goes when it
 * is still that event.  A "dropped" head that took the sent event, or
 * that grew since it was sent itself, keeps counting only the rest. */
OB_CONST_STRING_DEFINE(kRemoveScript, R"lua(
local dropped = '^{"seq":(%d+),"time":[^,]*,"event":"dropped","count":(%d+)}$'
local head = redis.call('LINDEX', KEYS[1], 0)
if not head then return 0 end
if head == ARGV[1] then
  redis.call('LPOP', KEYS[1])
  return 1
end
local headSeq, headCount = string.match(head, dropped)
if not headSeq then return 0 end
local sentSeq, sentCount = string.match(ARGV[1], dropped)
local reported = tonumber(sentCount)
if not sentSeq then
  sentSeq = string.match(ARGV[1], '^{"seq":(%d+),')
  if not sentSeq or tonumber(sentSeq) > tonumber(headSeq) then return 0 end
  reported = 1
end
local left = tonumber(headCount) - reported
if left <= 0 then
  redis.call('LPOP', KEYS[1])
else
  redis.call('LSET', KEYS[1], 0, (string.gsub(head, '"count":%d+}$', '"count":' .. left .. '}')))
end
return 1
)lua");

/* Text appended into a fixed buffer; once it does not fit, it stays
 * failed. */
class JsonText {
public:
    bool ok() const { return ok_; }
    const char *bytes() const { return buffer_; }
    size_t length() const { return length_; }

    void raw(const char *text) { append(text, std::strlen(text)); }
    void string(const char *text)
    {
        raw("\"");
        if (ok_) {
            const size_t room = sizeof buffer_ - length_;
            const size_t needed = MiscJSONEscape(text, std::strlen(text), buffer_ + length_, room);
            ok_ = needed <= room;
            length_ += ok_ ? needed : 0;
        }
        raw("\"");
    }
    void number(double value)
    {
        char digits[40];
        if (!std::isfinite(value)) {
            ok_ = false;
            return;
        }
        if (std::fabs(value) < 1e15 && value == double(int64_t(value)))
            std::snprintf(digits, sizeof digits, "%" PRId64, int64_t(value));
        else
            std::snprintf(digits, sizeof digits, "%.3f", value);
        raw(digits);
    }

private:
    void append(const char *text, size_t length)
    {
        if (!ok_ || length_ + length > sizeof buffer_) {
            ok_ = false;
            return;
        }
        std::memcpy(buffer_ + length_, text, length);
        length_ += length;
    }

    char buffer_[kEventMaxBytes];
    size_t length_ = 0;
    bool ok_ = true;
};

/* The event's JSON after "seq": "time":T,"event":"NAME",fields...} */
void WriteEventTail(JsonText &json, double unixTime, const char *name, const EventField *fields, int32_t count)
{
    json.raw("\"time\":");
    json.number(unixTime);
    json.raw(",\"event\":");
    json.string(name);
    for (int32_t i = 0; i < count; ++i) {
        json.raw(",");
        json.string(fields[i].name);
        json.raw(":");
        if (fields[i].text != nullptr)
            json.string(fields[i].text);
        else
            json.number(fields[i].number);
    }
    json.raw("}");
}

bool ValidFields(const char *name, const EventField *fields, int32_t count)
{
    /* "dropped" is the list's own event: a caller's would be taken for it. */
    if (name == nullptr || std::strcmp(name, "dropped") == 0 || count < 0 || (count > 0 && fields == nullptr))
        return false;
    for (int32_t i = 0; i < count; ++i) {
        if (fields[i].name == nullptr)
            return false;
    }
    return true;
}

bool ReplyIsInteger(OBTypeRef reply, int64_t *outValue)
{
    if (!_ObjectIsKind(reply, OBNumberGetTypeID()))
        return false;
    return OBNumberGetValue(static_cast<OBNumberRef>(reply), kOBNumberSInt64Type, outValue);
}

} // namespace

bool EventAppend(DatabaseRef database, double unixTime, const char *name, const EventField *fields, int32_t count,
                 int64_t *outSequence)
{
    if (!ValidFields(name, fields, count))
        return false;
    OBStringRef listKey = __DatabaseCheckedKey(database, kEventListKey, kDatabaseAccessWrite);
    if (listKey == nullptr || !__DatabaseCheckSecurityLevelForKey(database, kEventSequenceKey, kDatabaseAccessWrite))
        return false;
    JsonText json;
    WriteEventTail(json, unixTime, name, fields, count);
    if (!json.ok())
        return false;
    OBHolder<OBDataRef> tail(
        OBDataCreate(nullptr, reinterpret_cast<const uint8_t *>(json.bytes()), OBIndex(json.length())));
    int32_t bound = kEventListBound;
    OBHolder<OBNumberRef> limit(OBNumberCreate(nullptr, kOBNumberSInt32Type, &bound));
    if (!tail || !limit)
        return false;
    const OBTypeRef arguments[] = {OBSTR("EVAL"),     kAppendScript, OBSTR("2"), listKey,
                                   kEventSequenceKey, limit.get(),   tail.get(), kEventChannel};
    OBHolder<OBTypeRef> reply(__DatabaseSend(arguments));
    int64_t sequence = 0;
    if (!ReplyIsInteger(reply.get(), &sequence))
        return false;
    if (outSequence != nullptr)
        *outSequence = sequence;
    return true;
}

bool EventCopyOldest(DatabaseRef database, OBDataRef *outEvent)
{
    OBStringRef key = __DatabaseCheckedKey(database, kEventListKey, kDatabaseAccessRead);
    if (key == nullptr || outEvent == nullptr)
        return false;
    const OBTypeRef arguments[] = {OBSTR("LINDEX"), key, OBSTR("0")};
    OBHolder<OBTypeRef> reply(__DatabaseSend(arguments));
    if (reply.get() == kOBNull) {
        *outEvent = nullptr;
        return true;
    }
    if (!_ObjectIsKind(reply.get(), OBDataGetTypeID()))
        return false;
    *outEvent = static_cast<OBDataRef>(reply.release());
    return true;
}

bool EventRemoveOldest(DatabaseRef database, OBDataRef sent, bool *outRemoved)
{
    OBStringRef key = __DatabaseCheckedKey(database, kEventListKey, kDatabaseAccessWrite);
    if (key == nullptr || sent == nullptr)
        return false;
    const OBTypeRef arguments[] = {OBSTR("EVAL"), kRemoveScript, OBSTR("1"), key, sent};
    OBHolder<OBTypeRef> reply(__DatabaseSend(arguments));
    int64_t removed = 0;
    if (!ReplyIsInteger(reply.get(), &removed))
        return false;
    if (outRemoved != nullptr)
        *outRemoved = removed != 0;
    return true;
}

bool EventCopyList(DatabaseRef database, OBArrayRef *outEvents)
{
    OBStringRef key = __DatabaseCheckedKey(database, kEventListKey, kDatabaseAccessRead);
    if (key == nullptr || outEvents == nullptr)
        return false;
    const OBTypeRef arguments[] = {OBSTR("LRANGE"), key, OBSTR("0"), OBSTR("-1")};
    OBHolder<OBTypeRef> reply(__DatabaseSend(arguments));
    if (!_ObjectIsKind(reply.get(), OBArrayGetTypeID()))
        return false;
    OBArrayRef events = static_cast<OBArrayRef>(reply.get());
    for (OBIndex i = 0; i < OBArrayGetCount(events); ++i) {
        if (!_ObjectIsKind(static_cast<OBTypeRef>(OBArrayGetValueAtIndex(events, i)), OBDataGetTypeID()))
            return false;
    }
    *outEvents = static_cast<OBArrayRef>(reply.release());
    return true;
}

bool EventAnnounceChange(DatabaseRef database, OBStringRef key)
{
    OBStringRef checked = __DatabaseCheckedKey(database, key, kDatabaseAccessWrite);
    if (checked == nullptr)
        return false;
    const OBTypeRef arguments[] = {OBSTR("PUBLISH"), kEventChannel, checked};
    OBHolder<OBTypeRef> reply(__DatabaseSend(arguments));
    return reply.get() != nullptr;
}

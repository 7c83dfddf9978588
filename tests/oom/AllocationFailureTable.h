/* SPDX-License-Identifier: MIT */
/*
 * AllocationFailureTable.h - a table of library calls, each swept over
 * every allocation it makes (FailingAllocationSweep.h), against a real
 * redis-server.
 *
 * For each call: the data set is seeded afresh, the call runs once with
 * memory to spare (its outcome and the data set after it are the
 * reference), then once per failure point.  At each point the call must
 *   - give the reference outcome, and then have left the data set as the
 *     reference run did, or one of the failures its contract allows;
 *   - leave the data set as before or as after the reference run (never a
 *     value, a password record or a session record in part);
 *   - leave every allocation of the test allocator freed that it made;
 *   - run as the reference did when called again with memory to spare.
 */
#ifndef TEST_ALLOCATION_FAILURE_TABLE_H
#define TEST_ALLOCATION_FAILURE_TABLE_H

#include "../common/DatabaseTestSupport.h"
#include "FailingAllocationSweep.h"

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>

namespace {

class AllocationFailureTest;

struct AllocationFailureCall {
    std::string name;
    /* Seeds the data set (emptied before) beyond the common seed, and makes
     * the objects the call needs; run with memory to spare. */
    std::function<void(AllocationFailureTest &)> prepare;
    /* Makes the call inside test.armed(...), releases what it gave and
     * describes the outcome in one line. */
    std::function<std::string(AllocationFailureTest &)> run;
    /* The outcomes a call that met a refused allocation may give besides
     * the reference one. */
    std::set<std::string> failures;
    /* Facts of the data set beyond its contents, in one line (a password
     * record checked, for example); run with memory to spare. */
    std::function<std::string(AllocationFailureTest &)> facts = nullptr;
    /* Other outcomes of the call that a refusal may bring about, made with
     * memory to spare (a password check that counts as failed): the data
     * sets they leave are allowed too. */
    std::vector<std::function<void(AllocationFailureTest &)>> alternatives = {};
    /* The reference outcome is itself a failure (a wrong password), which a
     * refusal may bring about with less done. */
    bool referenceIsFailure = false;
};

class AllocationFailureTest : public DatabaseServerTest {
public:
    /* `call` with the current failure point armed around it, and only it. */
    template <typename Call>
    auto armed(Call &&call) -> decltype(call())
    {
        if (point_ != nullptr)
            point_->arm();
        auto result = call();
        if (point_ != nullptr)
            point_->disarm();
        return result;
    }
    void armedVoid(const std::function<void()> &call)
    {
        armed([&] {
            call();
            return 0;
        });
    }

    /* The object the call acts on, when it is not the fixture's own. */
    void setSubject(DatabaseRef database) { subject_.reset(database); }
    DatabaseRef subject() const { return subject_ ? subject_.get() : database_; }

    /* A command on the test's own connection: the reply's elements, or
     * the reply itself, as byte strings. */
    std::vector<std::string> inspect(const std::vector<std::string> &words) const;
    void waitForBackgroundSave() const
    {
        for (int i = 0; i < 500 && server().infoValue("persistence", "rdb_bgsave_in_progress") != 0; i++)
            usleep(2000);
    }

protected:
    void SetUp() override
    {
        DatabaseServerTest::SetUp();
        inspector_ = server().connect();
        ASSERT_TRUE(inspector_ != nullptr && inspector_->err == 0);
    }
    void TearDown() override
    {
        subject_.reset();
        if (inspector_ != nullptr)
            redisFree(inspector_);
        DatabaseServerTest::TearDown();
    }

    /* Sweeps every call of the table; prints the group's figures. */
    void sweep(const std::string &group, const std::vector<AllocationFailureCall> &calls,
               const std::function<void(AllocationFailureTest &)> &seed);

private:
    std::string dataSet(const AllocationFailureCall &call);
    void fresh(const AllocationFailureCall &call, const std::function<void(AllocationFailureTest &)> &seed);

    /* Open allocations before the seed and the objects of a call: all
     * freed again once the call's subject is released. */
    OBIndex openAtStart_ = 0;
    /* Whether all that the call made is freed once its subject is released. */
    bool freedAll()
    {
        subject_.reset();
        return OBTestAllocatorGetOpenAllocationCount(allocator_) == openAtStart_;
    }
    redisContext *inspector_ = nullptr;
    AllocationFailurePoint *point_ = nullptr;
    OBHolder<DatabaseRef> subject_;
};

/* A reply's elements (or the reply itself) as byte strings. */
std::vector<std::string> AllocationFailureTest::inspect(const std::vector<std::string> &words) const
{
    std::vector<const char *> argv;
    std::vector<size_t> lengths;
    for (const std::string &word : words) {
        argv.push_back(word.data());
        lengths.push_back(word.size());
    }
    auto *reply = static_cast<redisReply *>(redisCommandArgv(inspector_, int(argv.size()), argv.data(), lengths.data()));
    std::vector<std::string> texts;
    if (reply == nullptr)
        return {"(no reply)"};
    if (reply->type == REDIS_REPLY_ARRAY) {
        for (size_t i = 0; i < reply->elements; i++)
            texts.emplace_back(reply->element[i]->str != nullptr ? std::string(reply->element[i]->str, reply->element[i]->len)
                                                               : std::string());
    } else if (reply->type == REDIS_REPLY_INTEGER) {
        texts.push_back(std::to_string(reply->integer));
    } else if (reply->str != nullptr) {
        texts.emplace_back(reply->str, reply->len);
    }
    freeReplyObject(reply);
    return texts;
}

/* Bytes as text, with anything unprintable escaped. */
inline std::string Printable(const std::string &bytes)
{
    std::string text;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            text += char(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            text += escaped;
        }
    }
    return text;
}

/* What stays the same between two runs that did the same: a new session's
 * random id, a salt and the value computed with it (their lengths), the
 * time of a failed password check, and whether a generation of a user's
 * record was made anew (a session's copy of it tells whether it is the
 * user's). */
inline std::string StableField(const std::string &field, const std::string &value)
{
    static const std::regex kHexId("[0-9a-fA-F]{32}");
    if (field == "id" && std::regex_match(value, kHexId))
        return "<new id>";
    if (field.ends_with("salt") || field.ends_with("crypt"))
        return "<" + std::to_string(value.size()) + " bytes>";
    if (field == "login.lastFailure")
        return "<time>";
    if (field == "login.generation" || field == "authGeneration")
        return "<generation>";
    return Printable(value);
}

inline std::string StableKey(const std::string &key)
{
    static const std::regex kNewSession("session\\.[0-9a-fA-F]{32}");
    return std::regex_match(key, kNewSession) ? "session.<new>" : Printable(key);
}

std::string AllocationFailureTest::dataSet(const AllocationFailureCall &call)
{
    std::vector<std::string> lines;
    for (const std::string &key : inspect({"KEYS", "*"})) {
        std::string type = inspect({"TYPE", key}).front();
        std::string line = StableKey(key) + " " + type + " {";
        std::vector<std::string> parts;
        if (type == "string") {
            parts.push_back(Printable(inspect({"GET", key}).front()));
        } else if (type == "hash") {
            std::vector<std::string> all = inspect({"HGETALL", key});
            for (size_t i = 0; i + 1 < all.size(); i += 2)
                parts.push_back(Printable(all[i]) + "=" + StableField(all[i], all[i + 1]));
            std::sort(parts.begin(), parts.end());
        } else if (type == "set") {
            for (const std::string &member : inspect({"SMEMBERS", key}))
                parts.push_back(Printable(member));
            std::sort(parts.begin(), parts.end());
        } else if (type == "list") {
            for (const std::string &element : inspect({"LRANGE", key, "0", "-1"}))
                parts.push_back(Printable(element));
        }
        for (const std::string &part : parts)
            line += (line.back() == '{' ? "" : " ") + part;
        long long ttl = std::stoll(inspect({"TTL", key}).front());
        line += ttl > 0 ? "} expires" : "}";
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    if (call.facts)
        text += call.facts(*this) + "\n";
    return text;
}

void AllocationFailureTest::fresh(const AllocationFailureCall &call,
                                  const std::function<void(AllocationFailureTest &)> &seed)
{
    subject_.reset();
    openAtStart_ = OBTestAllocatorGetOpenAllocationCount(allocator_);
    waitForBackgroundSave();
    inspect({"FLUSHALL"});
    seed(*this);
    if (call.prepare)
        call.prepare(*this);
}

void AllocationFailureTest::sweep(const std::string &group, const std::vector<AllocationFailureCall> &calls,
                                  const std::function<void(AllocationFailureTest &)> &seed)
{
    long points = 0;
    for (const AllocationFailureCall &call : calls) {
        SCOPED_TRACE(call.name);
        fresh(call, seed);
        const std::string before = dataSet(call);
        const std::string reference = call.run(*this);
        const std::string after = dataSet(call);
        ASSERT_TRUE(freedAll()) << "the reference run leaks";
        ASSERT_TRUE(call.referenceIsFailure || call.failures.count(reference) == 0)
            << "the reference run failed: " << reference;
        std::set<std::string> otherwise = {before, after};
        for (const auto &alternative : call.alternatives) {
            fresh(call, seed);
            alternative(*this);
            otherwise.insert(dataSet(call));
        }

        AllocationSweepResult result = SweepAllocationFailures(call.name, [&](AllocationFailurePoint &point) {
            fresh(call, seed);
            ASSERT_EQ(dataSet(call), before);
            point_ = &point;
            std::string outcome = call.run(*this);
            point_ = nullptr;
            std::string state = dataSet(call);
            if (!freedAll()) {
                OBTestAllocatorCheckOpenAllocations(0, allocator_);
                ADD_FAILURE() << "leaked (outcome " << outcome << ")";
            }
            if (outcome == reference && !call.referenceIsFailure) {
                EXPECT_EQ(state, after) << "reported the reference outcome " << outcome << " without its effect";
            } else {
                EXPECT_TRUE(call.failures.count(outcome) != 0 || outcome == reference)
                    << "outcome " << outcome << " is neither the reference " << reference << " nor a failure";
                EXPECT_TRUE(otherwise.count(state) != 0)
                    << "the data set is neither as before:\n"
                    << before << "nor as after:\n"
                    << after << "but:\n"
                    << state;
            }
            fresh(call, seed);
            EXPECT_EQ(call.run(*this), reference) << "the call with memory to spare afterwards";
            EXPECT_EQ(dataSet(call), after) << "the call with memory to spare afterwards";
        });
        points += result.points;
        if (HasFatalFailure() || HasFailure())
            break;
    }
    std::printf("[ oom      ] %s: %ld failure points over %zu calls\n", group.c_str(), points, calls.size());
}

/* ---- Outcomes in one line ---- */

inline std::string Flag(bool value)
{
    return value ? "true" : "false";
}

inline std::string WithError(bool value, OBErrorRef error)
{
    std::string text = Flag(value);
    if (error != nullptr) {
        OBStringRef description = static_cast<OBStringRef>(OBErrorCopyDescription(error));
        text += " error:" + (description != nullptr ? StringText(description) : std::string("(none)"));
        OBRelease(description);
        OBRelease(error);
    }
    return text;
}

inline std::string Texts(OBArrayRef array)
{
    if (array == nullptr)
        return "(none)";
    std::vector<std::string> texts = ArrayTexts(array);
    OBRelease(array);
    std::sort(texts.begin(), texts.end());
    std::string joined;
    for (const std::string &text : texts)
        joined += (joined.empty() ? "" : ",") + text;
    return "[" + joined + "]";
}

} // namespace

#endif

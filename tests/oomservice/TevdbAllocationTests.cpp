// SPDX-License-Identifier: MIT
/*
 * tevdb's commands with one allocation of the program refused at a time
 * (libfailingallocation.so preloaded, counted from its start).  Each run
 * ends by exit: 0 with the output of a run that had memory to spare, or 1
 * with a message; never by a signal, never with a usage error that is not
 * the user's, never with its objects left open.  The database holds what
 * it held before or the whole effect of the command, nothing between.
 */
#include "AllocationTestSupport.h"

#include "../tevdb/TevdbTestSupport.h"
#include "ProgramOutput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

/* A database as the tests compare it: every key (a session's random id
 * made "session.?") with its kind, its time to live set or not, and its
 * content, one line per field or member, sorted. */
using Snapshot = std::vector<std::string>;

/* One reply's elements, byte-exact. */
std::vector<std::string> Elements(redisContext *context, std::initializer_list<std::string> words)
{
    std::vector<const char *> argv;
    std::vector<size_t> lengths;
    for (const std::string &word : words) {
        argv.push_back(word.data());
        lengths.push_back(word.size());
    }
    std::vector<std::string> elements;
    auto *reply = static_cast<redisReply *>(redisCommandArgv(context, int(argv.size()), argv.data(), lengths.data()));
    if (reply == nullptr)
        return elements;
    if (reply->type == REDIS_REPLY_ARRAY) {
        for (size_t i = 0; i < reply->elements; i++)
            elements.emplace_back(reply->element[i]->str, reply->element[i]->len);
    } else if (reply->type == REDIS_REPLY_INTEGER) {
        elements.push_back(std::to_string(reply->integer));
    } else if (reply->str != nullptr) {
        elements.emplace_back(reply->str, reply->len);
    }
    freeReplyObject(reply);
    return elements;
}

/* Bytes as text that shows every one. */
std::string Shown(const std::string &bytes)
{
    std::string shown;
    for (unsigned char byte : bytes) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, byte >= 0x20 && byte < 0x7F && byte != '\\' ? "%c" : "\\x%02X", byte);
        shown += escaped;
    }
    return shown;
}

Snapshot TakeSnapshot(const RedisServer &server)
{
    Snapshot entries;
    redisContext *context = server.connect();
    for (const std::string &key : Elements(context, {"KEYS", "*"})) {
        std::string name = key.rfind("session.", 0) == 0 && key.size() > 20 ? "session.?" : Shown(key);
        std::vector<std::string> type = Elements(context, {"TYPE", key});
        std::vector<std::string> ttl = Elements(context, {"TTL", key});
        std::string head = name + " " + (type.empty() ? "?" : type[0]) +
                           (!ttl.empty() && ttl[0] == "-1" ? "" : " expiring");
        entries.push_back(head);
        if (!type.empty() && type[0] == "hash") {
            std::vector<std::string> fields = Elements(context, {"HGETALL", key});
            for (size_t i = 0; i + 1 < fields.size(); i += 2)
                entries.push_back(head + " " + Shown(fields[i]) + "=" + Shown(fields[i + 1]));
        } else if (!type.empty() && type[0] == "set") {
            for (const std::string &member : Elements(context, {"SMEMBERS", key}))
                entries.push_back(head + " member " + Shown(member));
        } else if (!type.empty() && type[0] == "string") {
            std::vector<std::string> value = Elements(context, {"GET", key});
            entries.push_back(head + " = " + (value.empty() ? "" : Shown(value[0])));
        }
    }
    redisFree(context);
    std::sort(entries.begin(), entries.end());
    return entries;
}

/* Entries that two runs from the same start give differently (a password
 * record's salt and digest, a session's times) lose their value. */
Snapshot Masked(const Snapshot &snapshot, const std::set<std::string> &volatileFields)
{
    Snapshot masked;
    for (const std::string &entry : snapshot) {
        size_t equals = entry.find('=');
        std::string field = equals == std::string::npos ? entry : entry.substr(0, equals);
        masked.push_back(volatileFields.count(field) != 0 ? field + "=?" : entry);
    }
    return masked;
}

/* Whether `now` is `start` with only entries beginning with `prefix` added. */
bool IsStartWithLeftovers(const Snapshot &now, const Snapshot &start, const std::string &prefix)
{
    std::multiset<std::string> added(now.begin(), now.end());
    for (const std::string &entry : start) {
        auto found = added.find(entry);
        if (found == added.end())
            return false;
        added.erase(found);
    }
    return std::all_of(added.begin(), added.end(),
                       [&](const std::string &entry) { return entry.rfind(prefix, 0) == 0; });
}

std::set<std::string> DifferingFields(const Snapshot &a, const Snapshot &b)
{
    std::map<std::string, std::string> values;
    std::set<std::string> differing;
    for (const std::string &entry : a) {
        size_t equals = entry.find('=');
        if (equals != std::string::npos)
            values[entry.substr(0, equals)] = entry.substr(equals);
    }
    for (const std::string &entry : b) {
        size_t equals = entry.find('=');
        if (equals == std::string::npos)
            continue;
        auto found = values.find(entry.substr(0, equals));
        if (found != values.end() && found->second != entry.substr(equals))
            differing.insert(found->first);
    }
    return differing;
}

struct TevdbCommandCase {
    const char *name;
    std::vector<std::string> words;
    std::string input;
    /* Entries (beginning so) that a run may leave beside the start when it
     * says `leftoverSaid`. */
    const char *leftover = nullptr;
    const char *leftoverSaid = nullptr;
};

void PrintTo(const TevdbCommandCase &c, std::ostream *out)
{
    *out << c.name;
}

const char kSession[] = "0123456789abcdef0123456789abcdef";

// clang-format off
const TevdbCommandCase kTevdbCommands[] = {
    {"Get", {"get", "device.info", "serial"}, ""},
    {"SetDouble", {"set", "network.config", "ipRecoveryInterval", "30", "-t", "double"}, ""},
    {"SetInteger", {"set", "logger.state", "usage", "55", "-t", "integer"}, ""},
    {"Del", {"del", "device.info", "serial"}, ""},
    {"Exists", {"exists", "device.info", "serial"}, ""},
    {"Expire", {"expire", "device.info", "100"}, ""},
    {"Ttl", {"ttl", "device.info"}, ""},
    {"Rename", {"rename", "device.info", "device.copy"}, ""},
    {"Keys", {"keys"}, ""},
    {"SubKeys", {"subkeys", "network.config"}, ""},
    {"Members", {"members", "some.set"}, ""},
    {"AddMember", {"add-member", "some.set", "b"}, ""},
    {"RemoveMember", {"remove-member", "some.set", "a"}, ""},
    {"Events", {"events"}, ""},
    {"UserAdd", {"user", "add", "bob"}, ""},
    {"UserList", {"user", "list"}, ""},
    {"UserShow", {"user", "show", "alice"}, ""},
    {"UserShowJson", {"--json", "user", "show", "alice"}, ""},
    {"UserUnlock", {"user", "unlock", "alice"}, ""},
    {"UserSetLevel", {"user", "set-level", "alice", "5"}, ""},
    {"UserPasswd", {"user", "passwd", "alice", "--password-stdin"}, "new-secret\n"},
    {"UserCheck", {"user", "check", "alice", "--password-stdin"}, "old-secret\n"},
    {"UserChangePassword", {"user", "change-password", "alice", "--password-stdin"}, "old-secret\nnew-secret\n"},
    {"UserRemove", {"user", "remove", "alice"}, ""},
    {"SessionCreate", {"session", "create"}, ""},
    {"SessionShow", {"session", "show", kSession}, ""},
    {"SessionLogin", {"session", "login", kSession, "alice", "--password-stdin"}, "old-secret\n"},
    {"SessionLogout", {"session", "logout", kSession}, ""},
    /* The session made for --user is left to its 300 s expiry when memory
     * runs short for its removal; tevdb says so. */
    {"ActingAsUser", {"--user", "alice", "get", "device.info", "serial"}, "", "session.? hash expiring",
     "the session made for --user was not removed"},
};
// clang-format on

class TevdbAllocation : public ::testing::TestWithParam<TevdbCommandCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.start());
        /* The start of every run, made by the tool itself, kept whole. */
        for (const auto &[words, input] : std::vector<std::pair<std::vector<std::string>, std::string>>{
                 {{"user", "add", "alice"}, ""},
                 {{"user", "set-level", "alice", "12"}, ""},
                 {{"user", "passwd", "alice", "--password-stdin"}, "old-secret\n"},
                 {{"set", "device.info", "serial", "TEV2-000A1B80"}, ""},
                 {{"set", "network.config", "ipRecoveryInterval", "15", "-t", "double"}, ""},
                 {{"add-member", "some.set", "a"}, ""},
                 {{"session", "create", kSession}, ""},
             })
            ASSERT_EQ(run(words, input).status, 0) << "setting up";
        /* The service's own write: no command of the tool makes events. */
        server_.command({"RPUSH", "fleet.events.info", R"({"seq":1,"time":2,"event":"service-start"})"});
        waitForSave();
        for (const std::string &key : Lines(server_.command({"KEYS", "*"}))) {
            std::string life = server_.command({"PTTL", key});
            dumps_.push_back({key, server_.command({"DUMP", key}), life.rfind('-', 0) == 0 ? "0" : life});
        }
    }

    /* Back to the start, each key with the time to live it had then (a
     * session record's renewal is then no change). */
    void restore() const
    {
        waitForSave();
        server_.command({"FLUSHALL"});
        for (const auto &[key, dump, life] : dumps_)
            server_.command({"RESTORE", key, life, dump});
    }

    /* A password change asks for a background save; the next one is
     * refused while it runs. */
    void waitForSave() const
    {
        for (int i = 0; i < 500 && server_.infoValue("persistence", "rdb_bgsave_in_progress") != 0; i++)
            usleep(10000);
    }

    ToolResult run(std::vector<std::string> words, const std::string &input,
                   const std::vector<std::string> &environment = {}) const
    {
        words.insert(words.begin(), {TEVDB_INSTALLED, "--socket", server_.socketPath()});
        return RunProgram(words, input, environment);
    }

    RedisServer server_;
    struct Dump {
        std::string key, dump, life;
    };
    std::vector<Dump> dumps_;
};

INSTANTIATE_TEST_SUITE_P(Commands, TevdbAllocation, ::testing::ValuesIn(kTevdbCommands),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(TevdbAllocation, EndsWithItsOutputOrAMessageAndWritesWholeOrNothing)
{
    const TevdbCommandCase &c = GetParam();
    if (!PreloadReachesAllocations(FAILING_ALLOCATION_LIBRARY, TEVDB_INSTALLED))
        GTEST_SKIP() << "the preloaded failing allocator sees no allocation of this build's programs (sanitizers)";
    /* Two runs with memory to spare: what the command gives, and which
     * fields come out differently each time. */
    restore();
    const Snapshot before = TakeSnapshot(server_);
    const ToolResult clean = run(c.words, c.input);
    ASSERT_TRUE(clean.status == 0 || clean.status == 1) << clean;
    const Snapshot after = TakeSnapshot(server_);
    restore();
    const ToolResult cleanAgain = run(c.words, c.input);
    const std::set<std::string> volatileFields = DifferingFields(after, TakeSnapshot(server_));
    const Snapshot maskedBefore = Masked(before, volatileFields);
    const Snapshot maskedAfter = Masked(after, volatileFields);
    const bool outputIsFixed = clean.out == cleanAgain.out;

    SweepAllocationFailures(std::string("tevdb ") + c.name, [&](AllocationFailurePoint &point) {
        restore();
        ToolResult result = run(c.words, c.input, point.armChild(FAILING_ALLOCATION_LIBRARY));
        ASSERT_TRUE(point.takeChildReport(result.err)) << "ended by a signal, or hung\n" << result;
        EXPECT_EQ(result.err.find("OBTestAllocator"), std::string::npos) << result;
        if (result.status == clean.status && result.err == clean.err) {
            if (outputIsFixed) {
                EXPECT_EQ(result.out, clean.out) << "a different outcome than with memory to spare";
            }
        } else {
            EXPECT_EQ(result.status, 1) << "not the failure a refused allocation is\n" << result;
            EXPECT_NE(result.err, "") << "a failure without a message";
            EXPECT_TRUE(point.injected()) << "failed though nothing was refused\n" << result;
        }
        const Snapshot now = Masked(TakeSnapshot(server_), volatileFields);
        const bool allowedLeftovers =
            c.leftover != nullptr && result.err.find(c.leftoverSaid) != std::string::npos &&
            IsStartWithLeftovers(now, maskedBefore, c.leftover);
        EXPECT_TRUE(now == maskedBefore || now == maskedAfter || allowedLeftovers)
            << "the database holds neither the start nor the whole effect\n"
            << ::testing::PrintToString(now) << "\nbefore: " << ::testing::PrintToString(maskedBefore)
            << "\nafter: " << ::testing::PrintToString(maskedAfter);

        /* From the start again, with memory to spare, it does what it did. */
        restore();
        ToolResult again = run(c.words, c.input);
        EXPECT_EQ(again.status, clean.status) << again;
    });
}

} // namespace

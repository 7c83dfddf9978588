// SPDX-License-Identifier: MIT
/*
 * Keys, sets and expiry against a real redis-server.
 */
#include "DatabaseTestSupport.h"

#include <algorithm>
#include <strings.h>
#include <iterator>
#include <limits>

namespace {

// Runs the key, set, expiry and listing calls against a live server and checks both their answers
// and what the server holds afterwards. Raw commands through redis() prepare and inspect the data,
// while database_ or an object with a chosen level makes the call under test. Command counters
// show that a refused call never reached the server. Out-parameters start with a marker value
// where a failure must leave them alone, and returned arrays belong to the caller, which is why
// they go into holders or are released.
class DatabaseKeysTest : public DatabaseServerTest {
protected:
    // TTL answers -1 for a key that has no expiry and -2 for a key that does not exist.
    long long ttl(const std::string &key) { return std::stoll(redis({"TTL", key})); }

    /* A list result with its texts sorted (the server's order of keys and
     * set members is its own). */
    static std::vector<std::string> Sorted(OBArrayRef array)
    {
        // Sorts a copy of the texts; the array itself is neither changed nor released.
        std::vector<std::string> texts = ArrayTexts(array);
        std::sort(texts.begin(), texts.end());
        return texts;
    }
};

using Names = std::vector<std::string>;

/* An out-parameter that a failed listing must leave as it was. */
const OBArrayRef kUntouched = reinterpret_cast<OBArrayRef>(uintptr_t(0x5A5A));

/* ---- Existence ---- */

/* DatabaseReadKeyExists answers as DatabaseExistsKey, and tells that it
 * answered: it did for every one of these but the error reply. */
TEST_F(DatabaseKeysTest, ExistsTellsKeysAndHashFieldsApart)
{
    redis({"HSET", "device.info", "serial", "TEV-0001"});
    redis({"SET", "plain", ""});
    const struct {
        const char *key, *subKey;
        bool exists, answered;
    } cases[] = {
        {"missing", nullptr, false, true},
        {"device.info", nullptr, true, true},
        {"device.info", "serial", true, true},
        {"device.info", "model", false, true},
        {"missing", "serial", false, true},
        {"plain", nullptr, true, true},
        /* A field test on a key of another type is an error reply: no. */
        {"plain", "serial", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + (c.subKey ? c.subKey : "(none)"));
        OBHolder<OBStringRef> key(CreateString(c.key));
        OBHolder<OBStringRef> subKey(c.subKey ? CreateString(c.subKey) : nullptr);
        EXPECT_EQ(DatabaseExistsKey(database_, key.get(), subKey.get()), c.exists);
        bool exists = !c.exists;
        EXPECT_EQ(DatabaseReadKeyExists(database_, key.get(), subKey.get(), &exists), c.answered);
        EXPECT_EQ(exists, c.answered ? c.exists : !c.exists) << "left alone without an answer";
    }
}

TEST_F(DatabaseKeysTest, EveryRestrictedObjectMayTestAnyKeyForExistence)
{
    // A guest may read neither of these two records, yet may learn that they, and even single
    // fields of them, exist.
    redis({"HSET", "users.alice", "password", "x"});
    redis({"HSET", "session.other", "authUserId", "root"});
    OBHolder<DatabaseRef> guest(CreateDatabaseWithLevel(0, OBSTR("session.mine")));
    EXPECT_TRUE(DatabaseExistsKey(guest.get(), OBSTR("users.alice"), OBSTR("password")));
    EXPECT_TRUE(DatabaseExistsKey(guest.get(), OBSTR("session.other"), nullptr));
    // No key means "session.mine", which has not been created yet; the same short form succeeds
    // once the record is there.
    EXPECT_FALSE(DatabaseExistsKey(guest.get(), nullptr, nullptr));
    redis({"HSET", "session.mine", "authUserId", "guest"});
    EXPECT_TRUE(DatabaseExistsKey(guest.get(), nullptr, OBSTR("authUserId")));
}

TEST_F(DatabaseKeysTest, UncheckedExistenceWorksWithoutAnObject)
{
    redis({"HSET", "session.1234", "authUserId", "alice"});
    EXPECT_TRUE(__DatabaseExistsKey(nullptr, OBSTR("session.1234"), nullptr));
    EXPECT_FALSE(__DatabaseExistsKey(nullptr, OBSTR("session.5678"), nullptr));
    // With neither a key nor an object to take a session key from, the answer is no.
    EXPECT_FALSE(__DatabaseExistsKey(nullptr, nullptr, nullptr));
    OBHolder<DatabaseRef> bound(CreateDatabaseWithLevel(0, OBSTR("session.1234")));
    EXPECT_TRUE(__DatabaseExistsKey(bound.get(), nullptr, OBSTR("authUserId")));
}

/* ---- Deletion ---- */

TEST_F(DatabaseKeysTest, DeleteRemovesKeysOrSingleFieldsAndSucceedsForMissingOnes)
{
    redis({"HSET", "users.alice", "password", "x", "securityLevel", "12"});
    redis({"SET", "plain", "1"});
    // Naming a field removes only that field; the other one keeps the hash alive, since the server
    // drops a hash with its last field.
    EXPECT_TRUE(DatabaseDeleteKey(database_, OBSTR("users.alice"), OBSTR("password")));
    EXPECT_EQ(redis({"HKEYS", "users.alice"}), "securityLevel");
    EXPECT_TRUE(DatabaseDeleteKey(database_, OBSTR("plain"), nullptr));
    EXPECT_EQ(redis({"EXISTS", "plain"}), "0");
    // The server reports 0 removed keys here. That counts as success, so true means "not there
    // now" and not "was removed".
    EXPECT_TRUE(DatabaseDeleteKey(database_, OBSTR("never.there"), nullptr));
    EXPECT_TRUE(DatabaseDeleteKey(database_, OBSTR("never.there"), OBSTR("field")));
}

TEST_F(DatabaseKeysTest, RefusedDeletionSendsNothing)
{
    redis({"HSET", "users.alice", "password", "x"});
    // Even the highest restricted level in use here has no write access to a user record.
    OBHolder<DatabaseRef> guest(CreateDatabaseWithLevel(0x1C, OBSTR("session.mine")));
    EXPECT_FALSE(DatabaseDeleteKey(guest.get(), OBSTR("users.alice"), nullptr));
    EXPECT_FALSE(DatabaseDeleteKey(guest.get(), OBSTR("users.alice"), OBSTR("password")));
    // The test itself sends no deletion, so the counters must still be at zero.
    EXPECT_EQ(server().commandCalls("del") + server().commandCalls("hdel"), 0);
    EXPECT_EQ(redis({"HGET", "users.alice", "password"}), "x");
}

/* ---- Expiry ---- */

TEST_F(DatabaseKeysTest, ExpirationSetsTheTimeToLive)
{
    redis({"HSET", "session.abc", "authUserId", "alice"});
    EXPECT_TRUE(DatabaseSetKeyExpiration(database_, OBSTR("session.abc"), 600));
    long long left = ttl("session.abc");
    // The ten-second margin allows for time passing between the two commands on a slow machine.
    EXPECT_GT(left, 590);
    EXPECT_LE(left, 600);
    // The server sets nothing for a missing key, but the call still reports success; the TTL of -2
    // shows that no key came into being.
    EXPECT_TRUE(DatabaseSetKeyExpiration(database_, OBSTR("missing"), 600));
    EXPECT_EQ(ttl("missing"), -2);
}

TEST_F(DatabaseKeysTest, NegativeSecondsRemoveTheKeyAtOnce)
{
    redis({"SET", "short.lived", "1"});
    // An expiry in the past makes the server delete the key straight away.
    EXPECT_TRUE(DatabaseSetKeyExpiration(database_, OBSTR("short.lived"), -1));
    EXPECT_EQ(redis({"EXISTS", "short.lived"}), "0");
    // Made again because the call above removed it; the second round takes the unchecked function
    // and the lowest 32-bit value, -2147483648.
    redis({"SET", "short.lived", "1"});
    __DatabaseSetKeyExpiration(OBSTR("short.lived"), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(redis({"EXISTS", "short.lived"}), "0");
}

TEST_F(DatabaseKeysTest, AbsentKeyStandsForTheSessionKeyInExistenceDeletionAndExpiry)
{
    // Two fields, so that deleting "started" leaves a record behind for the whole-key deletion
    // further down.
    redis({"HSET", "session.abc", "authUserId", "alice", "started", "1"});
    OBHolder<DatabaseRef> session(CreateDatabaseWithLevel(0, OBSTR("session.abc")));
    EXPECT_TRUE(DatabaseExistsKey(session.get(), nullptr, OBSTR("authUserId")));
    EXPECT_TRUE(DatabaseSetKeyExpiration(session.get(), nullptr, 300));
    EXPECT_GT(ttl("session.abc"), 0);
    EXPECT_TRUE(DatabaseDeleteKey(session.get(), nullptr, OBSTR("started")));
    EXPECT_EQ(redis({"HKEYS", "session.abc"}), "authUserId");
    EXPECT_TRUE(DatabaseDeleteKey(session.get(), nullptr, nullptr));
    EXPECT_EQ(redis({"EXISTS", "session.abc"}), "0");
}

TEST_F(DatabaseKeysTest, ExpiryOfAnotherSessionIsRefused)
{
    redis({"HSET", "session.other", "authUserId", "root"});
    OBHolder<DatabaseRef> guest(CreateDatabaseWithLevel(0, OBSTR("session.mine")));
    // A negative time would delete the other session's record if it got through.
    EXPECT_FALSE(DatabaseSetKeyExpiration(guest.get(), OBSTR("session.other"), -1));
    EXPECT_EQ(server().commandCalls("expire"), 0);
    // -1 and not -2: the record is still there and still has no expiry.
    EXPECT_EQ(ttl("session.other"), -1);
}

TEST_F(DatabaseKeysTest, ExpirationReadsBackAsSecondsLeftOrMinusOneWithoutExpiry)
{
    redis({"HSET", "session.abc", "id", "abc"});
    redis({"SET", "plain", "1"});
    EXPECT_TRUE(DatabaseSetKeyExpiration(database_, OBSTR("session.abc"), 600));
    int64_t seconds = 0;
    EXPECT_TRUE(DatabaseGetKeyExpiration(database_, OBSTR("session.abc"), &seconds));
    EXPECT_GT(seconds, 590);
    EXPECT_LE(seconds, 600);
    EXPECT_TRUE(DatabaseGetKeyExpiration(database_, OBSTR("plain"), &seconds));
    // -1 is a valid answer meaning "no expiry", so callers must tell it from a failure by the
    // return value.
    EXPECT_EQ(seconds, -1);
    /* Beyond what the setter takes: set by another client. */
    redis({"EXPIRE", "plain", "4000000000"});
    // The out-parameter is optional; the call then only says whether the key exists.
    EXPECT_TRUE(DatabaseGetKeyExpiration(database_, OBSTR("plain"), nullptr));
    EXPECT_TRUE(DatabaseGetKeyExpiration(database_, OBSTR("plain"), &seconds));
    // 4000000000 is more than a signed 32-bit number holds (2147483647), so a result cut to 32
    // bits would fail here.
    EXPECT_GT(seconds, 3999999000);
    // A marker value: a failed read must leave it in place and not store the server's -2.
    seconds = 42;
    EXPECT_FALSE(DatabaseGetKeyExpiration(database_, OBSTR("missing"), &seconds));
    EXPECT_EQ(seconds, 42);
}

TEST_F(DatabaseKeysTest, ExpirationIsReadWithReadAccessAndTheSessionKeyForNoKey)
{
    redis({"HSET", "session.mine", "id", "mine"});
    redis({"EXPIRE", "session.mine", "300"});
    redis({"HSET", "session.other", "id", "other"});
    redis({"HSET", "users.alice", "username", "alice"});
    OBHolder<DatabaseRef> guest(CreateDatabaseWithLevel(0, OBSTR("session.mine")));
    int64_t seconds = 0;
    EXPECT_TRUE(DatabaseGetKeyExpiration(guest.get(), nullptr, &seconds));
    EXPECT_GT(seconds, 0);
    seconds = 42;
    EXPECT_FALSE(DatabaseGetKeyExpiration(guest.get(), OBSTR("session.other"), &seconds));
    EXPECT_FALSE(DatabaseGetKeyExpiration(guest.get(), OBSTR("users.alice"), &seconds));
    EXPECT_EQ(seconds, 42);
    // Of the three calls so far only the one for the session's own key was sent; both refusals
    // came before any command.
    EXPECT_EQ(server().commandCalls("ttl"), 1);
    StderrCapture log;
    // database_ has no session key to fall back on, so a null key is refused and logged even
    // though the object is unrestricted.
    EXPECT_FALSE(DatabaseGetKeyExpiration(database_, nullptr, &seconds));
    EXPECT_EQ(CountOccurrences(log.text(), kAbsentKeyLine), 1u);
}

/* ---- Renaming ---- */

TEST_F(DatabaseKeysTest, RenameMovesTheValueAndFailsForAMissingKey)
{
    redis({"HSET", "users.alice", "securityLevel", "12"});
    EXPECT_TRUE(DatabaseRenameKey(database_, OBSTR("users.alice"), OBSTR("users.alicia")));
    EXPECT_EQ(redis({"EXISTS", "users.alice"}), "0");
    EXPECT_EQ(redis({"HGET", "users.alicia", "securityLevel"}), "12");
    // The first rename used up the source name, so the server answers with an error.
    EXPECT_FALSE(DatabaseRenameKey(database_, OBSTR("users.alice"), OBSTR("users.bob")));
}

TEST_F(DatabaseKeysTest, RenameNeedsWriteAccessToBothNames)
{
    redis({"SET", "network.config", "x"});
    redis({"SET", "filter.a", "y"});
    OBHolder<DatabaseRef> admin(CreateDatabaseWithLevel(0x0C, OBSTR("session.mine")));
    // Level 0x0C may write names ending in ".config" and nothing under "filter.". Here the source
    // passes and the target fails; the next call is the other way round.
    EXPECT_FALSE(DatabaseRenameKey(admin.get(), OBSTR("network.config"), OBSTR("filter.b")));
    EXPECT_FALSE(DatabaseRenameKey(admin.get(), OBSTR("filter.a"), OBSTR("vpn.config")));
    EXPECT_EQ(server().commandCalls("rename"), 0);
    // Both names end in ".config", so this one goes through and shows that the refusals were not
    // general.
    EXPECT_TRUE(DatabaseRenameKey(admin.get(), OBSTR("network.config"), OBSTR("old.config")));
    EXPECT_EQ(redis({"GET", "old.config"}), "x");
}

/* ---- Sets ---- */

TEST_F(DatabaseKeysTest, AddedMembersAreListedAsStringsUntilRemoved)
{
    // A data object is accepted as a member as well; it is stored as its bytes and comes back as a
    // string.
    OBHolder<OBDataRef> bytes(CreateData("data-member"));
    EXPECT_TRUE(DatabaseAddToSet(database_, OBSTR("groups"), OBSTR("admin")));
    EXPECT_TRUE(DatabaseAddToSet(database_, OBSTR("groups"), bytes.get()));
    // The server adds nothing for a duplicate, but the call succeeds all the same; the listing
    // below has "admin" once.
    EXPECT_TRUE(DatabaseAddToSet(database_, OBSTR("groups"), OBSTR("admin")));
    OBArrayRef members = nullptr;
    ASSERT_TRUE(DatabaseGetSetMembers(database_, OBSTR("groups"), &members));
    OBHolder<OBArrayRef> held(members);
    EXPECT_EQ(Sorted(members), (Names{"admin", "data-member"}));
    for (OBIndex i = 0; i < OBArrayGetCount(members); i++)
        EXPECT_EQ(OBGetTypeID(OBArrayGetValueAtIndex(members, i)), OBStringGetTypeID());

    EXPECT_TRUE(DatabaseRemoveFromSet(database_, OBSTR("groups"), OBSTR("admin")));
    ASSERT_TRUE(DatabaseGetSetMembers(database_, OBSTR("groups"), &members));
    // Lets go of the first array and takes over the second, which the listing stored in the same
    // variable.
    held.reset(members);
    EXPECT_EQ(Sorted(members), (Names{"data-member"}));
}

TEST_F(DatabaseKeysTest, SetChangesOnAKeyOfAnotherTypeFail)
{
    // Set commands on a plain string get an error reply from the server, which must come back as
    // false.
    redis({"SET", "plain", "1"});
    EXPECT_FALSE(DatabaseAddToSet(database_, OBSTR("plain"), OBSTR("m")));
    EXPECT_FALSE(DatabaseRemoveFromSet(database_, OBSTR("plain"), OBSTR("m")));
    // The key is fine here; it is the missing member that makes the call fail.
    EXPECT_FALSE(DatabaseAddToSet(database_, OBSTR("groups"), nullptr));
}

TEST_F(DatabaseKeysTest, SetMembersOfAPlainStringFailAndLeaveTheOutParameter)
{
    redis({"SET", "plain", "1"});
    // Not null on purpose: with null as the start value, a failed call that cleared the variable
    // would go unnoticed.
    OBArrayRef members = kUntouched;
    EXPECT_FALSE(DatabaseGetSetMembers(database_, OBSTR("plain"), &members));
    EXPECT_EQ(members, kUntouched);
    OBArrayRef subKeys = kUntouched;
    EXPECT_FALSE(DatabaseCopyListOfSubKeys(database_, OBSTR("plain"), &subKeys));
    EXPECT_EQ(subKeys, kUntouched);
}

/* ---- Listings ---- */

TEST_F(DatabaseKeysTest, SubKeysComeInTheHashesOrder)
{
    // The server keeps the fields of a small hash in insertion order, so this result is compared
    // unsorted.
    redis({"HSET", "network.config", "ipRecoveryInterval", "15.0", "ipRecoveryEnabled", "FALSE", "dhcp", "TRUE"});
    OBArrayRef subKeys = nullptr;
    ASSERT_TRUE(DatabaseCopyListOfSubKeys(database_, OBSTR("network.config"), &subKeys));
    OBHolder<OBArrayRef> held(subKeys);
    EXPECT_EQ(ArrayTexts(subKeys), (Names{"ipRecoveryInterval", "ipRecoveryEnabled", "dhcp"}));
}

TEST_F(DatabaseKeysTest, MissingKeysListAsEmptyArrays)
{
    // The marker must be replaced: a missing key is a success with an array of its own, which the
    // caller has to release.
    OBArrayRef list = kUntouched;
    ASSERT_TRUE(DatabaseCopyListOfSubKeys(database_, OBSTR("missing"), &list));
    EXPECT_NE(list, kUntouched);
    EXPECT_EQ(OBArrayGetCount(list), 0);
    OBRelease(list);
    // Back to the marker, as the variable would otherwise still hold the array just released.
    list = kUntouched;
    ASSERT_TRUE(DatabaseGetSetMembers(database_, OBSTR("missing"), &list));
    EXPECT_EQ(OBArrayGetCount(list), 0);
    OBRelease(list);
}

TEST_F(DatabaseKeysTest, APatternThatMatchesNothingGivesTrueAndAnEmptyArray)
{
    // One key exists, so the empty result comes from the pattern and not from an empty database.
    redis({"SET", "network.state", "x"});
    OBArrayRef keys = kUntouched;
    ASSERT_TRUE(DatabaseCopyListOfKeys(database_, OBSTR("nothing.*"), &keys));
    // Both bad outcomes, variable untouched and null, stop the test before the count uses the
    // pointer.
    ASSERT_NE(keys, kUntouched);
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(OBArrayGetCount(keys), 0);
    OBRelease(keys);
}

TEST_F(DatabaseKeysTest, ListsWithoutAnOutParameterOnlyAnswer)
{
    redis({"SET", "users.alice", "x"});
    redis({"SADD", "groups", "admin"});
    EXPECT_TRUE(DatabaseCopyListOfKeys(database_, OBSTR("users.*"), nullptr));
    EXPECT_TRUE(DatabaseGetSetMembers(database_, OBSTR("groups"), nullptr));
    // Leaving out the out-parameter does not hide a failure: this key holds a string, not a set.
    EXPECT_FALSE(DatabaseGetSetMembers(database_, OBSTR("users.alice"), nullptr));
}

TEST_F(DatabaseKeysTest, AnUnrestrictedObjectListsEveryMatchingKey)
{
    for (const char *key : {"users.alice", "users.bob", "session.1", "network.config"})
        redis({"SET", key, "x"});
    OBArrayRef keys = nullptr;
    ASSERT_TRUE(DatabaseCopyListOfKeys(database_, OBSTR("users.*"), &keys));
    OBHolder<OBArrayRef> held(keys);
    EXPECT_EQ(Sorted(keys), (Names{"users.alice", "users.bob"}));
}

TEST_F(DatabaseKeysTest, ARestrictedSessionListsOnlyTheKeysItMayRead)
{
    // For a level 0 session only four of these nine are readable: its own session, the ".config"
    // and ".info" keys and the "filter." one.
    for (const char *key : {"session.mine", "session.other", "session.third", "users.alice", "plix.vpn",
                            "network.config", "device.info", "network.state", "filter.a"})
        redis({"SET", key, "x"});
    OBHolder<DatabaseRef> guest(CreateDatabaseWithLevel(0, OBSTR("session.mine")));
    OBArrayRef keys = nullptr;
    ASSERT_TRUE(DatabaseCopyListOfKeys(guest.get(), OBSTR("session.*"), &keys));
    OBHolder<OBArrayRef> held(keys);
    // The pattern matches three sessions; the other two are left out without making the call fail.
    // One name needs no sorting.
    EXPECT_EQ(ArrayTexts(keys), (Names{"session.mine"}));

    ASSERT_TRUE(DatabaseCopyListOfKeys(guest.get(), OBSTR("*"), &keys));
    held.reset(keys);
    // Even "*" reveals no more: the two other sessions, the user, the "plix." key and
    // "network.state", which no rule opens, are missing.
    EXPECT_EQ(Sorted(keys), (Names{"device.info", "filter.a", "network.config", "session.mine"}));
}

TEST_F(DatabaseKeysTest, ListingsNeedReadAccessToTheKey)
{
    redis({"SADD", "plix.peers", "a"});
    redis({"HSET", "users.alice", "password", "x"});
    OBHolder<DatabaseRef> guest(CreateDatabaseWithLevel(0, OBSTR("session.mine")));
    // Differs from the guest only in the 0x10 bit, which opens "plix." keys for reading.
    OBHolder<DatabaseRef> plix(CreateDatabaseWithLevel(0x10, OBSTR("session.mine")));
    OBArrayRef list = kUntouched;
    EXPECT_FALSE(DatabaseGetSetMembers(guest.get(), OBSTR("plix.peers"), &list));
    EXPECT_FALSE(DatabaseCopyListOfSubKeys(guest.get(), OBSTR("users.alice"), &list));
    // Shared by both refused calls, so one check covers the two of them.
    EXPECT_EQ(list, kUntouched);
    // Access is decided before anything is sent, so neither listing command ran.
    EXPECT_EQ(server().commandCalls("smembers") + server().commandCalls("hkeys"), 0);
    ASSERT_TRUE(DatabaseGetSetMembers(plix.get(), OBSTR("plix.peers"), &list));
    OBHolder<OBArrayRef> held(list);
    EXPECT_EQ(ArrayTexts(list), (Names{"a"}));
}

TEST_F(DatabaseKeysTest, NamesThatAreNotTextAreLeftOutOfListings)
{
    // 0xFF cannot occur in UTF-8, and the key below ends in a lead byte, 0xC3, with nothing
    // following it. Neither can become a string.
    redis({"SADD", "groups", "ok", "bad\xff"});
    redis({"SET", std::string("key\xc3"), "x"});
    redis({"SET", "key.good", "x"});
    OBArrayRef list = nullptr;
    // The unreadable member is skipped and the call still succeeds; one bad name must not cost the
    // caller the rest of the list.
    ASSERT_TRUE(DatabaseGetSetMembers(database_, OBSTR("groups"), &list));
    OBHolder<OBArrayRef> members(list);
    EXPECT_EQ(ArrayTexts(list), (Names{"ok"}));
    ASSERT_TRUE(DatabaseCopyListOfKeys(database_, OBSTR("key*"), &list));
    OBHolder<OBArrayRef> keys(list);
    EXPECT_EQ(ArrayTexts(list), (Names{"key.good"}));
}

/* ---- What a restricted listing asks the server ---- */

/* Names a guest (level 0, session "session.mine") may read, chosen to
 * try the glob rules on, and names it may not. */
const char *const kReadableNames[] = {
    "network.config", "vpn.config",   "device.info",   "x.environment", "session.mine", "web.customizedViews.main",
    "filter.a",       "filter.b",     "filter.ab",     "filter.[x]",    "filter.*star", "filter.q?",
    "filter.-dash",   "filter.]",     "filter.^hat",   "filter.back\\slash", "filter.\xc3\xa9",
};
const char *const kHiddenNames[] = {"session.other", "session.3f9a", "users.alice", "plix.vpn", "network.state"};

class RestrictedListingTest : public DatabaseKeysTest {
protected:
    void SetUp() override
    {
        DatabaseKeysTest::SetUp();
        guest_.reset(CreateDatabaseWithLevel(0, OBSTR("session.mine")));
    }

    void TearDown() override
    {
        guest_.reset();
        DatabaseKeysTest::TearDown();
    }

    /* The keys the server itself matches with `pattern`, less those the
     * guest may not read. */
    Names serverMatches(const std::string &pattern)
    {
        Names matched;
        std::string reply = redis({"KEYS", pattern});
        for (size_t at = 0; !reply.empty() && at <= reply.size();) {
            size_t end = reply.find('\n', at);
            if (end == std::string::npos)
                end = reply.size();
            std::string name = reply.substr(at, end - at);
            if (std::find(std::begin(kReadableNames), std::end(kReadableNames), name) != std::end(kReadableNames))
                matched.push_back(name);
            at = end + 1;
        }
        std::sort(matched.begin(), matched.end());
        return matched;
    }

    /* The guest's listing, sorted; "(refused)" when it gave false. */
    Names guestList(const std::string &pattern)
    {
        OBHolder<OBStringRef> text(CreateString(pattern));
        OBArrayRef keys = nullptr;
        if (!DatabaseCopyListOfKeys(guest_.get(), text.get(), &keys))
            return {"(refused)"};
        OBHolder<OBArrayRef> held(keys);
        return Sorted(keys);
    }

    /* The arguments of every KEYS the server logged, in order.  The slow
     * log keeps each command it ran (with a threshold of 0 microseconds)
     * and the first 128 bytes of each argument. */
    std::vector<Names> loggedKeysCommands()
    {
        std::vector<Names> commands;
        redisContext *c = server().connect();
        auto *reply = static_cast<redisReply *>(redisCommand(c, "SLOWLOG GET 100000"));
        for (size_t i = 0; reply != nullptr && reply->type == REDIS_REPLY_ARRAY && i < reply->elements; i++) {
            const redisReply *entry = reply->element[i];
            if (entry->type != REDIS_REPLY_ARRAY || entry->elements < 4)
                continue;
            const redisReply *words = entry->element[3];
            Names arguments;
            for (size_t w = 0; w < words->elements; w++)
                arguments.emplace_back(words->element[w]->str, words->element[w]->len);
            if (!arguments.empty() && strcasecmp(arguments[0].c_str(), "keys") == 0)
                commands.insert(commands.begin(), arguments); /* newest first in the log */
        }
        if (reply)
            freeReplyObject(reply);
        redisFree(c);
        return commands;
    }

    void seedNames()
    {
        for (const char *name : kReadableNames)
            redis({"SET", name, "x"});
        for (const char *name : kHiddenNames)
            redis({"SET", name, "x"});
    }

    OBHolder<DatabaseRef> guest_;
};

/* A pattern whose literal head guesses at another session's ID and whose
 * tail is costly to match takes the server longer when the guess is
 * right, whatever is done with the names it finds.  So the server must
 * be asked the same thing whatever the pattern is and whatever hidden
 * keys there are, and the guest must get only what it may read. */
TEST_F(RestrictedListingTest, TheServerIsAskedTheSameWhateverThePatternAndTheHiddenKeys)
{
    redis({"CONFIG", "SET", "slowlog-log-slower-than", "0"});
    redis({"CONFIG", "SET", "slowlog-max-len", "1000"});
    const std::string costlyTail = "*[a-z][a-z][a-z][a-z][a-z][a-z][a-z][a-z]*[0-9]";
    const std::string patterns[] = {"session.3f" + costlyTail, "session.00" + costlyTail, "session.*", "*.config",
                                    "network.*", "*"};
    size_t listings = 0;
    std::vector<Names> asked;
    for (bool hiddenThere : {false, true}) {
        SCOPED_TRACE(hiddenThere ? "with hidden keys" : "without hidden keys");
        redis({"FLUSHALL"});
        for (const char *name : kReadableNames)
            redis({"SET", name, "x"});
        for (int i = 0; hiddenThere && i < 200; i++)
            redis({"SET", "session.3f" + std::to_string(100000 + i) + "abcdefghij", "x"});
        std::vector<Names> expected;
        for (const std::string &pattern : patterns)
            expected.push_back(serverMatches(pattern));
        redis({"SLOWLOG", "RESET"});
        for (size_t i = 0; i < std::size(patterns); i++) {
            SCOPED_TRACE(patterns[i]);
            EXPECT_EQ(guestList(patterns[i]), expected[i]) << "only names the guest may read";
            listings++;
        }
        std::vector<Names> logged = loggedKeysCommands();
        asked.insert(asked.end(), logged.begin(), logged.end());
    }
    EXPECT_EQ(asked.size(), listings);
    for (const Names &arguments : asked)
        EXPECT_EQ(arguments, (Names{"KEYS", "*"}));
}

/* The guest's listing matches as the server would have, on the names the
 * guest may read. */
TEST_F(RestrictedListingTest, PatternsMatchAsTheServerMatchesThem)
{
    seedNames();
    const char *const patterns[] = {
        "*", "**", "*.config", "network.*", "session.*", "session.mine", "filter.?", "filter.??",
        "filter.[ab]", "filter.[^a]", "filter.[a-b]*", "filter.[b-a]", "filter.[^]", "filter.[]]", "filter.[]",
        "filter.\\*star", "filter.*star", "filter.\\[x\\]", "filter.[[]x]", "filter.[\\]]", "filter.]",
        "filter.\\-dash", "filter.[\\-]dash", "filter.[-]dash", "filter.q\\?", "filter.q?", "filter.back\\\\slash",
        "filter.back\\slash", "*\\", "f*r.*a*", "*i*f*o", "*[^a-z]*", "*.", "?", "", "filter.\\^hat",
        "filter.[\\^]hat", "filter.[x-z^]hat", "*config*", "*.*.*", "web.*.main", "[a-z]*.[a-z]*[g-i]?o",
    };
    for (const char *pattern : patterns) {
        SCOPED_TRACE(pattern);
        EXPECT_EQ(guestList(pattern), serverMatches(pattern));
    }
}

/* One call with a pattern of megabytes held the single-threaded server,
 * every other client included, for seconds; a restricted object's
 * pattern is now bounded, and one the matcher cannot read the server's
 * way is refused too: false, nothing sent, the list left alone. */
TEST_F(RestrictedListingTest, LongOrUnclosedPatternsAreRefusedAndSendNothing)
{
    seedNames();
    std::string costly;
    while (costly.size() < (1u << 20))
        costly += "*a";
    const std::string refused[] = {
        costly + "b", std::string(257, '*'), "filter." + std::string(250, '?'), "filter.[ab", "[", "[^",
        "filter.[a-]", "filter.[\\]", "filter.[x\\",
    };
    for (const std::string &pattern : refused) {
        SCOPED_TRACE(pattern.substr(0, 40));
        OBHolder<OBStringRef> text(CreateString(pattern));
        OBArrayRef keys = kUntouched;
        EXPECT_FALSE(DatabaseCopyListOfKeys(guest_.get(), text.get(), &keys));
        EXPECT_FALSE(DatabaseCopyListOfKeys(guest_.get(), text.get(), nullptr));
        EXPECT_EQ(keys, kUntouched);
    }
    EXPECT_FALSE(DatabaseCopyListOfKeys(guest_.get(), nullptr, nullptr));
    EXPECT_EQ(server().commandCalls("keys"), 0);

    std::string longest = "filter.a" + std::string(248, '*');
    EXPECT_EQ(guestList(longest), (Names{"filter.a", "filter.ab"}));
    EXPECT_EQ(server().commandCalls("keys"), 1);
}

TEST_F(RestrictedListingTest, UnrestrictedObjectsSendTheirPatternAsGiven)
{
    redis({"CONFIG", "SET", "slowlog-log-slower-than", "0"});
    seedNames();
    const std::string pattern = "session.3f" + std::string(300, '*');
    OBHolder<OBStringRef> text(CreateString(pattern));
    OBArrayRef keys = nullptr;
    ASSERT_TRUE(DatabaseCopyListOfKeys(database_, text.get(), &keys));
    OBHolder<OBArrayRef> held(keys);
    EXPECT_EQ(ArrayTexts(keys), (Names{"session.3f9a"}));
    /* The slow log keeps the first 128 bytes of an argument. */
    std::vector<Names> asked = loggedKeysCommands();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], (Names{"KEYS", pattern.substr(0, 128) + "... (182 more bytes)"}));
}

/* ---- No key, no connection ---- */

const char *const kKeyCommands[] = {"exists", "hexists", "del",  "hdel",  "expire",
                                    "rename", "sadd",    "srem", "hkeys", "smembers"};

TEST_F(DatabaseKeysTest, NoKeyWithoutSessionIsRefusedLoggedAndSendsNothing)
{
    OBArrayRef list = kUntouched;
    // Has to start before the table below, because building the table makes the calls.
    StderrCapture log;
    // clang-format off
    const std::pair<const char *, bool> results[] = {
        {"Exists", DatabaseExistsKey(database_, nullptr, nullptr)},
        {"Exists field", DatabaseExistsKey(database_, nullptr, OBSTR("f"))},
        {"Delete", DatabaseDeleteKey(database_, nullptr, nullptr)},
        {"Delete field", DatabaseDeleteKey(database_, nullptr, OBSTR("f"))},
        {"Expire", DatabaseSetKeyExpiration(database_, nullptr, 10)},
        {"Rename", DatabaseRenameKey(database_, nullptr, OBSTR("b"))},
        {"Rename to nothing", DatabaseRenameKey(database_, OBSTR("a"), nullptr)},
        {"Add", DatabaseAddToSet(database_, nullptr, OBSTR("m"))},
        {"Remove", DatabaseRemoveFromSet(database_, nullptr, OBSTR("m"))},
        {"SubKeys", DatabaseCopyListOfSubKeys(database_, nullptr, &list)},
        {"Members", DatabaseGetSetMembers(database_, nullptr, &list)},
    };
    // clang-format on
    for (const auto &[name, result] : results)
        EXPECT_FALSE(result) << name;
    EXPECT_EQ(list, kUntouched);
    // Eleven calls, eleven lines: each logs once, including the rename where only the new name is
    // missing.
    EXPECT_EQ(CountOccurrences(log.text(), kAbsentKeyLine), std::size(results));
    for (const char *command : kKeyCommands)
        EXPECT_EQ(server().commandCalls(command), 0) << command;
}

TEST_F(DatabaseKeysTest, WithoutAConnectionNothingReportsSuccess)
{
    redis({"SADD", "groups", "admin"});
    __DatabaseSetRedisConnection(nullptr);
    OBArrayRef list = kUntouched;
    EXPECT_FALSE(DatabaseExistsKey(database_, OBSTR("groups"), nullptr));
    bool exists = true;
    EXPECT_FALSE(DatabaseReadKeyExists(database_, OBSTR("groups"), nullptr, &exists));
    EXPECT_TRUE(exists) << "left alone";
    EXPECT_FALSE(DatabaseGetSetMembers(database_, OBSTR("groups"), &list));
    EXPECT_FALSE(DatabaseCopyListOfKeys(database_, OBSTR("*"), &list));
    EXPECT_FALSE(DatabaseCopyListOfSubKeys(database_, OBSTR("groups"), &list));
    EXPECT_EQ(list, kUntouched);
    EXPECT_FALSE(DatabaseRenameKey(database_, OBSTR("groups"), OBSTR("teams")));
    EXPECT_FALSE(DatabaseAddToSet(database_, OBSTR("groups"), OBSTR("x")));
    EXPECT_FALSE(DatabaseRemoveFromSet(database_, OBSTR("groups"), OBSTR("admin")));
    EXPECT_FALSE(DatabaseDeleteKey(database_, OBSTR("groups"), nullptr));
    EXPECT_FALSE(DatabaseSetKeyExpiration(database_, OBSTR("groups"), 5));
    EXPECT_FALSE(DatabaseGetKeyExpiration(database_, OBSTR("groups"), nullptr));
    EXPECT_EQ(redis({"SMEMBERS", "groups"}), "admin");
}

} // namespace

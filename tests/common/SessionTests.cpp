// SPDX-License-Identifier: MIT
/* Sessions and authentication against a real redis-server. */
#include "DatabaseTestSupport.h"
#include "RedisRelay.h"

#include <Common/User.h>

#include <cctype>
#include <functional>
#include <limits>

namespace {

// The tests act through the library and then look at the session's hash with plain redis commands,
// so they compare two things: what the object believes (its key and level) and what the server has
// stored. The level is worked out when an object authenticates, which binding and logging in do
// themselves; after a change made behind its back a test has to call __DatabaseAuthenticate.
class SessionTest : public DatabaseServerTest {
protected:
    // The base class goes first, as the commands after it need its server. The three users give
    // the levels the tests rely on: 0 for the guest, -1 for unrestricted, and 28 for a restricted
    // user with more rights than the guest.
    void SetUp() override
    {
        DatabaseServerTest::SetUp();
        redis({"HSET", "users.guest", "username", "guest", "securityLevel", "0"});
        redis({"HSET", "users.admin", "username", "admin", "securityLevel", "-1"});
        redis({"HSET", "users.op", "username", "op", "securityLevel", "28"});
    }

    // Gives the whole key, "session." and the ID; the bare ID starts at character 8.
    static std::string SessionKey(DatabaseRef database) { return StringText(DatabaseGetSessionKey(database)); }

    // Seconds left; Redis answers -1 for a key without an expiry and -2 for a missing key. The
    // tests compare with ranges, since time passes between the write and the question.
    long long ttl(const std::string &key) { return std::stoll(redis({"TTL", key})); }

    /* The calls of every command so far, those the server's scripts made
     * included ("INFO commandstats"). */
    long long allCalls() const
    {
        // Two equal sums show that none of these commands ran in between. The numbers are the
        // server's own and include what a test sends through redis(), so no such command from the
        // list may stand between the two readings.
        long long sum = 0;
        for (const char *name : {"eval", "hset", "hget", "hmget", "hdel", "exists", "expire", "type", "set", "del"})
            sum += server().commandCalls(name);
        return sum;
    }
};

/* The database client talks to the server through the relay while this
 * lives; the connection is gone before the fixture counts allocations. */
struct ThroughRelay {
    // Connects to the relay's socket at once, so the relay has to be started before this object is
    // made.
    explicit ThroughRelay(const RedisRelay &relay)
    {
        OBHolder<OBStringRef> path(CreateString(relay.socketPath()));
        OBHolder<TevRedisConnectionRef> connection(TevRedisConnectionCreateConnectedToUnixSocket(nullptr, path.get()));
        // EXPECT and not ASSERT, because a fatal assertion returns from the function, which
        // googletest does not support in a constructor.
        EXPECT_TRUE(connection);
        __DatabaseSetRedisConnection(connection.get());
    }
    // Locals are destroyed in reverse order, so when this object is declared after its relay, the
    // connection is given up before the relay goes away.
    ~ThroughRelay() { __DatabaseSetRedisConnection(nullptr); }
};

/* A session ID of the form the library mints, made from a short name. */
std::string MintedId(const std::string &name)
{
    // Each byte becomes two lower-case digits, the high half first, and zeros fill the rest:
    // "life" gives 6c696665 and 24 zeros. The IDs spelled out in the tests are built alike; 7331
    // and 28 zeros is "s1".
    static const char kDigits[] = "0123456789abcdef";
    std::string id;
    // As unsigned char a byte from 0x80 up stays positive; a negative value would index before the
    // start of kDigits.
    for (unsigned char c : name) {
        id += kDigits[c >> 4];
        id += kDigits[c & 0x0F];
    }
    // This also cuts: names longer than 16 bytes lose their tail, so two that agree in the first
    // 16 would share one ID.
    id.resize(32, '0');
    return id;
}

// Looser than the form demanded of a given ID, because isxdigit accepts upper case too.
bool IsHex32(const std::string &text)
{
    if (text.size() != 32)
        return false;
    // The cast keeps bytes from 0x80 up from reaching isxdigit as negative values, for which its
    // behaviour is undefined.
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

} // namespace

TEST_F(SessionTest, NewSessionGetsA32HexIdAndAShortLivedRecord)
{
    // A null ID asks the library to mint one.
    OBHolder<DatabaseRef> database(DatabaseCreateWithSession(nullptr, nullptr));
    ASSERT_TRUE(database);
    std::string key = SessionKey(database.get());
    // Searching backwards from position 0 can match only at the very front, which makes this a
    // starts-with test.
    ASSERT_EQ(key.rfind("session.", 0), 0u) << key;
    std::string id = key.substr(8);
    EXPECT_TRUE(IsHex32(id)) << id;
    EXPECT_EQ(redis({"HGET", key, "id"}), id);
    // The life is 15 * 60 = 900 seconds; the lower bound leaves ten seconds for a slow run.
    EXPECT_GE(ttl(key), 890) << "nobody logged in: the record lives 15 minutes";
    EXPECT_LE(ttl(key), 900);
    EXPECT_EQ(DatabaseGetSecurityLevel(database.get()), 0) << "nobody logged in: guest level";

    // The copied ID belongs to the caller, who has to release it.
    OBStringRef copied = nullptr;
    EXPECT_TRUE(DatabaseCopySessionId(database.get(), &copied));
    EXPECT_EQ(StringText(copied), id);
    OBRelease(copied);

    OBHolder<DatabaseRef> other(DatabaseCreateWithSession(nullptr, OBSTR("")));
    EXPECT_NE(SessionKey(other.get()), key) << "an empty id asks for a new session too";
}

TEST_F(SessionTest, GivenIdWithoutRecordIsCreatedShortLived)
{
    // A well-formed ID without a record is adopted, not replaced: the object keeps this very key,
    // and a record with its "id" field is made that lives as long as one for a minted ID.
    OBHolder<DatabaseRef> database(DatabaseCreateWithSession(nullptr, OBSTR("61626331323300000000000000000000")));
    EXPECT_EQ(SessionKey(database.get()), "session.61626331323300000000000000000000");
    EXPECT_EQ(redis({"HGET", "session.61626331323300000000000000000000", "id"}), "61626331323300000000000000000000");
    EXPECT_GE(ttl("session.61626331323300000000000000000000"), 890);
    EXPECT_LE(ttl("session.61626331323300000000000000000000"), 900);
}

TEST_F(SessionTest, LoggedInUserSetsTheLevel)
{
    OBHolder<DatabaseRef> database(DatabaseCreateWithSession(nullptr, OBSTR("73310000000000000000000000000000")));
    // The login stores the user in the record and authenticates anew in the same call, so the
    // level below is 28 without a further step.
    EXPECT_TRUE(DatabaseSetSessionAuthUserId(database.get(), OBSTR("users.op")));
    EXPECT_EQ(redis({"HGET", "session.73310000000000000000000000000000", "authUserId"}), "users.op");
    EXPECT_EQ(DatabaseGetSecurityLevel(database.get()), 28);

    OBStringRef userId = nullptr;
    EXPECT_TRUE(DatabaseCopySessionAuthUserId(database.get(), &userId, nullptr));
    EXPECT_EQ(StringText(userId), "users.op");
    OBRelease(userId);

    /* Another object of the same session authenticates alike. */
    OBHolder<DatabaseRef> again(DatabaseCreateWithSession(nullptr, OBSTR("73310000000000000000000000000000")));
    EXPECT_EQ(DatabaseGetSecurityLevel(again.get()), 28);

    EXPECT_TRUE(DatabaseSetSessionAuthUserId(database.get(), nullptr));
    // Logging out removes the field rather than storing an empty text, and the level falls back to
    // the guest's.
    EXPECT_EQ(redis({"HEXISTS", "session.73310000000000000000000000000000", "authUserId"}), "0");
    EXPECT_EQ(DatabaseGetSecurityLevel(database.get()), 0);
}

TEST_F(SessionTest, UnknownUserOrNoGuestRecordFallsToGuestLevel)
{
    // Raising the guest to 4 shows where the fallback comes from: 4 can only have been read from
    // users.guest, while the 0 at the end is what remains when that record is gone too.
    redis({"HSET", "users.guest", "securityLevel", "4"});
    redis({"HSET", "session.73320000000000000000000000000000", "id", "73320000000000000000000000000000", "authUserId", "users.ghost"});
    OBHolder<DatabaseRef> database(DatabaseCreateWithSession(nullptr, OBSTR("73320000000000000000000000000000")));
    EXPECT_EQ(DatabaseGetSecurityLevel(database.get()), 4);

    OBErrorRef error = nullptr;
    // The session names a user without a record, so the error comes from the user side. An object
    // with no session at all gets kDatabaseErrorDomain instead.
    EXPECT_FALSE(DatabaseCopySessionAuthUserId(database.get(), nullptr, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(StringText(OBErrorGetDomain(error)), "User management");
    OBRelease(error);

    redis({"DEL", "users.guest"});
    // A new object, since the one above took its level before the guest record was deleted.
    OBHolder<DatabaseRef> fresh(DatabaseCreateWithSession(nullptr, nullptr));
    EXPECT_EQ(DatabaseGetSecurityLevel(fresh.get()), 0);
}

TEST_F(SessionTest, RestrictedObjectStaysInItsOwnSession)
{
    OBHolder<DatabaseRef> guest(DatabaseCreateWithSession(nullptr, OBSTR("6d696e65000000000000000000000000")));
    ASSERT_EQ(DatabaseGetSecurityLevel(guest.get()), 0);
    // The other record is complete and names the unrestricted user, so a rebinding that went
    // through would show as level -1.
    redis({"HSET", "session.74686569727300000000000000000000", "id", "74686569727300000000000000000000", "authUserId", "users.admin"});

    DatabaseSetSession(guest.get(), OBSTR("74686569727300000000000000000000"));
    EXPECT_EQ(SessionKey(guest.get()), "session.6d696e65000000000000000000000000") << "a restricted object cannot rebind";
    EXPECT_EQ(DatabaseGetSecurityLevel(guest.get()), 0);

    EXPECT_EQ(Take(DatabaseCopyStringValue(guest.get(), OBSTR("session.74686569727300000000000000000000"), OBSTR("authUserId"))), "absent");
    EXPECT_EQ(Take(DatabaseCopyStringValue(guest.get(), OBSTR("users.admin"), OBSTR("username"))), "absent");
    // A null key stands for the object's own session record, which it may read; the ID is "mine"
    // in hex digits.
    EXPECT_EQ(Take(DatabaseCopyStringValue(guest.get(), nullptr, OBSTR("id"))), "string:6d696e65000000000000000000000000");

    OBArrayRef keys = nullptr;
    // Two records on the server match the pattern, yet the list holds only the object's own: the
    // IDs of other sessions are kept from a restricted caller.
    ASSERT_TRUE(DatabaseCopyListOfKeys(guest.get(), OBSTR("session.*"), &keys));
    EXPECT_EQ(ArrayTexts(keys), std::vector<std::string>{"session.6d696e65000000000000000000000000"});
    OBRelease(keys);
}

TEST_F(SessionTest, UnrestrictedObjectMayRebind)
{
    OBHolder<DatabaseRef> admin(DatabaseCreateWithSession(nullptr, OBSTR("61310000000000000000000000000000")));
    DatabaseSetSessionAuthUserId(admin.get(), OBSTR("users.admin"));
    ASSERT_EQ(DatabaseGetSecurityLevel(admin.get()), -1);
    // The level held before the call decides whether rebinding is allowed. Afterwards the object
    // has the level of the new session, here 0, and could not rebind again.
    DatabaseSetSession(admin.get(), OBSTR("61320000000000000000000000000000"));
    EXPECT_EQ(SessionKey(admin.get()), "session.61320000000000000000000000000000");
    EXPECT_EQ(DatabaseGetSecurityLevel(admin.get()), 0) << "nobody is logged in to a2";
}

TEST_F(SessionTest, ObjectWithoutSessionHasNoAuthUser)
{
    // Has to exist before the call below, because the expected line is written to stderr during
    // it.
    StderrCapture capture;
    OBErrorRef error = nullptr;
    // database_ was never bound to a session, so there is no record in which to look for a user.
    EXPECT_FALSE(DatabaseCopySessionAuthUserId(database_, nullptr, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(StringText(OBErrorGetDomain(error)), "kDatabaseErrorDomain");
    OBHolder<OBStringRef> description(OBErrorCopyDescription(error));
    EXPECT_EQ(StringText(description.get()), "Unable to find auth user ID");
    OBRelease(error);
    EXPECT_NE(capture.text().find(kAbsentKeyLine), std::string::npos);
}

/* ---- A restricted session cannot raise its own level ---- */

/* A guest-level program that lets its users write values of their own
 * session must not let them name the logged-in user: the next
 * authentication would give the object that user's level. */
TEST_F(SessionTest, ARestrictedObjectCannotChangeItsLoggedInUser)
{
    OBHolder<DatabaseRef> guest(DatabaseCreateWithSession(nullptr, OBSTR("67310000000000000000000000000000")));
    // Somebody has to be logged in: with the field present, a deletion that got through would be
    // seen as well as an overwriting.
    ASSERT_TRUE(DatabaseSetSessionAuthUserId(guest.get(), OBSTR("users.guest")));
    ASSERT_EQ(DatabaseGetSecurityLevel(guest.get()), 0);
    DatabaseRef g = guest.get();
    // The same bytes as the texts, but as data objects, so that value and sub-key are each tried
    // in both types.
    OBHolder<OBDataRef> adminBytes(CreateData("users.admin"));
    OBHolder<OBDataRef> fieldBytes(CreateData("authUserId"));
    OBHolder<OBStringRef> ownKey(CreateString("session.67310000000000000000000000000000"));
    auto field = OBSTR("authUserId");
    // Each row is another way to the one field: the own record by null or by its full key, text or
    // bytes, the typed setters, the lower-level call with two kinds of access, and deletion. The
    // lambdas refer to the locals above, which therefore have to outlive the table.
    const struct {
        const char *how;
        std::function<bool()> attempt;
    } attempts[] = {
        {"DatabaseSetValue, text", [&] { return DatabaseSetValue(g, nullptr, field, OBSTR("users.admin")); }},
        {"DatabaseSetValue, own key named",
         [&] { return DatabaseSetValue(g, ownKey.get(), field, OBSTR("users.admin")); }},
        {"DatabaseSetValue, bytes", [&] { return DatabaseSetValue(g, nullptr, field, adminBytes.get()); }},
        {"DatabaseSetValue, sub-key as bytes",
         [&] {
             // The cast hides from the compiler that this is a data object, so the refusal can
             // only come at run time.
             return DatabaseSetValue(g, nullptr, reinterpret_cast<OBStringRef>(fieldBytes.get()), OBSTR("users.admin"));
         }},
        {"__DatabaseSetValue, write access",
         [&] { return __DatabaseSetValue(g, nullptr, field, OBSTR("users.admin"), kDatabaseAccessWrite); }},
        {"__DatabaseSetValue, password access",
         [&] { return __DatabaseSetValue(g, nullptr, field, OBSTR("users.admin"), kDatabaseAccessPassword); }},
        {"DatabaseSetBooleanValue", [&] { return DatabaseSetBooleanValue(g, nullptr, field, true); }},
        {"DatabaseSetIntegerValue", [&] { return DatabaseSetIntegerValue(g, nullptr, field, -1); }},
        {"DatabaseSetLongValue", [&] { return DatabaseSetLongValue(g, nullptr, field, -1); }},
        {"DatabaseSetDoubleValue", [&] { return DatabaseSetDoubleValue(g, nullptr, field, -1.0); }},
        {"DatabaseDeleteKey", [&] { return DatabaseDeleteKey(g, nullptr, field); }},
        {"DatabaseDeleteKey, own key named", [&] { return DatabaseDeleteKey(g, ownKey.get(), field); }},
    };
    // The loop itself sends HGET and authenticates, so allCalls() would not stay equal here. Only
    // the two commands that change fields of a hash are counted.
    long long changes = server().commandCalls("hset") + server().commandCalls("hdel");
    for (const auto &a : attempts) {
        SCOPED_TRACE(a.how);
        EXPECT_FALSE(a.attempt());
        EXPECT_EQ(redis({"HGET", "session.67310000000000000000000000000000", "authUserId"}), "users.guest");
        // A changed user would take effect only at the next authentication, so each attempt is
        // followed by one.
        __DatabaseAuthenticate(g);
        EXPECT_EQ(DatabaseGetSecurityLevel(g), 0);
    }
    EXPECT_EQ(server().commandCalls("hset") + server().commandCalls("hdel"), changes) << "nothing was sent";

    /* An unrestricted object keeps every right on the field. */
    OBHolder<DatabaseRef> unrestricted(DatabaseCreate(nullptr));
    // The field changes behind g's back; g gets level 28 only through the authentication that
    // follows.
    EXPECT_TRUE(DatabaseSetValue(unrestricted.get(), OBSTR("session.67310000000000000000000000000000"), field, OBSTR("users.op")));
    __DatabaseAuthenticate(g);
    EXPECT_EQ(DatabaseGetSecurityLevel(g), 28);
}

TEST_F(SessionTest, ARestrictedObjectWritesTheOtherFieldsOfItsOwnRecord)
{
    OBHolder<DatabaseRef> guest(DatabaseCreateWithSession(nullptr, OBSTR("67320000000000000000000000000000")));
    ASSERT_EQ(DatabaseGetSecurityLevel(guest.get()), 0);
    DatabaseRef g = guest.get();
    // Below the limits on size and number, a restricted object may write any field of its own
    // record but the guarded ones, by null key or by the full key.
    EXPECT_TRUE(DatabaseSetValue(g, nullptr, OBSTR("lastPage"), OBSTR("status")));
    EXPECT_TRUE(DatabaseSetIntegerValue(g, nullptr, OBSTR("visits"), 3));
    EXPECT_TRUE(DatabaseSetBooleanValue(g, OBSTR("session.67320000000000000000000000000000"), OBSTR("darkMode"), true));
    /* A field that only looks alike is another field, and names nobody. */
    EXPECT_TRUE(DatabaseSetValue(g, nullptr, OBSTR("AuthUserId"), OBSTR("users.admin")));
    EXPECT_TRUE(DatabaseDeleteKey(g, nullptr, OBSTR("visits")));
    EXPECT_EQ(redis({"HGET", "session.67320000000000000000000000000000", "lastPage"}), "status");
    EXPECT_EQ(redis({"HGET", "session.67320000000000000000000000000000", "darkMode"}), "TRUE");
    EXPECT_EQ(redis({"HEXISTS", "session.67320000000000000000000000000000", "visits"}), "0");
    // Field names are told apart by case: "AuthUserId" was stored, yet "authUserId" is still
    // missing, so the authentication below finds no user and stays at 0.
    EXPECT_EQ(redis({"HEXISTS", "session.67320000000000000000000000000000", "authUserId"}), "0");
    __DatabaseAuthenticate(g);
    EXPECT_EQ(DatabaseGetSecurityLevel(g), 0);
}

/* A level that may write ".config" keys could prepare a hash with an
 * "authUserId" and rename it onto its own session record. */
TEST_F(SessionTest, ARestrictedObjectCannotRenameAKeyOntoASessionRecord)
{
    OBHolder<DatabaseRef> op(DatabaseCreateWithSession(nullptr, OBSTR("6f310000000000000000000000000000")));
    ASSERT_TRUE(DatabaseSetSessionAuthUserId(op.get(), OBSTR("users.op")));
    ASSERT_EQ(DatabaseGetSecurityLevel(op.get()), 28);
    // Writing the prepared hash must succeed, or the renames below would fail merely for want of a
    // source.
    ASSERT_TRUE(DatabaseSetValue(op.get(), OBSTR("forged.config"), OBSTR("authUserId"), OBSTR("users.admin")));
    ASSERT_TRUE(DatabaseSetValue(op.get(), OBSTR("forged.config"), OBSTR("id"), OBSTR("6f310000000000000000000000000000")));

    // The first target is the object's own record, the second the key of a session that does not
    // exist, so the refusal cannot depend on the target being there.
    for (const char *target : {"session.6f310000000000000000000000000000", "session.6f746865720000000000000000000000"}) {
        OBHolder<OBStringRef> targetKey(CreateString(target));
        EXPECT_FALSE(DatabaseRenameKey(op.get(), OBSTR("forged.config"), targetKey.get())) << target;
    }
    // Even a rename of the record onto itself, which would change nothing, is refused.
    EXPECT_FALSE(DatabaseRenameKey(op.get(), OBSTR("session.6f310000000000000000000000000000"), OBSTR("session.6f310000000000000000000000000000")));
    // No rename has reached the server so far, so the refusals came from the library and not from
    // an error reply.
    EXPECT_EQ(server().commandCalls("rename"), 0);
    EXPECT_EQ(redis({"HGET", "session.6f310000000000000000000000000000", "authUserId"}), "users.op");
    EXPECT_EQ(redis({"HGET", "forged.config", "authUserId"}), "users.admin");
    __DatabaseAuthenticate(op.get());
    EXPECT_EQ(DatabaseGetSecurityLevel(op.get()), 28);

    /* Renames among the keys it may write still work; so does any rename
     * by an unrestricted object. */
    EXPECT_TRUE(DatabaseRenameKey(op.get(), OBSTR("forged.config"), OBSTR("kept.config")));
    OBHolder<DatabaseRef> unrestricted(DatabaseCreate(nullptr));
    // The rename replaces the session record with the prepared hash, which names users.admin, and
    // the next authentication gives level -1. This is the effect that the refusals above keep from
    // a restricted object.
    EXPECT_TRUE(DatabaseRenameKey(unrestricted.get(), OBSTR("kept.config"), OBSTR("session.6f310000000000000000000000000000")));
    __DatabaseAuthenticate(op.get());
    EXPECT_EQ(DatabaseGetSecurityLevel(op.get()), -1);
}

/* The login step works at any level: logging in, switching user and
 * logging out again from a restricted level. */
TEST_F(SessionTest, LoginAndLogoutWorkFromARestrictedLevel)
{
    OBHolder<DatabaseRef> database(DatabaseCreateWithSession(nullptr, OBSTR("6c310000000000000000000000000000")));
    DatabaseRef d = database.get();
    ASSERT_EQ(DatabaseGetSecurityLevel(d), 0);
    // The order matters, since each step starts from the level the one before left behind. The
    // rows go from 0 to 28 and back, switch from 28 straight to -1 without a logout, and go from
    // the guest to another user.
    const struct {
        const char *user; /* nullptr: log out */
        const char *stored;
        int32_t level;
    } steps[] = {
        {"users.op", "users.op", 28},       {nullptr, "(nil)", 0}, {"users.op", "users.op", 28},
        {"users.admin", "users.admin", -1}, {nullptr, "(nil)", 0}, {"users.guest", "users.guest", 0},
        {"users.op", "users.op", 28},       {nullptr, "(nil)", 0},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.user != nullptr ? step.user : "log out");
        OBHolder<OBStringRef> user(step.user != nullptr ? CreateString(step.user) : nullptr);
        EXPECT_TRUE(DatabaseSetSessionAuthUserId(d, user.get()));
        EXPECT_EQ(redis({"HGET", "session.6c310000000000000000000000000000", "authUserId"}), step.stored);
        EXPECT_EQ(DatabaseGetSecurityLevel(d), step.level);
    }
}

/* A user level stored beyond the 32-bit range gives a session the nearest
 * limit, never -1 (unrestricted). */
TEST_F(SessionTest, AnOversizedUserLevelNeverMakesASessionUnrestricted)
{
    // 4294967295 is 2^32 - 1, which would turn into -1 if it were cut to 32 bits. Held at the
    // limit it gives 2147483647 instead, the largest restricted level.
    redis({"HSET", "users.odd", "username", "odd", "securityLevel", "4294967295.0"});
    OBHolder<DatabaseRef> database(DatabaseCreateWithSession(nullptr, OBSTR("62696700000000000000000000000000")));
    ASSERT_TRUE(DatabaseSetSessionAuthUserId(database.get(), OBSTR("users.odd")));
    EXPECT_EQ(DatabaseGetSecurityLevel(database.get()), std::numeric_limits<int32_t>::max());
}

// A plain TEST without the fixture, so no server is started for it.
TEST(SessionWithoutServer, BindingEndsAtLevelZero)
{
    __DatabaseSetRedisConnection(nullptr);
    OBHolder<DatabaseRef> database(DatabaseCreateWithSession(nullptr, nullptr));
    // Without a server the object is still made and even has a session key, so a caller learns of
    // the failure from the level and not from a null result.
    ASSERT_TRUE(database);
    // 8 characters of "session." and 32 of ID.
    EXPECT_EQ(StringText(DatabaseGetSessionKey(database.get())).size(), 8u + 32u);
    EXPECT_EQ(DatabaseGetSecurityLevel(database.get()), 0);
    // The ID cannot be copied, although the session key already contains it.
    EXPECT_FALSE(DatabaseCopySessionId(database.get(), nullptr));
}

/* ---- Only IDs the library mints; short lives until a login ---- */

/* Any caller-chosen ID made a record with the full 7-day life: a flood of
 * long IDs grew the server without bound, and a planted ID let an attacker
 * fix the session a victim would log in to. */
TEST_F(SessionTest, ABindingToAnIdNotInTheMintedFormWritesNothingAndFailsClosed)
{
    // The rows surround the accepted form, 32 lower-case hex digits: one character too few, one
    // too many, "g" just past the last digit, and a text that already has the key's prefix. The
    // last one has 32 characters only if its zero byte is counted; its literal is split so that
    // the digits after \0 do not become part of an octal escape.
    const std::string ids[] = {
        "abc123",
        std::string(4096, 'a'),
        "0123456789ABCDEF0123456789abcdef",  /* upper case: not what is minted */
        "0123456789abcdef0123456789abcde",   /* 31 characters */
        "0123456789abcdef0123456789abcdef0", /* 33 */
        "0123456789abcdef0123456789abcdeg",
        "session.0123456789abcdef0123456789",
        std::string("0123456789abcdef\0" "123456789abcdef", 32),
    };
    // No redis command from the counted list may run between here and the comparison after the
    // loop.
    long long calls = allCalls();
    for (const std::string &text : ids) {
        SCOPED_TRACE(text.substr(0, 40));
        OBHolder<OBStringRef> id(CreateString(text));
        StderrCapture capture;
        // Creating with such an ID gives no object at all, whereas binding an existing object
        // reports an error and leaves the object without a session.
        EXPECT_EQ(DatabaseCreateWithSession(nullptr, id.get()), nullptr);

        /* An object bound before loses its session and its level. */
        OBHolder<DatabaseRef> rebound(DatabaseCreate(nullptr));
        OBErrorRef error = nullptr;
        EXPECT_FALSE(DatabaseBindSession(rebound.get(), id.get(), &error));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(StringText(OBErrorGetDomain(error)), "kDatabaseErrorDomain");
        OBRelease(error);
        // An object from DatabaseCreate starts unrestricted. If a refused binding left it that
        // level, a malformed ID would give the caller more rights than a valid one.
        EXPECT_EQ(DatabaseGetSecurityLevel(rebound.get()), 0);
        EXPECT_EQ(DatabaseGetSessionKey(rebound.get()), nullptr);
        // The capture starts afresh for each ID and sees two bindings, the one inside the creation
        // and the explicit one.
        EXPECT_EQ(CountOccurrences(capture.text(), "Unable to bind session"), 2u) << "one line per binding";
    }
    EXPECT_EQ(allCalls(), calls) << "nothing was sent";
    EXPECT_EQ(redis({"KEYS", "session.*"}), "");
}

TEST_F(SessionTest, ARecordLivesShortUntilALoginAndAgainAfterTheLogout)
{
    const std::string id = MintedId("life"), key = "session." + id;
    OBHolder<OBStringRef> text(CreateString(id));
    OBHolder<DatabaseRef> database(DatabaseCreateWithSession(nullptr, text.get()));
    ASSERT_TRUE(database);
    EXPECT_LE(ttl(key), 900);
    EXPECT_GT(ttl(key), 0);

    ASSERT_TRUE(DatabaseSetSessionAuthUserId(database.get(), OBSTR("users.op")));
    // Seven days are 604800 seconds, so this leaves 800 for a slow run.
    EXPECT_GT(ttl(key), 604000) << "logged in: the session lifetime";
    // Cuts the remaining life by hand: otherwise it would still be above 604000, and a binding
    // that did not renew it would go unnoticed.
    redis({"EXPIRE", key, "1000"});
    OBHolder<DatabaseRef> again(DatabaseCreateWithSession(nullptr, text.get()));
    EXPECT_EQ(DatabaseGetSecurityLevel(again.get()), 28);
    EXPECT_GT(ttl(key), 604000) << "binding to a logged-in record renews the lifetime";

    ASSERT_TRUE(DatabaseSetSessionAuthUserId(database.get(), nullptr));
    EXPECT_LE(ttl(key), 900) << "logged out: a short life again";

    /* A login to nobody's record is none: no long life either. */
    ASSERT_TRUE(DatabaseSetSessionAuthUserId(database.get(), OBSTR("users.ghost")));
    EXPECT_EQ(DatabaseGetSecurityLevel(database.get()), 0);
    EXPECT_LE(ttl(key), 900);
}

/* ---- Binding fails closed ---- */

/* Without a reply to the binding the object must not keep level -1: it
 * is bound at level 0 and says so. */
TEST_F(SessionTest, ABindingWithoutAReplyEndsAtLevelZeroAndSaysSo)
{
    // The relay listens on a socket of its own and passes requests on to the server's, so a reply
    // can be lost while the server keeps running.
    RedisRelay relay(server().directory() + "/relay.sock", server().socketPath());
    ASSERT_TRUE(relay.start());
    ThroughRelay through(relay);

    // The record names the unrestricted user, and the object below starts unrestricted as well.
    // Level 0 at the end can therefore come neither from the record nor from the object's
    // beginning.
    redis({"HSET", "session." + MintedId("admin"), "id", MintedId("admin"), "authUserId", "users.admin"});
    OBHolder<OBStringRef> id(CreateString(MintedId("admin")));
    OBHolder<DatabaseRef> database(DatabaseCreate(nullptr));
    // Armed right before the binding, so that it is the binding's reply that gets lost.
    relay.dropNextReply();
    StderrCapture capture;
    OBErrorRef error = nullptr;
    EXPECT_FALSE(DatabaseBindSession(database.get(), id.get(), &error));
    EXPECT_NE(error, nullptr);
    OBRelease(error);
    EXPECT_EQ(DatabaseGetSecurityLevel(database.get()), 0) << "never the unrestricted level";
    // An ID in the wrong form leaves no key at all; here the ID was well formed, so the object
    // stays bound to its session and only the level is withheld.
    EXPECT_EQ(StringText(DatabaseGetSessionKey(database.get())), "session." + MintedId("admin"));
    EXPECT_EQ(CountOccurrences(capture.text(), "Unable to bind session"), 1u);
}

/* ---- What a restricted object may write into its own record ---- */

TEST_F(SessionTest, ARestrictedObjectsOwnRecordStaysSmall)
{
    const std::string key = "session." + MintedId("small");
    OBHolder<OBStringRef> id(CreateString(MintedId("small")));
    OBHolder<DatabaseRef> guest(DatabaseCreateWithSession(nullptr, id.get()));
    DatabaseRef g = guest.get();
    ASSERT_EQ(DatabaseGetSecurityLevel(g), 0);

    // Pairs on both sides of each limit: a name of 64 bytes is accepted and one of 65 refused, a
    // value of 4096 bytes is accepted and one of 4097 refused.
    OBHolder<OBStringRef> longName(CreateString(std::string(65, 'n'))), name64(CreateString(std::string(64, 'n')));
    OBHolder<OBStringRef> bigValue(CreateString(std::string(4097, 'v'))), value4k(CreateString(std::string(4096, 'v')));
    OBHolder<OBDataRef> bigBytes(CreateData(std::string(4097, 'b')));
    long long calls = allCalls();
    EXPECT_FALSE(DatabaseSetValue(g, nullptr, longName.get(), OBSTR("x")));
    EXPECT_FALSE(DatabaseSetValue(g, nullptr, OBSTR("page"), bigValue.get()));
    EXPECT_FALSE(DatabaseSetValue(g, nullptr, OBSTR("page"), bigBytes.get()));
    EXPECT_FALSE(DatabaseSetValue(g, nullptr, nullptr, bigValue.get()));
    EXPECT_FALSE(DatabasePushTypeValue(g, nullptr, bigValue.get()));
    // This field is closed by its name, like "authUserId"; the value is short enough.
    EXPECT_FALSE(DatabaseSetValue(g, nullptr, OBSTR("authGeneration"), OBSTR("x")));
    EXPECT_FALSE(DatabaseDeleteKey(g, nullptr, OBSTR("authGeneration")));
    // Only the second name is too long, yet it has to stop the whole call: "a" must not be written
    // on its own.
    const OBStringRef names[] = {OBSTR("a"), longName.get()};
    const OBTypeRef values[] = {OBSTR("1"), OBSTR("2")};
    EXPECT_FALSE(DatabaseSetValues(g, nullptr, names, values, 2));
    EXPECT_EQ(allCalls(), calls) << "refused on the sizes: nothing sent";

    // Exactly at both limits. The field counts as the second of the record, after "id".
    EXPECT_TRUE(DatabaseSetValue(g, nullptr, name64.get(), value4k.get()));
    /* "id" and the field above, then fields up to 32. */
    for (int i = 0; i < 30; i++) {
        OBHolder<OBStringRef> field(CreateString("f" + std::to_string(i)));
        EXPECT_TRUE(DatabaseSetValue(g, nullptr, field.get(), OBSTR("x"))) << i;
    }
    // "id", the long name and f0 to f29 make 1 + 1 + 30 = 32, so the next new name is one too
    // many.
    EXPECT_EQ(redis({"HLEN", key}), "32");
    EXPECT_FALSE(DatabaseSetValue(g, nullptr, OBSTR("one.more"), OBSTR("x")));
    // "f0" exists and "one.more" would be field 33. Had the call been carried out in part, "f0"
    // would now hold "1" instead of "x".
    const OBStringRef two[] = {OBSTR("f0"), OBSTR("one.more")};
    EXPECT_FALSE(DatabaseSetValues(g, nullptr, two, values, 2)) << "all fields or none";
    EXPECT_EQ(redis({"HGET", key, "f0"}), "x");
    EXPECT_TRUE(DatabaseSetValue(g, nullptr, OBSTR("f0"), OBSTR("changed"))) << "a field there may change";
    EXPECT_EQ(redis({"HLEN", key}), "32");

    /* A list made in its place is bounded alike. */
    ASSERT_TRUE(DatabaseDeleteKey(g, nullptr, nullptr));
    // Deleting with a null sub-key removed the whole record, "id" included, so the list starts
    // empty and all 32 places are free.
    for (int i = 0; i < 32; i++)
        EXPECT_TRUE(DatabasePushTypeValue(g, nullptr, OBSTR("x"))) << i;
    EXPECT_FALSE(DatabasePushTypeValue(g, nullptr, OBSTR("x")));
    EXPECT_EQ(redis({"LLEN", key}), "32");

    /* And a set. */
    ASSERT_TRUE(DatabaseDeleteKey(g, nullptr, nullptr));
    OBHolder<OBStringRef> own(CreateString(key));
    // Tried while the set is still empty, so that only the size of the value can be the reason for
    // the refusal.
    EXPECT_FALSE(DatabaseAddToSet(g, own.get(), bigValue.get()));
    for (int i = 0; i < 32; i++) {
        OBHolder<OBStringRef> member(CreateString("m" + std::to_string(i)));
        EXPECT_TRUE(DatabaseAddToSet(g, own.get(), member.get())) << i;
    }
    EXPECT_FALSE(DatabaseAddToSet(g, own.get(), OBSTR("one.more")));
    EXPECT_TRUE(DatabaseAddToSet(g, own.get(), OBSTR("m0"))) << "a member there may be added again";
    EXPECT_EQ(redis({"SCARD", key}), "32");
    // Removing a member is still allowed when the set is full, and it makes room again.
    EXPECT_TRUE(DatabaseRemoveFromSet(g, own.get(), OBSTR("m0")));
    EXPECT_EQ(redis({"SCARD", key}), "31");

    /* Unrestricted writers are not bounded. */
    EXPECT_TRUE(DatabaseSetValue(database_, OBSTR("session.x"), longName.get(), bigValue.get()));
}

/* ---- Round trips ---- */

/* Binding, a new session and the login step each take one request, two
 * for a new session (the draw of a free ID); authentication one. */
TEST_F(SessionTest, EachSessionStepIsOneRequest)
{
    RedisRelay relay(server().directory() + "/relay.sock", server().socketPath());
    ASSERT_TRUE(relay.start());
    ThroughRelay through(relay);
    OBHolder<OBStringRef> id(CreateString(MintedId("trips")));
    // Prepares a logged-in record before anything is counted, so that the binding measured below
    // has a user to look up.
    OBHolder<DatabaseRef> seed(DatabaseCreateWithSession(nullptr, id.get()));
    ASSERT_TRUE(DatabaseSetSessionAuthUserId(seed.get(), OBSTR("users.op")));

    // Gives the number of requests that passed the relay during one step, as the difference of two
    // readings of a running counter; traffic before the step does not matter.
    auto requests = [&](const std::function<void()> &step) {
        int before = relay.requestsPassed();
        step();
        return relay.requestsPassed() - before;
    };
    // Declared outside the lambdas that fill them, because later steps go on using both objects.
    OBHolder<DatabaseRef> bound, fresh;
    // The single request has to cover reading the record and finding the user's level, since the
    // object is at 28 right afterwards.
    EXPECT_EQ(requests([&] { bound.reset(DatabaseCreateWithSession(nullptr, id.get())); }), 1);
    EXPECT_EQ(DatabaseGetSecurityLevel(bound.get()), 28);
    EXPECT_EQ(requests([&] { fresh.reset(DatabaseCreateWithSession(nullptr, nullptr)); }), 2);
    // Storing the user and authenticating anew share one request, so the new level is known
    // without asking the server again.
    EXPECT_EQ(requests([&] { DatabaseSetSessionAuthUserId(fresh.get(), OBSTR("users.admin")); }), 1);
    EXPECT_EQ(DatabaseGetSecurityLevel(fresh.get()), -1);
    EXPECT_EQ(requests([&] { __DatabaseAuthenticate(bound.get()); }), 1);
    EXPECT_EQ(requests([&] { DatabaseSetSessionAuthUserId(fresh.get(), nullptr); }), 1);
}

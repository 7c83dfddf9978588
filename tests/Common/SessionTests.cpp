/* Sessions and authentication against a real redis-server. */
#include "DatabaseTestSupport.h"

#include <Common/User.h>

#include <cctype>

namespace {

// Checks how a database object is bound to a session record in redis, and how its security level
// follows from the user that record names. SetUp seeds three user records, so the levels 0, 28 and
// -1 are known before a test creates its object. The tests change state through the Database
// functions and check it with raw redis commands, or plant records with those commands and see
// what the functions make of them. The last test does without the fixture and sets the redis
// connection to null.
class SessionTest : public DatabaseServerTest {
protected:
    void SetUp() override
    {
        DatabaseServerTest::SetUp();
        redis({"HSET", "users.guest", "username", "guest", "securityLevel", "0"});
        redis({"HSET", "users.admin", "username", "admin", "securityLevel", "-1"});
        redis({"HSET", "users.op", "username", "op", "securityLevel", "28"});
    }

    static std::string SessionKey(DatabaseRef database) { return StringText(DatabaseGetSessionKey(database)); }

    // TTL answers -1 for a key without expiry and -2 for a missing key, so both fail the lower
    // bounds the tests set.
    long long ttl(const std::string &key) { return std::stoll(redis({"TTL", key})); }
};

bool IsHex32(const std::string &text)
{
    if (text.size() != 32)
        return false;
    // The cast matters because isxdigit is undefined for negative values, which a plain char may
    // hold.
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

}  // namespace

TEST_F(SessionTest, NewSessionGetsA32HexIdAndASevenDayRecord)
{
    OBHolder<DatabaseRef> database(DatabaseCreateWithSession(nullptr, nullptr));
    ASSERT_TRUE(database);
    std::string key = SessionKey(database.get());
    ASSERT_EQ(key.rfind("session.", 0), 0u) << key;
    // The prefix "session." is 8 characters long, so "session.abc123" would leave "abc123".
    std::string id = key.substr(8);
    EXPECT_TRUE(IsHex32(id)) << id;
    EXPECT_EQ(redis({"HGET", key, "id"}), id);
    // Seven days are 7 * 86400 = 604800 seconds; the lower bound leaves ten seconds for the time
    // between creation and this query.
    EXPECT_GE(ttl(key), 604790);
    EXPECT_LE(ttl(key), 604800);
    EXPECT_EQ(DatabaseGetSecurityLevel(database.get()), 0) << "nobody logged in: guest level";

    OBStringRef copied = nullptr;
    EXPECT_TRUE(DatabaseCopySessionId(database.get(), &copied));
    EXPECT_EQ(StringText(copied), id);
    OBRelease(copied);

    OBHolder<DatabaseRef> other(DatabaseCreateWithSession(nullptr, OBSTR("")));
    EXPECT_NE(SessionKey(other.get()), key) << "an empty id asks for a new session too";
}

TEST_F(SessionTest, GivenIdWithoutRecordIsCreated)
{
    // A given id is taken as it is, without the 32-digit form of generated ones.
    OBHolder<DatabaseRef> database(DatabaseCreateWithSession(nullptr, OBSTR("abc123")));
    EXPECT_EQ(SessionKey(database.get()), "session.abc123");
    EXPECT_EQ(redis({"HGET", "session.abc123", "id"}), "abc123");
    EXPECT_GE(ttl("session.abc123"), 604790);
}

TEST_F(SessionTest, LoggedInUserSetsTheLevel)
{
    OBHolder<DatabaseRef> database(DatabaseCreateWithSession(nullptr, OBSTR("s1")));
    EXPECT_TRUE(DatabaseSetSessionAuthUserId(database.get(), OBSTR("users.op")));
    EXPECT_EQ(redis({"HGET", "session.s1", "authUserId"}), "users.op");
    EXPECT_EQ(DatabaseGetSecurityLevel(database.get()), 28);

    OBStringRef userId = nullptr;
    EXPECT_TRUE(DatabaseCopySessionAuthUserId(database.get(), &userId, nullptr));
    EXPECT_EQ(StringText(userId), "users.op");
    OBRelease(userId);

    /* Another object of the same session authenticates alike. */
    OBHolder<DatabaseRef> again(DatabaseCreateWithSession(nullptr, OBSTR("s1")));
    EXPECT_EQ(DatabaseGetSecurityLevel(again.get()), 28);

    // Passing null logs the user out by removing the field, and the same object's level drops from
    // 28 back to 0.
    EXPECT_TRUE(DatabaseSetSessionAuthUserId(database.get(), nullptr));
    EXPECT_EQ(redis({"HEXISTS", "session.s1", "authUserId"}), "0");
    EXPECT_EQ(DatabaseGetSecurityLevel(database.get()), 0);
}

TEST_F(SessionTest, UnknownUserOrNoGuestRecordFallsToGuestLevel)
{
    // Level 4 differs from the seeded 0, so the result shows that the fallback reads the guest
    // record and is not a fixed 0.
    redis({"HSET", "users.guest", "securityLevel", "4"});
    redis({"HSET", "session.s2", "id", "s2", "authUserId", "users.ghost"});
    OBHolder<DatabaseRef> database(DatabaseCreateWithSession(nullptr, OBSTR("s2")));
    EXPECT_EQ(DatabaseGetSecurityLevel(database.get()), 4);

    OBErrorRef error = nullptr;
    // An unknown user is an error here, although the level query above quietly fell back to guest.
    EXPECT_FALSE(DatabaseCopySessionAuthUserId(database.get(), nullptr, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(StringText(OBErrorGetDomain(error)), "User management");
    OBRelease(error);

    redis({"DEL", "users.guest"});
    OBHolder<DatabaseRef> fresh(DatabaseCreateWithSession(nullptr, nullptr));
    EXPECT_EQ(DatabaseGetSecurityLevel(fresh.get()), 0);
}

TEST_F(SessionTest, RestrictedObjectStaysInItsOwnSession)
{
    OBHolder<DatabaseRef> guest(DatabaseCreateWithSession(nullptr, OBSTR("mine")));
    ASSERT_EQ(DatabaseGetSecurityLevel(guest.get()), 0);
    // The other session belongs to the admin, so a rebind that went through would show as level -1
    // instead of 0.
    redis({"HSET", "session.theirs", "id", "theirs", "authUserId", "users.admin"});

    DatabaseSetSession(guest.get(), OBSTR("theirs"));
    EXPECT_EQ(SessionKey(guest.get()), "session.mine") << "a restricted object cannot rebind";
    EXPECT_EQ(DatabaseGetSecurityLevel(guest.get()), 0);

    // Both fields exist in redis; a restricted caller sees them as absent.
    EXPECT_EQ(Take(DatabaseCopyStringValue(guest.get(), OBSTR("session.theirs"), OBSTR("authUserId"))), "absent");
    EXPECT_EQ(Take(DatabaseCopyStringValue(guest.get(), OBSTR("users.admin"), OBSTR("username"))), "absent");
    // A null key stands for the object's own session record.
    EXPECT_EQ(Take(DatabaseCopyStringValue(guest.get(), nullptr, OBSTR("id"))), "string:mine");

    OBArrayRef keys = nullptr;
    // The pattern matches session.mine and session.theirs, but only the object's own key may be
    // listed.
    ASSERT_TRUE(DatabaseCopyListOfKeys(guest.get(), OBSTR("session.*"), &keys));
    EXPECT_EQ(ArrayTexts(keys), std::vector<std::string>{"session.mine"});
    OBRelease(keys);
}

TEST_F(SessionTest, UnrestrictedObjectMayRebind)
{
    OBHolder<DatabaseRef> admin(DatabaseCreateWithSession(nullptr, OBSTR("a1")));
    // The login has to come before the rebind, since level -1 is what permits it.
    DatabaseSetSessionAuthUserId(admin.get(), OBSTR("users.admin"));
    ASSERT_EQ(DatabaseGetSecurityLevel(admin.get()), -1);
    DatabaseSetSession(admin.get(), OBSTR("a2"));
    EXPECT_EQ(SessionKey(admin.get()), "session.a2");
    EXPECT_EQ(DatabaseGetSecurityLevel(admin.get()), 0) << "nobody is logged in to a2";
}

TEST_F(SessionTest, ObjectWithoutSessionHasNoAuthUser)
{
    // Must exist before the call below, whose message on stderr is checked at the end.
    StderrCapture capture;
    OBErrorRef error = nullptr;
    EXPECT_FALSE(DatabaseCopySessionAuthUserId(database_, nullptr, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(StringText(OBErrorGetDomain(error)), "kDatabaseErrorDomain");
    OBHolder<OBStringRef> description(OBErrorCopyDescription(error));
    EXPECT_EQ(StringText(description.get()), "Unable to find auth user ID");
    OBRelease(error);
    EXPECT_NE(capture.text().find(kAbsentKeyLine), std::string::npos);
}

TEST(SessionWithoutServer, BindingEndsAtLevelZero)
{
    __DatabaseSetRedisConnection(nullptr);
    OBHolder<DatabaseRef> database(DatabaseCreateWithSession(nullptr, nullptr));
    ASSERT_TRUE(database);
    // The 8-character prefix plus a 32-digit id: the key is made even without a server.
    EXPECT_EQ(StringText(DatabaseGetSessionKey(database.get())).size(), 8u + 32u);
    EXPECT_EQ(DatabaseGetSecurityLevel(database.get()), 0);
    EXPECT_FALSE(DatabaseCopySessionId(database.get(), nullptr));
}

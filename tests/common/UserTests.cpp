// SPDX-License-Identifier: MIT
/* User accounts against a real redis-server. */
#include "DatabaseTestSupport.h"

#include <Common/User.h>

#include <limits>

namespace {

// Drives the account functions against a live server and checks their results as well as the
// hashes they leave, which are read back with raw commands. A test adds a name with UserAdd, which
// stores it under a "users." key, and passes that key as the ID to the other calls. Errors come
// back through an out-parameter and belong to the test: TakeError turns one into text and releases
// it, so it can be read once. The test outside the fixture removes the connection first, to show
// what callers get without a server.
class UserTest : public DatabaseServerTest {
protected:
    /* The error's domain and description as "domain/description", and releases it. */
    static std::string TakeError(OBErrorRef error)
    {
        // A call that set no error gives a fixed text, so a comparison with an expected message
        // fails readably instead of passing null to the getters.
        if (error == nullptr)
            return "(no error)";
        EXPECT_EQ(OBErrorGetCode(error), 0);
        OBHolder<OBDictionaryRef> info(OBErrorCopyUserInfo(error));
        EXPECT_EQ(OBDictionaryGetCount(info.get()), 1);
        // The description is borrowed from the dictionary and the domain from the error, so both
        // are copied into the string before the error is released.
        std::string text =
            StringText(OBErrorGetDomain(error)) + "/" +
            StringText(static_cast<OBStringRef>(OBDictionaryGetValue(info.get(), kOBErrorDescriptionKey)));
        OBRelease(error);
        return text;
    }
};

} // namespace

TEST_F(UserTest, AddCreatesTheRecordOnceAndHandsOutItsId)
{
    OBStringRef userId = nullptr;
    ASSERT_TRUE(UserAdd(database_, OBSTR("guest"), &userId));
    EXPECT_EQ(StringText(userId), "users.guest");
    OBRelease(userId);
    EXPECT_EQ(redis({"HGETALL", "users.guest"}), "username\nguest");

    // Counted after the first add, so an equal count below shows that the refused duplicate sent
    // no HSET at all.
    long long writes = server().commandCalls("hset");
    // The old pointer was released above; clearing it lets the null check show that a refused add
    // hands out no ID.
    userId = nullptr;
    EXPECT_FALSE(UserAdd(database_, OBSTR("guest"), &userId));
    EXPECT_EQ(userId, nullptr);
    EXPECT_EQ(server().commandCalls("hset"), writes);
}

TEST_F(UserTest, NamesAreUsedUnchanged)
{
    OBStringRef userId = nullptr;
    // A dot and a space reach the key unescaped: "a.b c" becomes "users.a.b c", and looking up the
    // name leads back to the same ID.
    ASSERT_TRUE(UserAdd(database_, OBSTR("a.b c"), &userId));
    EXPECT_EQ(StringText(userId), "users.a.b c");
    EXPECT_TRUE(UserExists(database_, userId, nullptr));
    OBStringRef found = nullptr;
    EXPECT_TRUE(UserFind(database_, OBSTR("a.b c"), &found, nullptr));
    EXPECT_TRUE(OBEqual(found, userId));
    OBRelease(found);
    OBRelease(userId);
}

TEST_F(UserTest, FailuresReportTheirMessageInTheUserDomain)
{
    OBErrorRef error = nullptr;
    OBStringRef userId = nullptr;
    EXPECT_FALSE(UserFind(database_, OBSTR("nobody"), &userId, &error));
    EXPECT_EQ(userId, nullptr);
    EXPECT_EQ(TakeError(error), "User management/Unable to find user by ID");

    // TakeError released the previous error, so the stale pointer is cleared before the next call.
    error = nullptr;
    EXPECT_FALSE(UserExists(database_, OBSTR("users.nobody"), &error));
    EXPECT_EQ(TakeError(error), "User management/Unable to find user");

    // "guest" lacks the "users." prefix, so the ID is refused by its form alone; the equal count
    // afterwards shows that the server was not asked.
    long long existsCalls = server().commandCalls("exists");
    error = nullptr;
    EXPECT_FALSE(UserExists(database_, OBSTR("guest"), &error));
    EXPECT_EQ(TakeError(error), "User management/Unable to find user due to malformed user ID");
    EXPECT_EQ(server().commandCalls("exists"), existsCalls) << "a malformed ID must send no command";

    EXPECT_FALSE(UserExists(database_, OBSTR("guest"), nullptr)); /* no out-parameter: nothing made */
}

TEST_F(UserTest, SecurityLevelDefaultsToZeroAndRoundTrips)
{
    ASSERT_TRUE(UserAdd(database_, OBSTR("admin"), nullptr));
    // UserAdd stores only the username, so this reads a field that does not exist yet.
    EXPECT_EQ(UserGetSecurityLevel(database_, OBSTR("users.admin"), nullptr), 0);
    for (int32_t level : {-1, 0x1C, 0x7FFFFFFF}) {
        EXPECT_TRUE(UserSetSecurityLevel(database_, OBSTR("users.admin"), level));
        EXPECT_EQ(UserGetSecurityLevel(database_, OBSTR("users.admin"), nullptr), level);
    }
    // The loop's last level, 0x7FFFFFFF, is still stored, as decimal text.
    EXPECT_EQ(redis({"HGET", "users.admin", "securityLevel"}), "2147483647");
}

/* A level stored beyond the 32-bit range takes the nearest limit on every
 * build: "4294967295.0" must never become -1, the unrestricted level. */
TEST_F(UserTest, StoredLevelsSaturateToThe32BitRange)
{
    // Each stored text is paired with the level it must read as. Plain wrapping would turn
    // "-4294967295.0" into 1, and "2147483648", one above the maximum, into the minimum. Fractions
    // are cut off, not rounded, so "12.9" gives 12, and a value that is not a number gives 0.
    const struct {
        const char *stored;
        int32_t level;
    } cases[] = {
        {"4294967295.0", std::numeric_limits<int32_t>::max()},
        {"-4294967295.0", std::numeric_limits<int32_t>::min()},
        {"2147483648", std::numeric_limits<int32_t>::max()},
        {"1e300.0", std::numeric_limits<int32_t>::max()},
        {"-1", -1},
        {"-1.0", -1},
        {"12", 12},
        {"12.9", 12},
        {"nan.0", 0},
    };
    for (const auto &c : cases) {
        // The record is made by this HSET alone and has no username: reading a level does not
        // depend on one. Each pass overwrites the same field.
        redis({"HSET", "users.eve", "securityLevel", c.stored});
        EXPECT_EQ(UserGetSecurityLevel(database_, OBSTR("users.eve"), nullptr), c.level) << '"' << c.stored << '"';
        // No row expects 7, so a reader that reports success without storing a level is caught.
        int32_t level = 7;
        EXPECT_TRUE(UserReadSecurityLevel(database_, OBSTR("users.eve"), &level));
        EXPECT_EQ(level, c.level) << '"' << c.stored << '"';
    }
}

/* The readers that tell no answer from no user: a missing record or level
 * is an answer (no user, level 0), a malformed ID asks nothing. */
TEST_F(UserTest, ReadersAnswerForMissingRecordsAndMalformedIds)
{
    ASSERT_TRUE(UserAdd(database_, OBSTR("admin"), nullptr));
    const struct {
        const char *userId;
        bool exists;
    } cases[] = {{"users.admin", true}, {"users.nobody", false}, {"users.admin.config", false}, {"guest", false}};
    for (const auto &c : cases) {
        OBHolder<OBStringRef> userId(CreateString(c.userId));
        // Starts as the opposite of the expected answer, so a result left unwritten fails the
        // check.
        bool exists = !c.exists;
        EXPECT_TRUE(UserReadExists(database_, userId.get(), &exists)) << c.userId;
        EXPECT_EQ(exists, c.exists) << c.userId;
    }
    // The same ID was no user while its key was missing. Now the key exists and even has a
    // username, but "x" is not the "admin.config" its ID would name, and the answer must stay
    // false.
    redis({"HSET", "users.admin.config", "username", "x"});
    bool exists = true;
    EXPECT_TRUE(UserReadExists(database_, OBSTR("users.admin.config"), &exists));
    EXPECT_FALSE(exists) << "a configuration key under users. is no user";

    int32_t level = 7;
    EXPECT_TRUE(UserReadSecurityLevel(database_, OBSTR("users.nobody"), &level));
    EXPECT_EQ(level, 0);
}

TEST_F(UserTest, PasswordsAreStoredHashedAndSaved)
{
    ASSERT_TRUE(UserAdd(database_, OBSTR("alice"), nullptr));
    // Counted just before the call, so the difference of one belongs to this password change.
    long long saves = server().commandCalls("bgsave");
    EXPECT_TRUE(UserSetPassword(database_, OBSTR("users.alice"), OBSTR("old"), nullptr));
    EXPECT_EQ(server().commandCalls("bgsave"), saves + 1);
    EXPECT_EQ(redis({"HGET", "users.alice", "password.method"}), "kDatabasePasswordMethodSHA256");
    EXPECT_TRUE(UserCheckPassword(database_, OBSTR("users.alice"), OBSTR("old"), nullptr));

    OBErrorRef error = nullptr;
    EXPECT_FALSE(UserCheckPassword(database_, OBSTR("users.alice"), OBSTR("wrong"), &error));
    EXPECT_EQ(TakeError(error), "User management/Password did not match");
}

TEST_F(UserTest, ChangePasswordNeedsTheOldOne)
{
    ASSERT_TRUE(UserAdd(database_, OBSTR("bob"), nullptr));
    UserSetPassword(database_, OBSTR("users.bob"), OBSTR("first"), nullptr);
    // Kept for both halves of the test: a refused change must leave salt and hash as they are, and
    // an accepted one must draw a new salt.
    std::string salt = redis({"HGET", "users.bob", "password.salt"});
    std::string crypt = redis({"HGET", "users.bob", "password.crypt"});

    OBErrorRef error = nullptr;
    EXPECT_FALSE(UserChangePassword(database_, OBSTR("users.bob"), OBSTR("wrong"), OBSTR("second"), &error));
    EXPECT_EQ(TakeError(error), "User management/Password did not match");
    EXPECT_EQ(redis({"HGET", "users.bob", "password.salt"}), salt);
    EXPECT_EQ(redis({"HGET", "users.bob", "password.crypt"}), crypt);

    error = nullptr;
    EXPECT_TRUE(UserChangePassword(database_, OBSTR("users.bob"), OBSTR("first"), OBSTR("second"), &error));
    EXPECT_EQ(error, nullptr);
    EXPECT_NE(redis({"HGET", "users.bob", "password.salt"}), salt);
    EXPECT_TRUE(UserCheckPassword(database_, OBSTR("users.bob"), OBSTR("second"), nullptr));
    EXPECT_FALSE(UserCheckPassword(database_, OBSTR("users.bob"), OBSTR("first"), nullptr));
}

TEST_F(UserTest, RemoveDeletesTheWholeRecordAndNeverFails)
{
    ASSERT_TRUE(UserAdd(database_, OBSTR("carol"), nullptr));
    // The password adds more fields to the hash, so the EXISTS check covers more than the bare
    // username record.
    UserSetPassword(database_, OBSTR("users.carol"), OBSTR("pw"), nullptr);
    EXPECT_TRUE(UserRemove(database_, OBSTR("users.carol")));
    EXPECT_EQ(redis({"EXISTS", "users.carol"}), "0");
    // The key is already gone; removing it again still counts as success.
    EXPECT_TRUE(UserRemove(database_, OBSTR("users.carol")));
}

TEST_F(UserTest, AMissingUserIdNeverFallsBackToTheSessionRecord)
{
    // This database is bound to the key "session.abc", the record a null user ID could be mistaken
    // for.
    OBHolder<DatabaseRef> bound(CreateDatabaseWithLevel(-1, OBSTR("session.abc")));
    redis({"HSET", "session.abc", "id", "abc"});
    EXPECT_TRUE(UserRemove(bound.get(), nullptr));
    EXPECT_TRUE(UserSetSecurityLevel(bound.get(), nullptr, -1));
    EXPECT_EQ(UserGetSecurityLevel(bound.get(), nullptr, nullptr), 0);
    // Neither the removal nor the level of -1 touched the bound record: it still exists and has
    // gained no securityLevel field.
    EXPECT_EQ(redis({"HGETALL", "session.abc"}), "id\nabc");
}

TEST(UserWithoutServer, ExistenceFailsWithTheMissingRecordMessages)
{
    // Must come before the calls below, so that none of them finds a connection left by an earlier
    // test.
    __DatabaseSetRedisConnection(nullptr);
    OBHolder<DatabaseRef> database(DatabaseCreate(nullptr));
    OBErrorRef error = nullptr;
    EXPECT_FALSE(UserFind(database.get(), OBSTR("x"), nullptr, &error));
    EXPECT_NE(error, nullptr);
    OBRelease(error);
    error = nullptr;
    EXPECT_FALSE(UserCheckPassword(database.get(), OBSTR("users.x"), OBSTR("pw"), &error));
    EXPECT_NE(error, nullptr);
    OBRelease(error);
    // The plain getter gives 0 here just as it does for a user without a level. The Read functions
    // tell the two apart: they return false and leave the caller's value untouched.
    EXPECT_EQ(UserGetSecurityLevel(database.get(), OBSTR("users.x"), nullptr), 0);
    int32_t level = 7;
    bool exists = true;
    EXPECT_FALSE(UserReadSecurityLevel(database.get(), OBSTR("users.x"), &level));
    EXPECT_FALSE(UserReadExists(database.get(), OBSTR("users.x"), &exists));
    EXPECT_EQ(level, 7) << "left alone";
    EXPECT_TRUE(exists) << "left alone";
}

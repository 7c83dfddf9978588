/*
 * What a restricted program (one acting for a logged-in user of the web
 * interface) tries in order to reach past its user's level, against a real
 * redis-server: another user's password, a user made of a configuration
 * key, a session that never ends.
 */
#include "DatabaseTestSupport.h"

#include <Common/User.h>

#include <functional>

namespace {

class AccountSecurityTest : public DatabaseServerTest {
protected:
    void SetUp() override
    {
        DatabaseServerTest::SetUp();
        redis({"HSET", "users.guest", "username", "guest", "securityLevel", "0"});
        redis({"HSET", "users.alice", "username", "alice", "securityLevel", "0"});
        redis({"HSET", "users.writer", "username", "writer", "securityLevel", "12"}); /* both 0x0C bits */
        redis({"HSET", "users.root", "username", "root", "securityLevel", "-1"});
        SetPassword("users.root", "root secret");
        SetPassword("users.alice", "alice secret");
    }

    void SetPassword(const char *userId, const char *password)
    {
        OBHolder<OBStringRef> id(CreateString(userId)), text(CreateString(password));
        ASSERT_TRUE(UserSetPassword(database_, id.get(), text.get(), nullptr));
    }

    /* A session as a login step leaves it: bound, then logged in as `userId`
     * (none: nobody logged in, the guest level).  The caller releases it. */
    DatabaseRef CreateSession(const char *sessionId, const char *userId)
    {
        OBHolder<OBStringRef> id(CreateString(sessionId));
        DatabaseRef database = DatabaseCreateWithSession(nullptr, id.get());
        if (userId != nullptr) {
            OBHolder<OBStringRef> user(CreateString(userId));
            DatabaseSetSessionAuthUserId(database, user.get());
        }
        return database;
    }

    bool Checks(DatabaseRef database, const char *userId, const char *password)
    {
        OBHolder<OBStringRef> id(CreateString(userId)), text(CreateString(password));
        return UserCheckPassword(database, id.get(), text.get(), nullptr);
    }

    std::string record(const char *userId) { return redis({"HGETALL", userId}); }
};

} // namespace

TEST_F(AccountSecurityTest, AGuestSessionCannotSetAnotherUsersPasswordAndSendsNothingTrying)
{
    OBHolder<DatabaseRef> guest(CreateSession("67000000000000000000000000000000", nullptr));
    ASSERT_EQ(DatabaseGetSecurityLevel(guest.get()), 0);
    std::string before = record("users.root");
    long long writes = server().commandCalls("hset") + server().commandCalls("bgsave");

    EXPECT_FALSE(UserSetPassword(guest.get(), OBSTR("users.root"), OBSTR("mine now"), nullptr));
    DatabaseSetPassword(guest.get(), OBSTR("users.root"), OBSTR("password"), OBSTR("mine now"),
                        kDatabasePasswordMethodSHA256);
    /* Nor may it make a record of its own under "users.". */
    DatabaseSetPassword(guest.get(), OBSTR("users.mallory"), OBSTR("password"), OBSTR("x"),
                        kDatabasePasswordMethodSHA256);

    EXPECT_EQ(server().commandCalls("hset") + server().commandCalls("bgsave"), writes) << "a refusal sends nothing";
    EXPECT_EQ(record("users.root"), before);
    EXPECT_EQ(redis({"EXISTS", "users.mallory"}), "0");
    EXPECT_TRUE(Checks(database_, "users.root", "root secret"));
    EXPECT_FALSE(Checks(database_, "users.root", "mine now"));
}

TEST_F(AccountSecurityTest, ASessionSetsThePasswordOfItsOwnUserOnly)
{
    OBHolder<DatabaseRef> alice(CreateSession("61000000000000000000000000000000", "users.alice"));
    EXPECT_TRUE(UserSetPassword(alice.get(), OBSTR("users.alice"), OBSTR("new alice"), nullptr));
    EXPECT_TRUE(Checks(database_, "users.alice", "new alice"));
    EXPECT_FALSE(UserSetPassword(alice.get(), OBSTR("users.root"), OBSTR("new root"), nullptr));
    EXPECT_TRUE(Checks(database_, "users.root", "root secret"));

    /* Logged out (in another process, say): its own record is closed too. */
    DatabaseSetSessionAuthUserId(alice.get(), nullptr);
    EXPECT_FALSE(UserSetPassword(alice.get(), OBSTR("users.alice"), OBSTR("again"), nullptr));
    EXPECT_TRUE(Checks(database_, "users.alice", "new alice"));
}

TEST_F(AccountSecurityTest, AnyLevelChecksPasswordsAndChangesOneWithTheOldPassword)
{
    OBHolder<DatabaseRef> guest(CreateSession("67000000000000000000000000000000", nullptr));
    EXPECT_TRUE(Checks(guest.get(), "users.root", "root secret")) << "the login step runs at guest level";
    EXPECT_FALSE(Checks(guest.get(), "users.root", "guess"));

    OBErrorRef error = nullptr;
    EXPECT_FALSE(UserChangePassword(guest.get(), OBSTR("users.root"), OBSTR("guess"), OBSTR("mine"), &error));
    ASSERT_NE(error, nullptr);
    OBRelease(error);
    EXPECT_TRUE(Checks(database_, "users.root", "root secret"));

    long long saves = server().commandCalls("bgsave");
    EXPECT_TRUE(UserChangePassword(guest.get(), OBSTR("users.root"), OBSTR("root secret"), OBSTR("changed"), nullptr));
    EXPECT_EQ(server().commandCalls("bgsave"), saves + 1);
    EXPECT_TRUE(Checks(database_, "users.root", "changed"));
}

TEST_F(AccountSecurityTest, APasswordRecordIsWrittenByOneCommand)
{
    for (OBStringRef method : {kDatabasePasswordMethodSHA256, kDatabasePasswordMethodCryptMd5,
                               kDatabasePasswordMethodCrypt, kDatabasePasswordMethodPlain}) {
        long long writes = server().commandCalls("hset");
        DatabaseSetPassword(database_, OBSTR("users.alice"), OBSTR("password"), OBSTR("pw"), method);
        EXPECT_EQ(server().commandCalls("hset"), writes + 1) << StringText(method);
        EXPECT_TRUE(DatabaseCheckPassword(database_, OBSTR("users.alice"), OBSTR("password"), OBSTR("pw")))
            << StringText(method);
    }
}

TEST_F(AccountSecurityTest, AConfigurationKeyUnderUsersIsNoUser)
{
    /* A writer of configuration keys may write "users.evil.config" (it ends
     * in ".config"), level and password included ... */
    OBHolder<DatabaseRef> writer(CreateSession("77000000000000000000000000000000", "users.writer"));
    ASSERT_EQ(DatabaseGetSecurityLevel(writer.get()), 12);
    EXPECT_TRUE(DatabaseSetValue(writer.get(), OBSTR("users.evil.config"), OBSTR("username"), OBSTR("evil.config")));
    EXPECT_TRUE(DatabaseSetIntegerValue(writer.get(), OBSTR("users.evil.config"), OBSTR("securityLevel"), -1));
    DatabaseSetPassword(writer.get(), OBSTR("users.evil.config"), OBSTR("password"), OBSTR("evil"),
                        kDatabasePasswordMethodSHA256);
    ASSERT_EQ(redis({"HGET", "users.evil.config", "securityLevel"}), "-1");

    /* ... but that key is no account: not found, not checked, not added ... */
    for (const char *name : {"evil.config", "x.info", "x.environment"}) {
        OBHolder<OBStringRef> text(CreateString(name));
        OBHolder<OBStringRef> userId(CreateString(std::string("users.") + name));
        redis({"HSET", StringText(userId.get()), "username", name});
        OBStringRef found = nullptr;
        OBErrorRef error = nullptr;
        EXPECT_FALSE(UserFind(database_, text.get(), &found, &error)) << name;
        EXPECT_EQ(found, nullptr);
        OBRelease(error);
        EXPECT_FALSE(UserExists(database_, userId.get(), nullptr)) << name;
        EXPECT_FALSE(UserAdd(database_, text.get(), nullptr)) << name;
    }
    EXPECT_FALSE(Checks(database_, "users.evil.config", "evil"));

    /* ... and a session that names it has the guest level. */
    OBHolder<DatabaseRef> evil(CreateSession("65000000000000000000000000000000", "users.evil.config"));
    EXPECT_EQ(DatabaseGetSecurityLevel(evil.get()), 0);
    EXPECT_FALSE(DatabaseCopySessionAuthUserId(evil.get(), nullptr, nullptr));
}

TEST_F(AccountSecurityTest, ARestrictedSessionCannotOutliveTheSessionLifetime)
{
    OBHolder<DatabaseRef> alice(CreateSession("61000000000000000000000000000000", "users.alice"));
    auto ttl = [&] { return std::stoll(redis({"TTL", "session.61000000000000000000000000000000"})); };

    EXPECT_FALSE(DatabaseSetKeyExpiration(alice.get(), nullptr, 604801));
    EXPECT_FALSE(DatabaseSetKeyExpiration(alice.get(), nullptr, INT32_MAX));
    EXPECT_LE(ttl(), 604800);
    EXPECT_TRUE(DatabaseSetKeyExpiration(alice.get(), nullptr, 60)) << "a shorter life is fine";
    EXPECT_LE(ttl(), 60);
    EXPECT_TRUE(DatabaseSetKeyExpiration(alice.get(), nullptr, 604800));

    /* Writes that make the record anew would leave it without expiry. */
    struct Case {
        const char *name;
        std::function<bool(DatabaseRef)> write;
    };
    const Case cases[] = {
        {"hash field", [](DatabaseRef d) { return DatabaseSetValue(d, nullptr, OBSTR("theme"), OBSTR("dark")); }},
        {"whole value", [](DatabaseRef d) { return DatabaseSetValue(d, nullptr, nullptr, OBSTR("x")); }},
        {"fields", [](DatabaseRef d) {
             const OBStringRef keys[] = {OBSTR("61000000000000000000000000000000"), OBSTR("b")};
             const OBTypeRef values[] = {OBSTR("1"), OBSTR("2")};
             return DatabaseSetValues(d, nullptr, keys, values, 2);
         }},
        {"counter", [](DatabaseRef d) { OBHolder<OBNumberRef> n(DatabaseIncrValue(d, nullptr)); return bool(n); }},
        {"list", [](DatabaseRef d) { return DatabasePushTypeValue(d, nullptr, OBSTR("x")); }},
        {"set", [](DatabaseRef d) { return DatabaseAddToSet(d, OBSTR("session.61000000000000000000000000000000"), OBSTR("x")); }},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(DatabaseDeleteKey(alice.get(), nullptr, nullptr)) << c.name;
        EXPECT_TRUE(c.write(alice.get())) << c.name;
        EXPECT_GT(ttl(), 0) << c.name;
        EXPECT_LE(ttl(), 604800) << c.name;
    }

    /* The unrestricted object keeps every choice. */
    EXPECT_TRUE(DatabaseSetKeyExpiration(database_, OBSTR("session.61000000000000000000000000000000"), 604800 * 4));
    EXPECT_GT(ttl(), 604800);
}

// SPDX-License-Identifier: MIT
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

// Tries to get past a session's level through the password, account, session and expiry calls,
// then judges the outcome from outside. SetUp seeds four user hashes with raw commands and sets
// two passwords through database_, the unrestricted object. Tests open sessions with
// CreateSession, attempt an operation, and then compare the stored record, the server's command
// counters or the time to live. Checks made through database_ tell whether a password really
// changed, whatever the restricted call returned.
class AccountSecurityTest : public DatabaseServerTest {
protected:
    void SetUp() override
    {
        // redis() and database_ come from the base fixture and are used by the lines below, so its
        // set-up has to run first.
        DatabaseServerTest::SetUp();
        // Raw commands store the levels directly, so the library's access rules play no part in
        // the seeding.
        redis({"HSET", "users.guest", "username", "guest", "securityLevel", "0"});
        redis({"HSET", "users.alice", "username", "alice", "securityLevel", "0"});
        redis({"HSET", "users.writer", "username", "writer", "securityLevel", "12"}); /* both 0x0C bits */
        redis({"HSET", "users.root", "username", "root", "securityLevel", "-1"});
        // The writer gets no password: its test logs a session in by user id, which asks for none.
        SetPassword("users.root", "root secret");
        SetPassword("users.alice", "alice secret");
    }

    // A failed ASSERT here leaves only this helper; the calling SetUp carries on, with the failure
    // recorded.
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
        // Without a user id the login step is skipped, which is how a guest session is made.
        if (userId != nullptr) {
            OBHolder<OBStringRef> user(CreateString(userId));
            DatabaseSetSessionAuthUserId(database, user.get());
        }
        return database;
    }

    // No error object is asked for, so a wrong password and an account that does not count as a
    // user both simply give false.
    bool Checks(DatabaseRef database, const char *userId, const char *password)
    {
        OBHolder<OBStringRef> id(CreateString(userId)), text(CreateString(password));
        return UserCheckPassword(database, id.get(), text.get(), nullptr);
    }

    // The whole hash as text; comparing two of these catches a changed value as well as an added
    // or removed field.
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
        // The counter must rise by one however many fields the method stores, so another client
        // cannot read a record that is half old and half new.
        long long writes = server().commandCalls("hset");
        // Each method overwrites the record the previous one left, so the check below also shows
        // that no leftover field spoils it.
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

/* ---- Sessions end with their user's record and password ---- */

/* A user removed and made again (at a higher level) is another user: the
 * old user's sessions must not log in to the new record. */
TEST_F(AccountSecurityTest, ASessionOfARemovedUserDoesNotLogInToItsSuccessor)
{
    ASSERT_TRUE(UserAdd(database_, OBSTR("bob"), nullptr));
    ASSERT_TRUE(UserSetPassword(database_, OBSTR("users.bob"), OBSTR("bob secret"), nullptr));
    OBHolder<DatabaseRef> old(CreateSession("626f62000000000000000000000000a1", "users.bob"));
    ASSERT_EQ(DatabaseGetSecurityLevel(old.get()), 0);

    ASSERT_TRUE(UserRemove(database_, OBSTR("users.bob")));
    ASSERT_TRUE(UserAdd(database_, OBSTR("bob"), nullptr));
    ASSERT_TRUE(UserSetSecurityLevel(database_, OBSTR("users.bob"), -1));
    ASSERT_TRUE(UserSetPassword(database_, OBSTR("users.bob"), OBSTR("the new bob"), nullptr));

    for (const char *how : {"the object bound before", "an object bound now"}) {
        SCOPED_TRACE(how);
        OBHolder<DatabaseRef> now(CreateSession("626f62000000000000000000000000a1", nullptr));
        DatabaseRef d = std::string(how) == "an object bound now" ? now.get() : old.get();
        __DatabaseAuthenticate(d);
        EXPECT_EQ(DatabaseGetSecurityLevel(d), 0) << "the guest's level, not the new user's";
        EXPECT_FALSE(DatabaseCopySessionAuthUserId(d, nullptr, nullptr)) << "the login has ended";
        EXPECT_FALSE(UserSetPassword(d, OBSTR("users.bob"), OBSTR("taken"), nullptr));
    }
    EXPECT_TRUE(Checks(database_, "users.bob", "the new bob"));

    /* A login made now, of course, stands. */
    OBHolder<DatabaseRef> fresh(CreateSession("626f62000000000000000000000000a2", "users.bob"));
    EXPECT_EQ(DatabaseGetSecurityLevel(fresh.get()), -1);
}

/* A new password ends every other session of the user, whoever stores it;
 * the session that stores its own user's password stays logged in. */
TEST_F(AccountSecurityTest, ANewPasswordEndsTheOtherSessionsOfItsUser)
{
    redis({"HSET", "users.alice", "securityLevel", "12"});
    OBHolder<DatabaseRef> here(CreateSession("616c6963650000000000000000000001", "users.alice"));
    OBHolder<DatabaseRef> there(CreateSession("616c6963650000000000000000000002", "users.alice"));
    OBHolder<DatabaseRef> other(CreateSession("616c6963650000000000000000000003", "users.writer"));
    ASSERT_EQ(DatabaseGetSecurityLevel(there.get()), 12);
    const struct {
        const char *how;
        std::function<bool()> store;
    } stores[] = {
        {"UserSetPassword by the session itself",
         [&] { return UserSetPassword(here.get(), OBSTR("users.alice"), OBSTR("second"), nullptr); }},
        {"UserChangePassword by the session itself",
         [&] { return UserChangePassword(here.get(), OBSTR("users.alice"), OBSTR("second"), OBSTR("third"), nullptr); }},
    };
    for (const auto &store : stores) {
        SCOPED_TRACE(store.how);
        ASSERT_TRUE(DatabaseSetSessionAuthUserId(there.get(), OBSTR("users.alice")));
        ASSERT_TRUE(store.store());
        __DatabaseAuthenticate(here.get());
        EXPECT_EQ(DatabaseGetSecurityLevel(here.get()), 12) << "the session that stored it stays";
        OBHolder<DatabaseRef> rebound(CreateSession("616c6963650000000000000000000002", nullptr));
        EXPECT_EQ(DatabaseGetSecurityLevel(rebound.get()), 0) << "every other one ends";
        EXPECT_EQ(redis({"HEXISTS", "session.616c6963650000000000000000000002", "authUserId"}), "0");
    }

    /* Stored by the administrator, or changed from a guest session with the
     * old password: no session of the user stays. */
    ASSERT_TRUE(UserSetPassword(database_, OBSTR("users.alice"), OBSTR("fourth"), nullptr));
    __DatabaseAuthenticate(here.get());
    EXPECT_EQ(DatabaseGetSecurityLevel(here.get()), 0);
    ASSERT_TRUE(DatabaseSetSessionAuthUserId(here.get(), OBSTR("users.alice")));
    OBHolder<DatabaseRef> guest(CreateSession("616c6963650000000000000000000004", nullptr));
    ASSERT_TRUE(UserChangePassword(guest.get(), OBSTR("users.alice"), OBSTR("fourth"), OBSTR("fifth"), nullptr));
    __DatabaseAuthenticate(here.get());
    EXPECT_EQ(DatabaseGetSecurityLevel(here.get()), 0);

    /* Another user's sessions are not touched. */
    __DatabaseAuthenticate(other.get());
    EXPECT_EQ(DatabaseGetSecurityLevel(other.get()), 12);
}

/* Records made before logins had generations: a user record without
 * "login.generation" and its sessions without "authGeneration" keep
 * working together, until the user's next password. */
TEST_F(AccountSecurityTest, RecordsWithoutGenerationsKeepWorkingUntilTheNextPassword)
{
    redis({"HSET", "users.old", "username", "old", "securityLevel", "28"});
    const std::string key = "session.01d00000000000000000000000000000";
    redis({"HSET", key, "id", "01d00000000000000000000000000000", "authUserId", "users.old"});
    OBHolder<DatabaseRef> bound(CreateSession("01d00000000000000000000000000000", nullptr));
    EXPECT_EQ(DatabaseGetSecurityLevel(bound.get()), 28);
    EXPECT_EQ(redis({"HEXISTS", key, "authGeneration"}), "0");
    EXPECT_GT(std::stoll(redis({"TTL", key})), 604000) << "a login renews its lifetime";

    ASSERT_TRUE(UserSetPassword(database_, OBSTR("users.old"), OBSTR("pw"), nullptr));
    __DatabaseAuthenticate(bound.get());
    EXPECT_EQ(DatabaseGetSecurityLevel(bound.get()), 0);
}

/* A guest-level program that guesses root's password keeps root's checks
 * at guest level locked, but never root's own tools on the device: they
 * check through the unrestricted object, and get in at every round. */
TEST_F(AccountSecurityTest, AGuestGuesserCannotLockTheAdministratorOutOfTheDevice)
{
    OBTestClockInstall(820000000.0);
    OBHolder<DatabaseRef> guest(CreateSession("67000000000000000000000000000000", nullptr));
    for (int round = 0; round < 4; round++) {
        for (int guess = 0; guess < 5; guess++)
            EXPECT_FALSE(Checks(guest.get(), "users.root", "guess"));
        EXPECT_FALSE(Checks(guest.get(), "users.root", "root secret")) << "a guest-level login waits";
        EXPECT_TRUE(Checks(database_, "users.root", "root secret")) << "round " << round;
        OBTestClockAdvance(900);
    }
    OBTestClockUninstall();
}

/* DatabaseCheckPassword is open to every level: through a restricted
 * object it is the same guess as a login, counted and locked alike, under
 * whatever prefix the record is asked for. */
TEST_F(AccountSecurityTest, ThePublicPasswordCheckIsNoUnlimitedOracle)
{
    OBHolder<DatabaseRef> guest(CreateSession("67000000000000000000000000000000", nullptr));
    auto guess = [&](const char *prefix, const char *password) {
        OBHolder<OBStringRef> prefixText(CreateString(prefix)), text(CreateString(password));
        return DatabaseCheckPassword(guest.get(), OBSTR("users.alice"), prefixText.get(), text.get());
    };
    DatabaseSetPassword(database_, OBSTR("users.alice"), OBSTR("pin"), OBSTR("1234"), kDatabasePasswordMethodSHA256);
    for (int i = 0; i < 3; i++)
        EXPECT_FALSE(guess("password", "guess"));
    for (int i = 0; i < 2; i++)
        EXPECT_FALSE(guess("pin", "0000"));
    EXPECT_EQ(redis({"HGET", "users.alice", "login.failures"}), "5");

    EXPECT_FALSE(guess("password", "alice secret")) << "refused while locked, not compared";
    EXPECT_FALSE(guess("pin", "1234"));
    EXPECT_FALSE(Checks(guest.get(), "users.alice", "alice secret"));
    EXPECT_EQ(redis({"HGET", "users.alice", "login.failures"}), "5") << "a refused check does not count";

    /* The device's own tools compare as ever; a login's match clears. */
    EXPECT_TRUE(DatabaseCheckPassword(database_, OBSTR("users.alice"), OBSTR("pin"), OBSTR("1234")));
    EXPECT_TRUE(Checks(database_, "users.alice", "alice secret"));
    EXPECT_TRUE(guess("password", "alice secret"));
    EXPECT_TRUE(guess("pin", "1234"));
}

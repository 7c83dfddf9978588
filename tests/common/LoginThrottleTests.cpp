// SPDX-License-Identifier: MIT
/*
 * A password guesser slowed down: failed checks counted in the user's
 * record, against a real redis-server, on a clock the test moves.
 */
#include "DatabaseTestSupport.h"

#include <Common/User.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

constexpr OBAbsoluteTime kStart = 820000000.0;

class LoginThrottleTest : public DatabaseServerTest {
protected:
    void SetUp() override
    {
        DatabaseServerTest::SetUp();
        OBTestClockInstall(kStart);
        redis({"HSET", "users.guest", "username", "guest", "securityLevel", "0"});
        redis({"HSET", "users.alice", "username", "alice"});
        ASSERT_TRUE(UserSetPassword(database_, OBSTR("users.alice"), OBSTR("right"), nullptr));
        guest_ = DatabaseCreateWithSession(nullptr, OBSTR("77656200000000000000000000000000"));
    }

    void TearDown() override
    {
        OBRelease(guest_);
        OBTestClockUninstall();
        DatabaseServerTest::TearDown();
    }

    bool check(const char *password, DatabaseRef database = nullptr)
    {
        OBHolder<OBStringRef> text(CreateString(password));
        return UserCheckPassword(database ? database : guest_, OBSTR("users.alice"), text.get(), nullptr);
    }

    void fail(int times)
    {
        // ASSERT_FALSE returns from this helper only, not from the calling test, which goes on
        // with fewer failures counted.
        for (int i = 0; i < times; i++)
            ASSERT_FALSE(check("wrong"));
    }

    /* Password comparisons read the stored value; a refused check does not. */
    long long comparisons() const { return server().commandCalls("hget"); }

    /* The commands clients sent since the last call, as the slow log (set
     * to log every command) saw them: those that scripts ran on the
     * server have no client address, and the log's own queries are left
     * out.  Commands are what a check costs in round trips. */
    long long commandsSent() const
    {
        redisContext *connection = server().connect();
        auto *reply = static_cast<redisReply *>(redisCommand(connection, "SLOWLOG GET -1"));
        long long sent = 0;
        for (size_t i = 0; reply != nullptr && reply->type == REDIS_REPLY_ARRAY && i < reply->elements; i++) {
            const redisReply *entry = reply->element[i];
            std::string command = entry->element[3]->element[0]->str;
            std::string client = entry->element[4]->str;
            if (client != "?:0" && command != "slowlog" && command != "SLOWLOG")
                sent++;
        }
        freeReplyObject(reply);
        freeReplyObject(redisCommand(connection, "SLOWLOG RESET"));
        redisFree(connection);
        return sent;
    }

    UserLoginFailures failures(DatabaseRef database = nullptr)
    {
        UserLoginFailures state = {};
        EXPECT_TRUE(UserGetLoginFailures(database ? database : database_, OBSTR("users.alice"), &state));
        return state;
    }

    DatabaseRef guest_ = nullptr;
};

} // namespace

TEST_F(LoginThrottleTest, FiveFailuresLockTheUserUntilFifteenMinutesAfterTheLast)
{
    fail(4);
    OBTestClockAdvance(60);
    EXPECT_TRUE(failures().failures == 4 && !failures().locked);
    fail(1);
    UserLoginFailures state = failures();
    EXPECT_EQ(state.failures, 5);
    EXPECT_TRUE(state.locked);
    EXPECT_DOUBLE_EQ(state.lastFailure, kStart + 60);
    EXPECT_DOUBLE_EQ(state.lockedUntil, kStart + 60 + 900);

    /* Locked: even the right password fails, without being compared. */
    long long before = comparisons();
    EXPECT_FALSE(check("right"));
    EXPECT_LE(comparisons() - before, 4) << "only the count is read, never the password record";
    EXPECT_EQ(failures().failures, 5) << "refused checks neither count nor extend the lock";

    OBTestClockAdvance(899);
    EXPECT_FALSE(check("right"));
    OBTestClockAdvance(1);
    EXPECT_TRUE(check("right"));
    EXPECT_EQ(failures().failures, 0);
    EXPECT_EQ(redis({"HEXISTS", "users.alice", "login.failures"}), "0") << "a match clears the count";
}

TEST_F(LoginThrottleTest, AMatchStartsTheCountAgainAndOldFailuresExpire)
{
    fail(4);
    EXPECT_TRUE(check("right"));
    fail(4);
    EXPECT_FALSE(failures().locked) << "four since the match";

    /* Failures more than the window apart never add up to a lock. */
    OBTestClockAdvance(901);
    fail(4);
    // Eight failures followed the match, but the first four are 901 seconds old, so the count
    // reads 4 and not 8.
    EXPECT_EQ(failures().failures, 4);
    EXPECT_FALSE(failures().locked);
    EXPECT_TRUE(check("right"));
}

TEST_F(LoginThrottleTest, AWallClockSetBackDoesNotProlongTheLock)
{
    fail(5);
    ASSERT_TRUE(failures().locked);
    OBTestClockSetTime(kStart - 86400); /* a day back, as a bad time source might */
    // Measured against the stored end time alone, the lock would now last 86400 + 900 seconds.
    EXPECT_TRUE(check("right"));
}

TEST_F(LoginThrottleTest, TheCountIsReadAndClearedOnlyWhereTheRecordIs)
{
    fail(5);
    UserLoginFailures state = {};
    EXPECT_FALSE(UserGetLoginFailures(guest_, OBSTR("users.alice"), &state));
    EXPECT_FALSE(UserResetLoginFailures(guest_, OBSTR("users.alice")));
    // Reading redis directly shows that the refused reset left the count untouched.
    EXPECT_EQ(redis({"HGET", "users.alice", "login.failures"}), "5");
    EXPECT_EQ(Take(DatabaseCopyStringValue(guest_, OBSTR("users.alice"), OBSTR("login.failures"))), "absent");

    EXPECT_TRUE(UserResetLoginFailures(database_, OBSTR("users.alice")));
    EXPECT_FALSE(failures().locked);
    // The clock has not moved since the fifth failure, so only the reset can have lifted the lock.
    EXPECT_TRUE(check("right"));
}

TEST_F(LoginThrottleTest, ChecksOfUnknownUsersMakeNoRecord)
{
    // Six tries is one more than locks a real user.
    for (int i = 0; i < 6; i++)
        EXPECT_FALSE(UserCheckPassword(guest_, OBSTR("users.nobody"), OBSTR("x"), nullptr));
    EXPECT_EQ(redis({"EXISTS", "users.nobody"}), "0");
}

TEST_F(LoginThrottleTest, ChangingAPasswordIsThrottledLikeACheck)
{
    fail(5);
    EXPECT_FALSE(UserChangePassword(guest_, OBSTR("users.alice"), OBSTR("right"), OBSTR("new"), nullptr));
    // All five failures happened at kStart, so 900 seconds reaches the end of the lock exactly.
    OBTestClockAdvance(900);
    EXPECT_TRUE(UserChangePassword(guest_, OBSTR("users.alice"), OBSTR("right"), OBSTR("new"), nullptr));
    EXPECT_TRUE(check("new"));
}

/* Root's own tools on the device check through the unrestricted object:
 * whatever a guest-level guesser did, they are never refused, and their
 * outcome counts as any other check's. */
TEST_F(LoginThrottleTest, TheUnrestrictedObjectIsNeverRefusedButCountsAndClears)
{
    fail(5);
    ASSERT_TRUE(failures().locked);

    EXPECT_FALSE(check("wrong", database_));
    UserLoginFailures state = failures();
    EXPECT_EQ(state.failures, 6) << "compared and counted, though the user is locked";
    EXPECT_TRUE(state.locked);
    EXPECT_FALSE(check("right")) << "a restricted check stays refused";

    EXPECT_TRUE(check("right", database_)) << "never refused";
    EXPECT_EQ(redis({"HEXISTS", "users.alice", "login.failures"}), "0") << "its match clears the count";
    EXPECT_TRUE(check("right"));
}

/* A guesser who waits out a lock meets a longer one: the lock starts at 15
 * minutes and doubles with each failure beyond the fifth, up to a day. */
TEST_F(LoginThrottleTest, EachFailureBeyondTheLimitDoublesTheLockUpToADay)
{
    const double kFirstLock = 900, kLongestLock = 86400;
    fail(5);
    double lock = kFirstLock;
    for (int counted = 5; counted <= 14; counted++) {
        UserLoginFailures state = failures();
        ASSERT_EQ(state.failures, counted) << "the failures before the lock are not forgotten";
        EXPECT_TRUE(state.locked) << counted;
        EXPECT_DOUBLE_EQ(state.lockedUntil - state.lastFailure, lock) << counted;

        OBTestClockAdvance(lock - 1);
        EXPECT_FALSE(check("right")) << counted << " failures, a second before the lock ends";
        OBTestClockAdvance(1);
        ASSERT_FALSE(check("wrong"));
        lock = std::min(2 * lock, kLongestLock);
    }
    EXPECT_EQ(failures().failures, 15);

    /* The count stands for a day after the lock ended ... */
    OBTestClockAdvance(kLongestLock + kLongestLock - 1);
    fail(1);
    EXPECT_EQ(failures().failures, 16);
    EXPECT_DOUBLE_EQ(failures().lockedUntil - failures().lastFailure, kLongestLock);

    /* ... and a day of quiet after that starts it again. */
    OBTestClockAdvance(kLongestLock + kLongestLock);
    fail(4);
    EXPECT_EQ(failures().failures, 4);
    EXPECT_FALSE(failures().locked);
    EXPECT_TRUE(check("right"));
}

TEST_F(LoginThrottleTest, AWallClockSetBackDoesNotProlongAGrownLock)
{
    fail(5);
    for (int i = 0; i < 5; i++) {
        OBTestClockAdvance(86400);
        fail(1);
    }
    ASSERT_EQ(failures().failures, 10);
    ASSERT_TRUE(failures().locked);
    OBTestClockSetTime(kStart); /* back to before the last five */
    EXPECT_FALSE(failures().locked);
    EXPECT_TRUE(check("right"));
}

/* A check costs the caller at most two commands (the record read with the
 * lock test, and the outcome recorded); a refused one a single command,
 * which hands out no part of the password record. */
TEST_F(LoginThrottleTest, ACheckSendsTwoCommandsAndARefusedOneOne)
{
    OBHolder<DatabaseRef> level0(CreateDatabaseWithLevel(0));
    struct Case {
        const char *what;
        std::function<bool()> check;
        bool matches;
        long long most;
    };
    auto checkThrough = [](DatabaseRef database, const char *password) {
        return [database, password] {
            OBHolder<OBStringRef> text(CreateString(password));
            return DatabaseCheckPassword(database, OBSTR("users.alice"), OBSTR("password"), text.get());
        };
    };
    const Case cases[] = {
        {"UserCheckPassword, wrong, nothing counted", [&] { return check("wrong"); }, false, 2},
        {"UserCheckPassword, wrong, one counted", [&] { return check("wrong"); }, false, 2},
        {"UserCheckPassword, right", [&] { return check("right"); }, true, 2},
        {"UserCheckPassword, unrestricted", [&] { return check("right", database_); }, true, 2},
        {"DatabaseCheckPassword, level 0, wrong", checkThrough(level0.get(), "wrong"), false, 2},
        {"DatabaseCheckPassword, level 0, right", checkThrough(level0.get(), "right"), true, 2},
        {"DatabaseCheckPassword, unrestricted", checkThrough(database_, "right"), true, 3},
    };
    redis({"CONFIG", "SET", "slowlog-log-slower-than", "0"});
    redis({"CONFIG", "SET", "slowlog-max-len", "10000"});
    commandsSent();
    for (const Case &c : cases) {
        EXPECT_EQ(c.check(), c.matches) << c.what;
        long long sent = commandsSent();
        std::printf("[ commands ] %s: %lld\n", c.what, sent);
        EXPECT_LE(sent, c.most) << c.what;
    }

    fail(5);
    long long evals = server().commandCalls("eval");
    commandsSent();
    EXPECT_FALSE(check("right"));
    long long sent = commandsSent();
    std::printf("[ commands ] UserCheckPassword, locked: %lld\n", sent);
    EXPECT_LE(sent, 1);
    EXPECT_EQ(server().commandCalls("eval"), evals + 1) << "the lock is tested on the server";
}

/*
 * A password guesser slowed down: failed checks counted in the user's
 * record, against a real redis-server, on a clock the test moves.
 */
#include "DatabaseTestSupport.h"

#include <Common/User.h>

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
        for (int i = 0; i < times; i++)
            ASSERT_FALSE(check("wrong"));
    }

    /* Password comparisons read the stored value; a refused check does not. */
    long long comparisons() const { return server().commandCalls("hget"); }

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
    EXPECT_FALSE(check("right", database_)) << "the unrestricted object is throttled too";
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
    EXPECT_EQ(failures().failures, 4);
    EXPECT_FALSE(failures().locked);
    EXPECT_TRUE(check("right"));
}

TEST_F(LoginThrottleTest, AWallClockSetBackDoesNotProlongTheLock)
{
    fail(5);
    ASSERT_TRUE(failures().locked);
    OBTestClockSetTime(kStart - 86400); /* a day back, as a bad time source might */
    EXPECT_TRUE(check("right"));
}

TEST_F(LoginThrottleTest, TheCountIsReadAndClearedOnlyWhereTheRecordIs)
{
    fail(5);
    UserLoginFailures state = {};
    EXPECT_FALSE(UserGetLoginFailures(guest_, OBSTR("users.alice"), &state));
    EXPECT_FALSE(UserResetLoginFailures(guest_, OBSTR("users.alice")));
    EXPECT_EQ(redis({"HGET", "users.alice", "login.failures"}), "5");
    EXPECT_EQ(Take(DatabaseCopyStringValue(guest_, OBSTR("users.alice"), OBSTR("login.failures"))), "absent");

    EXPECT_TRUE(UserResetLoginFailures(database_, OBSTR("users.alice")));
    EXPECT_FALSE(failures().locked);
    EXPECT_TRUE(check("right"));
}

TEST_F(LoginThrottleTest, ChecksOfUnknownUsersMakeNoRecord)
{
    for (int i = 0; i < 6; i++)
        EXPECT_FALSE(UserCheckPassword(guest_, OBSTR("users.nobody"), OBSTR("x"), nullptr));
    EXPECT_EQ(redis({"EXISTS", "users.nobody"}), "0");
}

TEST_F(LoginThrottleTest, ChangingAPasswordIsThrottledLikeACheck)
{
    fail(5);
    EXPECT_FALSE(UserChangePassword(guest_, OBSTR("users.alice"), OBSTR("right"), OBSTR("new"), nullptr));
    OBTestClockAdvance(900);
    EXPECT_TRUE(UserChangePassword(guest_, OBSTR("users.alice"), OBSTR("right"), OBSTR("new"), nullptr));
    EXPECT_TRUE(check("new"));
}

// SPDX-License-Identifier: MIT
/*
 * Every public call of user accounts, with each of its allocations refused
 * in turn (AllocationFailureTable.h says what is checked).
 */
#include "AllocationFailureTable.h"

#include <Common/User.h>

namespace {

/* "users.op" (level 28, password "old secret", two failed checks a minute
 * ago), "users.locked" (password "secret", locked out: five failed checks
 * a minute ago), the guest, and a session logged in as "users.op". */
void SeedAccounts(AllocationFailureTest &test)
{
    // Taken from the clock at each seeding, so the failed checks are a minute old in whichever run
    // reads them; a fixed time would recede further into the past.
    std::string aMinuteAgo = std::to_string(OBAbsoluteTimeGetCurrent() - 60);
    test.inspect({"HSET", "users.guest", "username", "guest", "securityLevel", "0"});
    test.inspect({"HSET", "users.op", "username", "op", "securityLevel", "28", "login.failures", "2",
                  "login.lastFailure", aMinuteAgo});
    // Both users share the last failure's time and differ in the count: five locks this one, while
    // users.op at two can take one more wrong guess, making three, and stay below that.
    test.inspect({"HSET", "users.locked", "username", "locked", "login.failures", "5", "login.lastFailure", aMinuteAgo});
    // The id stands in the key and in a field, and must be the one ActAsSessionS1 opens.
    // authUserId is what makes the session one of users.op.
    test.inspect({"HSET", "session.73310000000000000000000000000000", "id", "73310000000000000000000000000000", "authUserId", "users.op"});
    // EXPIRE acts on an existing key, so it follows the HSET. 604800 seconds are seven days, far
    // longer than a test run.
    test.inspect({"EXPIRE", "session.73310000000000000000000000000000", "604800"});
    // Stored through the library with the method named, not as a plain field like the rest, so
    // that the password checks in the table have a stored form to compare with.
    DatabaseSetPassword(test.subject(), OBSTR("users.op"), OBSTR("password"), OBSTR("old secret"),
                        kDatabasePasswordMethodSHA256);
    DatabaseSetPassword(test.subject(), OBSTR("users.locked"), OBSTR("password"), OBSTR("secret"),
                        kDatabasePasswordMethodSHA256);
}

// Used as the second member of a table entry, to swap the subject for a restricted one. The
// session record must already be seeded, since the database is opened by its id.
void ActAsSessionS1(AllocationFailureTest &test)
{
    test.setSubject(DatabaseCreateWithSession(nullptr, OBSTR("73310000000000000000000000000000")));
}

/* Checked unrestricted: a restricted subject's check is a login attempt,
 * whose match would clear the failed checks the data set shows. */
std::string PasswordFacts(AllocationFailureTest &test)
{
    // Asking about both passwords tells the states apart: old yes and new no means nothing
    // changed, the reverse means the new one was stored, and no to both would mean a record left
    // unusable.
    OBHolder<DatabaseRef> database(DatabaseCreate(nullptr));
    return "old secret checks " +
           Flag(DatabaseCheckPassword(database.get(), OBSTR("users.op"), OBSTR("password"), OBSTR("old secret"))) +
           ", new secret checks " +
           Flag(DatabaseCheckPassword(database.get(), OBSTR("users.op"), OBSTR("password"), OBSTR("new secret")));
}

// The time is reduced to present or absent because its value differs from run to run. A zeroed
// struct gives "failures=0 last=none", the text UserGetLoginFailures is expected to leave when
// refused.
std::string Failures(const UserLoginFailures &failures)
{
    return "failures=" + std::to_string(failures.failures) + (failures.lastFailure > 0 ? " last=some time" : " last=none") +
           (failures.locked ? " locked" : "");
}

// Shared by two entries that differ in the subject: the default one, and the session of the very
// user whose password is set.
std::string SetPassword(AllocationFailureTest &test)
{
    OBErrorRef error = nullptr;
    // Just the call under test runs inside armed; the strings describing its outcome are built
    // afterwards, outside it.
    bool set = test.armed([&] { return UserSetPassword(test.subject(), OBSTR("users.op"), OBSTR("new secret"), &error); });
    // Waited for before returning, so that a save started by the new password does not run on
    // while the stored data is looked at.
    test.waitForBackgroundSave();
    return WithError(set, error);
}

/* The new password stored, and the session that stored it logged out:
 * memory ran short for the copy of the new generation into the session,
 * which then fails closed. */
void StoreFromElsewhere(AllocationFailureTest &test)
{
    // Stored by a database without a session, so the seeded session gets no copy of the new
    // generation, the same state as when its own copy could not be made.
    OBHolder<DatabaseRef> unrestricted(DatabaseCreate(nullptr));
    UserSetPassword(unrestricted.get(), OBSTR("users.op"), OBSTR("new secret"), nullptr);
    test.waitForBackgroundSave();
}

// Each entry gives a name, an optional change of subject, the call turned into text, and the texts
// accepted when an allocation was refused. Optional members follow: further facts to compare,
// steps that reproduce other acceptable states of the data, and a flag for calls whose failed
// check may go uncounted.
std::vector<AllocationFailureCall> UserCalls()
{
    using T = AllocationFailureTest;
    const std::set<std::string> falseOnly = {"false"};
    return {
        {"UserAdd", nullptr,
         [](T &t) {
             // Starts null so that a refused add reads "false absent"; an id handed out along with
             // false would give a text outside the accepted set.
             OBStringRef userId = nullptr;
             bool added = t.armed([&] { return UserAdd(t.subject(), OBSTR("new"), &userId); });
             return Flag(added) + " " + Take(userId);
         },
         {"false absent"}},
        {"UserFind", nullptr,
         [](T &t) {
             // The two messages name the step that ran short. The bare "false absent" covers a
             // refusal that comes back without any error.
             OBStringRef userId = nullptr;
             OBErrorRef error = nullptr;
             bool found = t.armed([&] { return UserFind(t.subject(), OBSTR("op"), &userId, &error); });
             return WithError(found, error) + " " + Take(userId);
         },
         {"false absent", "false error:Unable to copy user ID for user name absent",
          "false error:Unable to find user by ID absent"}},
        {"UserExists", nullptr,
         [](T &t) {
             // Without an error, false reads the same as the answer for a user who is not there;
             // UserReadExists below keeps the two apart.
             OBErrorRef error = nullptr;
             bool exists = t.armed([&] { return UserExists(t.subject(), OBSTR("users.op"), &error); });
             return WithError(exists, error);
         },
         {"false", "false error:Unable to find user"}},
        {"UserRemove", nullptr,
         [](T &t) { return Flag(t.armed([&] { return UserRemove(t.subject(), OBSTR("users.op")); })); }, falseOnly},
        {"UserCheckPassword, the right one", nullptr,
         [](T &t) {
             OBErrorRef error = nullptr;
             bool checked = t.armed([&] { return UserCheckPassword(t.subject(), OBSTR("users.op"), OBSTR("old secret"), &error); });
             return WithError(checked, error);
         },
         {"false", "false error:Password did not match"}, nullptr,
         /* A check that could not compare counts as failed. */
         {[](T &t) { UserCheckPassword(t.subject(), OBSTR("users.op"), OBSTR("guess"), nullptr); }}},
        {"UserCheckPassword, a wrong one", nullptr,
         [](T &t) {
             // The answer is false with or without a refusal, so the difference lies in the data:
             // the count may stay at two instead of reaching three.
             OBErrorRef error = nullptr;
             bool checked = t.armed([&] { return UserCheckPassword(t.subject(), OBSTR("users.op"), OBSTR("guess"), &error); });
             return WithError(checked, error);
         },
         {"false"}, nullptr, {}, /* a failure the throttle could not count */ true},
        /* Refused without comparing: only at a restricted level. */
        {"UserCheckPassword, the right one of a locked user, as a restricted session", ActAsSessionS1,
         [](T &t) {
             // The password is right, yet the lock makes the answer false, so a true in any run
             // would mean that a refused allocation opened a locked account.
             OBErrorRef error = nullptr;
             bool checked = t.armed([&] { return UserCheckPassword(t.subject(), OBSTR("users.locked"), OBSTR("secret"), &error); });
             return WithError(checked, error);
         },
         {"false"}, nullptr, {}, true},
        {"UserCheckPassword, the right one of a locked user, unrestricted", nullptr,
         [](T &t) {
             // The same password and user as above, but this subject is not held back by the lock:
             // the comparison takes place, and false here comes from a refusal.
             OBErrorRef error = nullptr;
             bool checked = t.armed([&] { return UserCheckPassword(t.subject(), OBSTR("users.locked"), OBSTR("secret"), &error); });
             return WithError(checked, error);
         },
         {"false", "false error:Password did not match"}, nullptr,
         {[](T &t) { UserCheckPassword(t.subject(), OBSTR("users.locked"), OBSTR("guess"), nullptr); }}},
        {"DatabaseCheckPassword, a user record as a restricted session", ActAsSessionS1,
         [](T &t) {
             return Flag(t.armed([&] {
                 return DatabaseCheckPassword(t.subject(), OBSTR("users.op"), OBSTR("password"), OBSTR("old secret"));
             }));
         },
         falseOnly, nullptr,
         {[](T &t) { DatabaseCheckPassword(t.subject(), OBSTR("users.op"), OBSTR("password"), OBSTR("guess")); }}},
        {"DatabaseCheckPassword, a wrong one on a user record as a restricted session", ActAsSessionS1,
         [](T &t) {
             // No separate failure text is listed, as a wrong password gives false in any case.
             return Flag(t.armed([&] {
                 return DatabaseCheckPassword(t.subject(), OBSTR("users.op"), OBSTR("password"), OBSTR("guess"));
             }));
         },
         {}, nullptr, {}, true},
        {"UserSetPassword", nullptr, SetPassword, falseOnly, PasswordFacts},
        {"UserSetPassword, its own as a restricted session", ActAsSessionS1, SetPassword, falseOnly, PasswordFacts,
         {StoreFromElsewhere}},
        {"UserChangePassword, as a restricted session", ActAsSessionS1,
         [](T &t) {
             OBErrorRef error = nullptr;
             bool changed = t.armed([&] {
                 return UserChangePassword(t.subject(), OBSTR("users.op"), OBSTR("old secret"), OBSTR("new secret"), &error);
             });
             t.waitForBackgroundSave();
             return WithError(changed, error);
         },
         {"false", "false error:Password did not match"}, PasswordFacts,
         /* The old password's check could not compare: counted as failed;
          * or it matched and the new one could not be stored; or it was,
          * and the session that stored it could not take the new
          * generation along (it is logged out). */
         {[](T &t) { UserChangePassword(t.subject(), OBSTR("users.op"), OBSTR("guess"), OBSTR("new secret"), nullptr); },
          [](T &t) { UserCheckPassword(t.subject(), OBSTR("users.op"), OBSTR("old secret"), nullptr); },
          [](T &t) {
              // Same order as the change itself: the matching check first, which clears the failed
              // checks, then the new password stored without the session following.
              UserCheckPassword(t.subject(), OBSTR("users.op"), OBSTR("old secret"), nullptr);
              StoreFromElsewhere(t);
          }}},
        {"UserSetSecurityLevel", nullptr,
         [](T &t) { return Flag(t.armed([&] { return UserSetSecurityLevel(t.subject(), OBSTR("users.op"), 12); })); },
         falseOnly},
        {"UserGetSecurityLevel", nullptr,
         [](T &t) {
             // The seeded level is 28, so "0" can only be the value returned on failure. It is
             // also the guest's level, the lowest in the data set.
             return std::to_string(t.armed([&] { return UserGetSecurityLevel(t.subject(), OBSTR("users.op"), nullptr); }));
         },
         {"0"}},
        {"UserReadSecurityLevel", nullptr,
         [](T &t) {
             // No seeded user has level -7, so finding it afterwards shows that a failed read left
             // the caller's variable alone.
             int32_t level = -7;
             bool read = t.armed([&] { return UserReadSecurityLevel(t.subject(), OBSTR("users.op"), &level); });
             return Flag(read) + " " + std::to_string(level);
         },
         {"false -7"}},
        {"UserReadExists", nullptr,
         [](T &t) {
             // users.op exists, so a completed read sets this to true; "false false" is a failed
             // read that claimed nothing.
             bool exists = false;
             bool read = t.armed([&] { return UserReadExists(t.subject(), OBSTR("users.op"), &exists); });
             return Flag(read) + " " + Flag(exists);
         },
         {"false false"}},
        {"UserGetLoginFailures", nullptr,
         [](T &t) {
             // Zeroed first, and read for the user with five failures: a partly filled result
             // after a failed read would show up in the text.
             UserLoginFailures failures = {};
             bool read = t.armed([&] { return UserGetLoginFailures(t.subject(), OBSTR("users.locked"), &failures); });
             return Flag(read) + " " + Failures(failures);
         },
         {"false failures=0 last=none"}},
        {"UserResetLoginFailures", nullptr,
         [](T &t) { return Flag(t.armed([&] { return UserResetLoginFailures(t.subject(), OBSTR("users.locked")); })); },
         falseOnly},
    };
}

// Adds nothing to the base; it gives these tests a suite name of their own in the results.
class UserAllocationFailureTest : public AllocationFailureTest {};

} // namespace

TEST_F(UserAllocationFailureTest, EveryCallSurvivesEachRefusedAllocation)
{
    // SeedAccounts is handed over uncalled, leaving it to the sweep to lay the data down when a
    // run needs it.
    sweep("user accounts", UserCalls(), SeedAccounts);
}

// SPDX-License-Identifier: MIT
/*
 * tevdb: user accounts and passwords, through the installed executable;
 * passwords it sets are checked by the database client itself.
 */
#include "TevdbTestSupport.h"

#include <stdlib.h>

namespace {

using TevdbUserTest = TevdbTest;

// The terminal test searches the echo for "correct", the first word here, so a changed password
// needs that search changed with it. The spaces also show that a whole line is taken as the
// password.
constexpr const char *kPassword = "correct horse battery";

TEST_F(TevdbUserTest, AccountsFromAddToRemove)
{
    // The cases run in order against one database and each builds on those before it: the second
    // "add alice" fails because the first succeeded, and the last list holds only alice because
    // "bob smith" was just removed. The level is read as a number, so 0x0C comes back as 12, and
    // "-1" is taken as a value and not as an option.
    runCases({
        {{"user", "list"}, 0, "", ""},
        {{"user", "add", "alice"}, 0, "", ""},
        {{"user", "add", "alice"}, 1, "", "user 'alice' exists"},
        {{"user", "add", "bob smith"}, 0, "", ""},
        {{"user", "list"}, 0, "alice\nbob smith\n", ""},
        {{"user", "show", "alice"}, 0, "name alice\nid users.alice\nlevel 0\npassword none\n", ""},
        {{"user", "set-level", "alice", "0x0C"}, 0, "", ""},
        {{"user", "show", "alice", "--json"},
         0,
         "{\"name\":\"alice\",\"id\":\"users.alice\",\"level\":12,\"password\":null}\n",
         ""},
        {{"user", "set-level", "alice", "-1"}, 0, "", ""},
        {{"user", "show", "alice"}, 0, "name alice\nid users.alice\nlevel -1\npassword none\n", ""},
        {{"user", "show", "carol"}, 1, "", "user show carol: Unable to find user by ID"},
        {{"user", "set-level", "carol", "1"}, 1, "", "Unable to find user by ID"},
        {{"user", "remove", "carol"}, 1, "", "Unable to find user by ID"},
        {{"user", "remove", "bob smith"}, 0, "", ""},
        {{"user", "list", "-j"}, 0, "[\"alice\"]\n", ""},
    });
    // Read straight from Redis, so a mistake shared by the tool's writing and its reading cannot
    // hide. The level is stored in decimal, and -1 has replaced the earlier 12.
    EXPECT_EQ(redis({"HGET", "users.alice", "username"}), "alice");
    EXPECT_EQ(redis({"HGET", "users.alice", "securityLevel"}), "-1");
    // Removing a user deletes the whole key, not just its fields.
    EXPECT_EQ(redis({"EXISTS", "users.bob smith"}), "0");
    /* A key under "users." that is no account is not listed. */
    redis({"HSET", "users.defaults", "theme", "dark"});
    // The expected case has no words of its own here: the command is given to tevdb() directly,
    // and the case carries only the status and the two outputs.
    ExpectCase({{}, 0, "alice\n", ""}, tevdb({"user", "list"}));
}

/* Each method: the record the tool writes checks true in the client and
 * in the tool for the password, false for another; the password is never
 * shown. */
TEST_F(TevdbUserTest, APasswordSetByTheToolIsAcceptedByTheClientAndTheToolAndAWrongOneIsNot)
{
    // One row pairs the option words added to the command with the method name the record must
    // then hold.
    struct Method {
        std::vector<std::string> option;
        const char *stored;
    };
    // No option at all gives the same method as "sha256". Asking for "plain" also ends in a SHA256
    // record, so five rows expect only three different names.
    const Method methods[] = {
        {{}, "kDatabasePasswordMethodSHA256"},
        {{"-m", "sha256"}, "kDatabasePasswordMethodSHA256"},
        {{"--method", "crypt-md5"}, "kDatabasePasswordMethodCryptMd5"},
        {{"-m", "crypt"}, "kDatabasePasswordMethodCrypt"},
        {{"-m", "plain"}, "kDatabasePasswordMethodSHA256"},
    };
    // One account serves all rows, so each row overwrites the record of the row before. The last
    // row must therefore bring the method back from Crypt to SHA256.
    addUser("alice", 0);
    for (const Method &method : methods) {
        std::vector<std::string> words = {"user", "passwd", "alice", "--password-stdin"};
        words.insert(words.end(), method.option.begin(), method.option.end());
        SCOPED_TRACE(method.stored);
        // The newline ends the input line and is not part of the password; the client check below
        // uses the text without it.
        ToolResult set = tevdb(words, std::string(kPassword) + "\n");
        EXPECT_EQ(set.status, 0) << set;
        EXPECT_EQ(set.out, "");
        // Standard output has just been required to be empty, so standard error is the only other
        // place the password could show up.
        EXPECT_EQ(set.err.find(kPassword), std::string::npos) << set;
        EXPECT_EQ(redis({"HGET", "users.alice", "password.method"}), method.stored);
        // The client-side check takes the record's key, "users.alice", while the tool's commands
        // take the bare name.
        EXPECT_TRUE(passwordChecks("users.alice", kPassword));
        EXPECT_FALSE(passwordChecks("users.alice", "wrong"));
        ExpectCase({{}, 0, "", ""},
                   tevdb({"user", "check", "alice", "--password-stdin"}, std::string(kPassword) + "\n"));
        // A wrong password is exit status 1, an answer from the database, and not the 2 that bad
        // usage gives.
        ExpectCase({{}, 1, "", "user check alice: Password did not match"},
                   tevdb({"user", "check", "alice", "--password-stdin"}, "wrong\n"));
    }
}

TEST_F(TevdbUserTest, ChangingNeedsTheOldPasswordAndLeavesTheRecordAloneWithoutIt)
{
    addUser("alice", 0, kPassword);
    // Kept so that the refused change can be shown to leave the stored text exactly as it was.
    std::string before = redis({"HGET", "users.alice", "password.crypt"});
    // Two lines go in, the old password first and the new one second. Only the first is wrong
    // here, so the refusal must come from comparing the old password.
    ExpectCase({{}, 1, "", "user change-password alice: Password did not match"},
               tevdb({"user", "change-password", "alice", "--password-stdin"}, "wrong\nnew secret\n"));
    EXPECT_EQ(redis({"HGET", "users.alice", "password.crypt"}), before);
    ExpectCase({{}, 0, "", ""}, tevdb({"user", "change-password", "alice", "--password-stdin"},
                                      std::string(kPassword) + "\nnew secret\n"));
    EXPECT_TRUE(passwordChecks("users.alice", "new secret"));
    EXPECT_FALSE(passwordChecks("users.alice", kPassword));
    // Without a method option the changed password is stored with SHA256, as "passwd" does by
    // default.
    EXPECT_EQ(redis({"HGET", "users.alice", "password.method"}), "kDatabasePasswordMethodSHA256");
}

TEST_F(TevdbUserTest, PasswordsComeFromStandardInputOrAnExplicitOptionOnly)
{
    // The account starts without a password, so a record found after the refusals below could only
    // have come from one of them.
    addUser("alice", 0);
    // The optional fifth field is what the tool reads on standard input. Faulty input ends with
    // status 2, but "bob" gets 1: his password line is well formed and only the account is
    // missing.
    runCases({
        /* Not a terminal and no --password-stdin: nothing is guessed. */
        {{"user", "passwd", "alice"}, 2, "", "no terminal to ask for the password on: use --password-stdin"},
        {{"user", "passwd", "alice", "--password-stdin"}, 2, "", "no password on standard input"},
        {{"user", "passwd", "alice", "--password-stdin"}, 2, "", "an empty password is refused", "\n"},
        {{"user", "passwd", "alice", "--password-stdin"}, 2, "", "not valid UTF-8", "\xff\xfe\n"},
        {{"user", "passwd", "bob", "--password-stdin"}, 1, "", "Unable to find user by ID", "x\n"},
    });
    // This has to come before the next command, which does store a password.
    EXPECT_EQ(redis({"HEXISTS", "users.alice", "password.crypt"}), "0");
    /* Given on the command line: taken, with a warning, never repeated. */
    ToolResult given = tevdb({"user", "passwd", "alice", "--password", kPassword});
    EXPECT_EQ(given.status, 0) << given;
    EXPECT_NE(given.err.find("warning: a password on the command line can be seen by other users"), std::string::npos)
        << given;
    EXPECT_EQ(given.err.find(kPassword), std::string::npos);
    EXPECT_TRUE(passwordChecks("users.alice", kPassword));
    /* A last line without its newline counts. */
    ExpectCase({{}, 0, "", ""}, tevdb({"user", "check", "alice", "--password-stdin"}, kPassword));
}

/* ---- On a terminal ---- */

/* The tool with a pseudo-terminal as its controlling terminal and standard
 * input; each answer is typed once its prompt is on standard error.  What
 * the terminal echoed goes to *echoed. */
ToolResult RunOnTerminal(const std::vector<std::string> &words,
                         const std::vector<std::pair<std::string, std::string>> &dialog, std::string *echoed)
{
    // O_NOCTTY keeps the test process from taking the new terminal as its own controlling
    // terminal; it is meant for the tool started below.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    int err[2], out[2];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
        pipe2(out, O_CLOEXEC) != 0)
        return {};
    // No descriptor is passed for standard input, hence the -1; the path of the terminal's other
    // end goes last instead.
    pid_t pid = StartProgram(words, -1, out[1], err[1], ptsname(master));
    // The parent must give up its copies of the write ends. While one stays open the pipe has no
    // end of file, and the draining loops after the exit would wait forever.
    close(out[1]);
    close(err[1]);
    // Both descriptors are polled in turn from one loop. A blocking read on the quiet one would
    // stop the other from being read and the deadline from being looked at.
    fcntl(master, F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    ToolResult result;
    // Offset in result.err just past the last prompt answered, so an earlier prompt is not taken
    // for the next one.
    size_t seen = 0;
    // One limit of 20 seconds covers the whole dialog, not each prompt.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (const auto &[prompt, answer] : dialog) {
        while (result.err.find(prompt, seen) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            Drain(err[0], result.err);
            Drain(master, *echoed);
            usleep(2000);
        }
        // For example "New password: " found at offset 0 is 14 characters long, so the search for
        // the second prompt starts at 14.
        seen = result.err.find(prompt, seen) + prompt.size();
        std::string line = answer + "\n";
        [[maybe_unused]] ssize_t written = write(master, line.data(), line.size());
    }
    result.status = Reap(pid, 20);
    // Clearing the flags makes reads wait again: with the tool gone they return what is left in
    // the pipe and then end of file. out[0] was never made non-blocking and needs no such step.
    fcntl(err[0], F_SETFL, 0);
    while (Drain(err[0], result.err)) {
    }
    // Standard output is read only now, after the exit, so what the tool prints there during a
    // dialog has to fit in the pipe.
    while (Drain(out[0], result.out)) {
    }
    char buffer[256];
    // The terminal is still non-blocking, so the loop collects the remaining echo and stops at the
    // first read that gives nothing or fails.
    for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;)
        echoed->append(buffer, size_t(got));
    close(master);
    close(out[0]);
    close(err[0]);
    return result;
}

TEST_F(TevdbUserTest, OnATerminalThePasswordIsAskedTwiceWithoutEcho)
{
    addUser("alice", 0);
    // The program is started without the tevdb() helper, so its path and the test server's socket
    // have to be spelled out.
    std::vector<std::string> words = {TEVDB_INSTALLED, "--socket", server().socketPath(), "user", "passwd", "alice"};
    std::string echoed;
    ToolResult result =
        RunOnTerminal(words, {{"New password: ", kPassword}, {"Retype the password: ", kPassword}}, &echoed);
    EXPECT_EQ(result.status, 0) << result;
    // Looking for one word and not the whole password also catches a partial echo.
    EXPECT_EQ(echoed.find("correct"), std::string::npos) << "the terminal echoed: " << echoed;
    EXPECT_TRUE(passwordChecks("users.alice", kPassword));

    // RunOnTerminal appends to the string, so the first run's echo has to be dropped.
    echoed.clear();
    // Two different answers end with status 1, and the password set by the first run must still be
    // the valid one.
    result = RunOnTerminal(words, {{"New password: ", "one"}, {"Retype the password: ", "two"}}, &echoed);
    EXPECT_EQ(result.status, 1) << result;
    EXPECT_NE(result.err.find("the passwords do not match"), std::string::npos) << result;
    EXPECT_TRUE(passwordChecks("users.alice", kPassword));
}

} // namespace

/* A session acting for a user reaches no other user's password: the tool
 * says so before it asks for one, and the record stays as it was. */
TEST_F(TevdbUserTest, ASessionSetsOnlyItsOwnUsersPasswordAndChangesAnotherWithTheOldOne)
{
    addUser("guest", 0);
    addUser("root", -1, "root secret");
    addUser("alice", 0, "alice secret");
    std::string rootCrypt = redis({"HGET", "users.root", "password.crypt"});
    // The refusal does not depend on the method: the second case asks for crypt and fares no
    // better. Alice may set her own password with the new one alone, without giving the old.
    runCases({
        {{"--user", "guest", "user", "passwd", "root", "--password-stdin"}, 1, "", "refused", "mine\n"},
        {{"--user", "alice", "user", "passwd", "root", "-m", "crypt", "--password-stdin"}, 1, "", "refused", "x\n"},
        {{"--user", "alice", "user", "passwd", "alice", "--password-stdin"}, 0, "", "", "new alice\n"},
    });
    EXPECT_EQ(redis({"HGET", "users.root", "password.crypt"}), rootCrypt);
    EXPECT_TRUE(passwordChecks("users.alice", "new alice"));

    waitForSave();
    // The same guest who was refused "passwd" for root succeeds with "change-password", because
    // the first input line proves knowledge of the old password.
    ExpectCase({{}, 0, "", ""}, tevdb({"--user", "guest", "user", "change-password", "root", "--password-stdin"},
                                      "root secret\nchanged\n"));
    EXPECT_TRUE(passwordChecks("users.root", "changed"));
}

/* Five failed checks at a restricted level lock the user for such checks:
 * the tool shows the count and the lock, a session's check is refused even
 * with the right password, and "unlock" opens it again. */
TEST_F(TevdbUserTest, FailedChecksAreShownAndUnlockClearsThem)
{
    addUser("guest", 0);
    addUser("alice", 0, kPassword);
    for (int i = 0; i < 5; i++)
        ExpectCase({{}, 1, "", "Password did not match"},
                   tevdb({"--user", "guest", "user", "check", "alice", "--password-stdin"}, "wrong\n"));
    // The sixth check has the right password yet gets the same message as a wrong one, so the
    // caller cannot tell a lock from a mismatch.
    ExpectCase({{}, 1, "", "Password did not match"},
               tevdb({"--user", "guest", "user", "check", "alice", "--password-stdin"}, std::string(kPassword) + "\n"));
    // A leading "~" makes the expected output a pattern, needed here for the times. The count is 5
    // after six checks, so the one refused by the lock was not counted. Alice's own session may
    // not unlock her; after the unlock the failure lines are gone and the guest's check passes.
    runCases({
        {{"user", "show", "alice"},
         0,
         "~name alice\nid users.alice\nlevel 0\npassword sha256\nfailures 5\n"
         "lastFailure \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\nlockedUntil \\d{4}-\\d\\d-\\d\\dT[0-9:]{8}Z\n",
         ""},
        {{"--user", "alice", "user", "unlock", "alice"}, 1, "", "refused"},
        {{"user", "unlock", "alice"}, 0, "", ""},
        {{"user", "show", "alice"}, 0, "name alice\nid users.alice\nlevel 0\npassword sha256\n", ""},
        {{"--user", "guest", "user", "check", "alice", "--password-stdin"}, 0, "", "", std::string(kPassword) + "\n"},
    });
}

/* However often a guest-level program guesses, root's own check on the
 * device is compared (and its match clears the count), and a session may
 * still set its own user's password. */
TEST_F(TevdbUserTest, AGuestGuesserLocksNeitherRootsOwnChecksNorASessionsOwnPassword)
{
    addUser("guest", 0);
    addUser("root", -1, "root secret");
    addUser("alice", 0, kPassword);
    // Six guesses for each user, one more than the five that lock, so both are locked for
    // guest-level checks before the cases below.
    for (const char *user : {"root", "alice"}) {
        for (int i = 0; i < 6; i++)
            ExpectCase({{}, 1, "", "Password did not match"},
                       tevdb({"--user", "guest", "user", "check", user, "--password-stdin"}, "guess\n"));
    }
    // Order matters: the guest's correct guess is still refused, then the check without a session
    // passes, and only that match explains why "show root" has no failure lines. The lock on alice
    // does not keep her session from setting her password.
    runCases({
        {{"--user", "guest", "user", "check", "root", "--password-stdin"},
         1,
         "",
         "Password did not match",
         "root secret\n"},
        {{"user", "check", "root", "--password-stdin"}, 0, "", "", "root secret\n"},
        {{"user", "show", "root"}, 0, "name root\nid users.root\nlevel -1\npassword sha256\n", ""},
        {{"--user", "alice", "user", "passwd", "alice", "--password-stdin"}, 0, "", "", "new alice\n"},
    });
    EXPECT_TRUE(passwordChecks("users.alice", "new alice"));
}

// SPDX-License-Identifier: MIT
/*
 * tevdb on an operator's terminal: ending on a signal without leaving a
 * session or a silent terminal behind, keeping a password out of other
 * processes' reach while it is asked for, and values that cannot drive the
 * terminal they are shown on.  Through the installed executable on a
 * pseudo-terminal, against the test's own redis-server.
 */
#include "TevdbTestSupport.h"

#include <sys/ioctl.h>

namespace {

class TevdbTerminalTest : public TevdbTest {
protected:
    std::vector<std::string> tool(std::vector<std::string> words) const
    {
        words.insert(words.begin(), {TEVDB_INSTALLED, "--socket", server().socketPath()});
        return words;
    }

    long long sessionCount() const
    {
        return std::stoll(redis({"EVAL", "return #redis.call('KEYS', 'session.*')", "0"}));
    }
};

std::string Describe(int waitStatus)
{
    if (WIFSIGNALED(waitStatus))
        return "ended by signal " + std::to_string(WTERMSIG(waitStatus));
    if (WIFEXITED(waitStatus))
        return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
    return "wait status " + std::to_string(waitStatus);
}

/* Whether another process of the same user may read the process's
 * environment (and so its memory): not once it is non-dumpable.  The
 * probe and the process have no capabilities (GiveUpPrivileges), which for
 * a test run as root would let the probe read anyway. */
bool OthersMayReadTheMemoryOf(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    pid_t probe = fork();
    if (probe == 0) {
        if (!GiveUpPrivileges())
            _exit(2);
        int fd = open(path.c_str(), O_RDONLY);
        char byte;
        _exit(fd >= 0 && read(fd, &byte, 1) >= 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(probe, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "the probe could not drop its capabilities";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* --user makes a session before the command asks for a password; however
 * the wait at the prompt ends, the session goes and the echo comes back,
 * and the tool ends by the signal, as a shell expects (128 + its number). */
TEST_F(TevdbTerminalTest, ASignalAtThePasswordPromptRemovesTheUserSessionAndGivesTheEchoBack)
{
    addUser("admin", 0x7F);
    addUser("alice", 0x0C, "secret");
    ASSERT_EQ(tevdb({"session", "create", "73310000000000000000000000000000"}).status, 0);
    struct Interruption {
        const char *how;
        int signal;
        const char *typed; /* on the terminal, or nullptr: sent by kill */
    };
    const Interruption interruptions[] = {
        {"^C typed at the prompt", SIGINT, "\x03"},
        {"SIGTERM", SIGTERM, nullptr},
        {"SIGHUP", SIGHUP, nullptr},
    };
    for (const Interruption &interruption : interruptions) {
        SCOPED_TRACE(interruption.how);
        ProgramOnTerminal tevdb(tool({"--user", "admin", "session", "login", "73310000000000000000000000000000", "alice"}));
        ASSERT_TRUE(tevdb.waitForError("Password: ")) << tevdb.err;
        EXPECT_EQ(tevdb.settings().c_lflag & ECHO, 0u) << "no echo while the password is asked for";
        EXPECT_EQ(sessionCount(), 2) << "the session made first and the session of --user";
        if (interruption.typed != nullptr)
            tevdb.type(interruption.typed);
        else
            kill(tevdb.pid(), interruption.signal);
        int status = tevdb.finish();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == interruption.signal)
            << Describe(status) << "\n" << tevdb.err;
        EXPECT_NE(tevdb.settings().c_lflag & ECHO, 0u) << "the echo was not given back";
        EXPECT_EQ(redis({"KEYS", "session.*"}), "session.73310000000000000000000000000000");
        EXPECT_EQ(redis({"HEXISTS", "session.73310000000000000000000000000000", "authUserId"}), "0");
        /* It went through its normal end: its own leak check ran quietly. */
        EXPECT_EQ(tevdb.err.find("OBTestAllocator"), std::string::npos) << tevdb.err;
        EXPECT_EQ(tevdb.err.find("could not"), std::string::npos) << tevdb.err;
    }
    /* The same command answered logs in, and leaves only 73310000000000000000000000000000 too. */
    ProgramOnTerminal answered(tool({"--user", "admin", "session", "login", "73310000000000000000000000000000", "alice"}));
    ASSERT_TRUE(answered.waitForError("Password: ")) << answered.err;
    answered.type("secret\n");
    int status = answered.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status) << "\n" << answered.err;
    EXPECT_EQ(redis({"KEYS", "session.*"}), "session.73310000000000000000000000000000");
    EXPECT_EQ(redis({"HGET", "session.73310000000000000000000000000000", "authUserId"}), "users.alice");
}

/* A signal in the middle of a command, here while the tool waits for its
 * reader to take the output: the command finishes, then the session goes. */
TEST_F(TevdbTerminalTest, ASignalInTheMiddleOfACommandLeavesNoUserSessionBehind)
{
    addUser("admin", 0x7F);
    const std::string value(200000, 'x'); /* more than the pipe holds */
    redis({"HSET", "plix.state", "log", value});
    int out[2], err[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = StartProgram(tool({"--user", "admin", "get", "plix.state", "log"}), in, out[1], err[1]);
    close(in);
    close(out[1]);
    close(err[1]);
    /* A full pipe: the tool is writing the value, its session made. */
    const int capacity = fcntl(out[0], F_GETPIPE_SZ);
    int held = 0;
    for (int i = 0; i < 10000 && held < capacity; i++) {
        ioctl(out[0], FIONREAD, &held);
        usleep(2000);
    }
    ASSERT_EQ(held, capacity);
    EXPECT_EQ(sessionCount(), 1);
    kill(pid, SIGTERM);
    std::string output, errors;
    while (Drain(out[0], output)) {
    }
    while (Drain(err[0], errors)) {
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << Describe(status) << "\n" << errors;
    EXPECT_EQ(sessionCount(), 0);
    EXPECT_EQ(errors.find("OBTestAllocator"), std::string::npos) << errors;
}

/* While a password is asked for, no other process of the operator (nor
 * root without privileges) can read it out of the tool's memory.  A plain
 * process of the same user shows that the probe would see it. */
TEST_F(TevdbTerminalTest, NoOtherProcessMayReadTheToolsMemoryWhileItAsksForAPassword)
{
    addUser("alice", 0);
    ProgramOnTerminal cat({"/bin/cat"}, false, true);
    cat.type("running\n");
    ASSERT_TRUE(cat.waitForOutput("running\n"));
    EXPECT_TRUE(OthersMayReadTheMemoryOf(cat.pid()));

    ProgramOnTerminal tevdb(tool({"user", "passwd", "alice"}), false, true);
    ASSERT_TRUE(tevdb.waitForError("New password: ")) << tevdb.err;
    EXPECT_FALSE(OthersMayReadTheMemoryOf(tevdb.pid()));
    tevdb.type("one two\n");
    ASSERT_TRUE(tevdb.waitForError("Retype the password: ")) << tevdb.err;
    EXPECT_FALSE(OthersMayReadTheMemoryOf(tevdb.pid()));
    tevdb.type("one two\n");
    int status = tevdb.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status) << "\n" << tevdb.err;
    EXPECT_TRUE(passwordChecks("users.alice", "one two"));
}

/* To a terminal, a value's control characters are shown escaped (the
 * terminal turns the line's own "\n" into "\r\n"); to a pipe the value is
 * written byte for byte, as a script needs it. */
TEST_F(TevdbTerminalTest, ControlCharactersReachATerminalEscapedAndAPipeAsStored)
{
    const std::string value = "a\x1b]0;owned\x07" "b\rc\nd\te\\f\x7fg\xc2\x9bh \xc3\xa9";
    const std::string shown = "a\\x1b]0;owned\\x07b\\rc\\nd\\te\\\\f\\x7fg\\u009bh \xc3\xa9";
    const std::string key = "k\x1b[2J";
    redis({"HSET", "device.info", "serial", value});
    redis({"HSET", key, "x", "1"});
    struct Case {
        std::vector<std::string> words;
        std::string piped;
        std::string onTerminal;
    };
    const Case cases[] = {
        {{"get", "device.info", "serial"}, value + "\n", shown + "\r\n"},
        {{"keys", "k*"}, key + "\n", "k\\x1b[2J\r\n"},
        /* JSON is escaped anyway; on a terminal the C1 controls too. */
        {{"get", "device.info", "serial", "-j"}, "", ""},
    };
    for (const Case &expected : cases) {
        SCOPED_TRACE(expected.words[0] + " " + expected.words[1]);
        ToolResult piped = tevdb(expected.words);
        EXPECT_EQ(piped.status, 0) << piped;
        ProgramOnTerminal onTerminal(tool(expected.words), true);
        int status = onTerminal.finish();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status) << "\n" << onTerminal.err;
        if (expected.piped.empty()) {
            EXPECT_EQ(piped.out.find('\x1b'), std::string::npos) << piped;
            std::string json = piped.out.substr(0, piped.out.size() - 1) + "\r\n";
            ASSERT_NE(json.find("\xc2\x9b"), std::string::npos) << piped;
            json.replace(json.find("\xc2\x9b"), 2, "\\u009b");
            EXPECT_EQ(onTerminal.screen, json);
        } else {
            EXPECT_EQ(piped.out, expected.piped);
            EXPECT_EQ(onTerminal.screen, expected.onTerminal);
        }
    }
}

} // namespace

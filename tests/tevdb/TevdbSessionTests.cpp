// SPDX-License-Identifier: MIT
/*
 * tevdb: login sessions, and commands run as a session's user, through
 * the installed executable.
 */
#include "TevdbTestSupport.h"

namespace {

// Drives login sessions through the installed tool and then reads the server's keys directly, so
// that a correct message cannot hide a wrong record. A session is created, optionally logged in
// with a password on standard input, and then named by later calls to act with its user's rights.
// Each call is a new process, so the state shared between the steps of a test lives in the server,
// and the order of cases passed to runCases matters. Refused calls are followed by checks that
// they left nothing behind.
class TevdbSessionTest : public TevdbTest {
protected:
    // Returns the first line of what the tool prints, which is the id. A failed creation is
    // recorded but does not stop the test, so the caller may then go on with an empty string.
    std::string createSession(const std::string &id = "")
    {
        std::vector<std::string> words = {"session", "create"};
        // Without an id the word is left out altogether, because an empty argument would still be
        // an argument; the tool then picks the id itself.
        if (!id.empty())
            words.push_back(id);
        ToolResult created = tevdb(words);
        EXPECT_EQ(created.status, 0) << created;
        return created.out.substr(0, created.out.find('\n'));
    }
};

TEST_F(TevdbSessionTest, ASessionFromCreationThroughLoginToLogout)
{
    // The level is given in hexadecimal here and printed in decimal by the tool: 0x0C appears
    // below as "level 12".
    addUser("alice", 0x0C, "secret");
    std::string id = createSession();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    // The common start of the expected patterns. The id can go into a regular expression unescaped
    // because it consists of hexadecimal digits.
    const std::string shown = "id " + id + "\nuser ";
    // The order carries the test: the show after the two failed logins proves that neither changed
    // the user. Logging in raises the life from 900 to 604800 seconds, which is seven days. The
    // alternatives one lower allow for a second passing between the two calls.
    runCases({
        /* Nobody logged in yet: a short life. */
        {{"session", "show", id}, 0, "~" + shown + "none\nttl (900|899)\nlevel 0\n", ""},
        {{"session", "login", id, "alice", "--password-stdin"},
         1,
         "",
         "session login alice: Password did not match",
         "wrong\n"},
        {{"session", "login", id, "bob", "--password-stdin"}, 1, "", "Unable to find user by ID", "secret\n"},
        {{"session", "show", id}, 0, "~" + shown + "none\nttl \\d+\nlevel 0\n", ""},
        {{"session", "login", id, "alice", "--password-stdin"}, 0, "", "", "secret\n"},
        {{"session", "show", id}, 0, "~" + shown + "alice\nttl (604800|604799)\nlevel 12\n", ""},
        {{"session", "show", id, "--json"},
         0,
         "~\\{\"id\":\"" + id + "\",\"user\":\"alice\",\"ttl\":\\d+,\"level\":12\\}\n",
         ""},
        {{"session", "logout", id}, 0, "", ""},
        {{"session", "show", id}, 0, "~" + shown + "none\nttl \\d+\nlevel 0\n", ""},
    });
    // Logging out keeps the session record and removes only the user's field from it.
    EXPECT_EQ(redis({"HGET", "session." + id, "id"}), id);
    EXPECT_EQ(redis({"HEXISTS", "session." + id, "authUserId"}), "0");
}

TEST_F(TevdbSessionTest, GivenIdsAndMissingSessions)
{
    // The level of this user is what a session without a login reports below; where a test adds no
    // guest, such a session shows level 0.
    addUser("guest", 5);
    addUser("alice", 0, "secret");
    // A well-formed id that is already taken gives status 1, a malformed one status 2. The last
    // two malformed ids are one character too long and written with an upper-case digit.
    runCases({
        {{"session", "create", "61626300000000000000000000000000"}, 0, "61626300000000000000000000000000\n", ""},
        {{"session", "create", "61626300000000000000000000000000"}, 1, "", "session '61626300000000000000000000000000' exists"},
        {{"session", "create", "64656600000000000000000000000000", "-j"}, 0, "{\"id\":\"64656600000000000000000000000000\"}\n", ""},
        /* Nobody logged in: the guest's level. */
        {{"session", "show", "61626300000000000000000000000000"}, 0, "~id 61626300000000000000000000000000\nuser none\nttl \\d+\nlevel 5\n", ""},
        {{"session", "show", "nope"}, 1, "", "no session 'nope'"},
        {{"session", "login", "nope", "alice", "--password-stdin"}, 1, "", "no session 'nope'", "secret\n"},
        {{"session", "logout", "nope"}, 1, "", "no session 'nope'"},
        {{"session", "show"}, 2, "", "which session?"},
        /* Only ids of the form the client makes: nothing is written. */
        {{"session", "create", "abc"}, 2, "", "'abc' is no session id"},
        {{"session", "create", "61626300000000000000000000000000X"}, 2, "", "is no session id"},
        {{"session", "create", "6162630000000000000000000000000A"}, 2, "", "is no session id"},
    });
    EXPECT_EQ(redis({"EXISTS", "session.nope"}), "0");
    // Counting all keys also catches a record left under an unexpected name, for example by one of
    // the refused ids.
    EXPECT_EQ(redis({"DBSIZE"}), "4") << "two users and the two sessions made";
}

TEST_F(TevdbSessionTest, ShowingASessionDoesNotRenewIt)
{
    createSession("61626300000000000000000000000000");
    // Well below the 900 seconds a new session gets, so a renewal would stand out.
    redis({"EXPIRE", "session.61626300000000000000000000000000", "100"});
    ExpectCase({{}, 0, "~id 61626300000000000000000000000000\nuser none\nttl (100|99)\nlevel 0\n", ""}, tevdb({"session", "show", "61626300000000000000000000000000"}));
    // The key is asked again after the call, since the life printed by the tool could have been
    // read before a renewal.
    EXPECT_LE(std::stoll(redis({"TTL", "session.61626300000000000000000000000000"})), 100);
}

/* ---- Acting as a session's user ---- */

TEST_F(TevdbSessionTest, AGuestSessionMayNotReadUserRecordsNorWriteConfiguration)
{
    addUser("alice", 0x0C, "secret");
    redis({"HSET", "network.config", "ipRecoveryEnabled", "TRUE"});
    createSession("67756573743100000000000000000000");
    // Taken after the setup's own HSET calls, so that the difference further down belongs to the
    // cases alone.
    long long writes = server().commandCalls("hset");
    const std::vector<std::string> as = {"--session", "67756573743100000000000000000000"};
    // Takes the words by value and puts the session option in front of them, leaving the command
    // and its arguments in order.
    auto with = [&](std::vector<std::string> words) {
        words.insert(words.begin(), as.begin(), as.end());
        return words;
    };
    // The keys case shows that listing is filtered rather than refused: users.alice exists but is
    // left out. Without an id, "session show" means the session acted as, while naming another one
    // is a read that can be refused.
    runCases({
        {with({"get", "users.alice", "username"}), 1, "", "refused: this session may not read 'users.alice'"},
        {with({"user", "show", "alice"}), 1, "", "refused: this session may not read 'users.alice'"},
        {with({"set", "network.config", "ipRecoveryEnabled", "FALSE"}), 1, "",
         "refused: this session may not write 'network.config'"},
        {with({"del", "network.config"}), 1, "", "refused"},
        {with({"get", "network.config", "ipRecoveryEnabled", "-t", "boolean"}), 0, "true\n", ""},
        {with({"keys"}), 0, "network.config\nsession.67756573743100000000000000000000\n", ""},
        {with({"session", "show"}), 0, "~id 67756573743100000000000000000000\nuser none\nttl \\d+\nlevel 0\n", ""},
        {with({"session", "show", "other"}), 1, "", "refused: this session may not read 'session.other'"},
    });
    EXPECT_EQ(redis({"HGET", "network.config", "ipRecoveryEnabled"}), "TRUE");
    /* Binding renewed the session's "id", nothing else was written. */
    EXPECT_EQ(server().commandCalls("hset") - writes, 8);
    // The field list shows that those writes added nothing to the session, such as a user.
    EXPECT_EQ(redis({"HKEYS", "session.67756573743100000000000000000000"}), "id");
}

/* Through a session the pattern is matched in tevdb, on the keys the
 * session may read; the server is asked for every key. */
TEST_F(TevdbSessionTest, ASessionsPatternIsMatchedHereAndBounded)
{
    redis({"HSET", "network.config", "ipRecoveryEnabled", "TRUE"});
    // Someone else's session, written directly. It matches the first pattern below as well, so its
    // absence from the output is due to the rights and not to the pattern.
    redis({"HSET", "session.07e40000000000000000000000000000", "id", "07e40000000000000000000000000000"});
    const std::string guest = "9e571000000000000000000000000000";
    createSession(guest);
    // In the first pattern "network.config" fits because 'n' lies in [n-s] and the 'c' after the
    // dot is not 'x'; the guest's own key fits with 's' and '9'. The second pattern is one byte
    // over the limit of 256.
    runCases({
        {{"-S", guest, "keys", "[n-s]e*.[^x]*"}, 0, "network.config\nsession." + guest + "\n", ""},
        {{"-S", guest, "keys", std::string(257, '*')}, 1, "",
         "the keys could not be listed (through a session: a pattern of at most 256 bytes, every [ closed)"},
        {{"-S", guest, "keys", "session.[0-9"}, 1, "", "every [ closed"},
    });
    // Three listings but one KEYS call: the two bad patterns are turned down before the server is
    // asked.
    EXPECT_EQ(server().commandCalls("keys"), 1);
}

TEST_F(TevdbSessionTest, ALoggedInUserGetsTheRightsOfItsLevel)
{
    addUser("alice", 0x0C, "secret");
    createSession("73310000000000000000000000000000");
    ExpectCase({{}, 0, "", ""}, tevdb({"session", "login", "73310000000000000000000000000000", "alice", "--password-stdin"}, "secret\n"));
    // Level 12 is enough to write network.config but not device.info, so the same session shows
    // both sides of the limit.
    runCases({
        {{"--session", "73310000000000000000000000000000", "set", "network.config", "ipRecoveryEnabled", "TRUE", "-t", "boolean"}, 0, "", ""},
        {{"-S", "73310000000000000000000000000000", "set", "device.info", "serial", "x"}, 1, "", "refused: this session may not write 'device.info'"},
        {{"-S", "73310000000000000000000000000000", "session", "show"}, 0, "~id 73310000000000000000000000000000\nuser alice\nttl \\d+\nlevel 12\n", ""},
        {{"-S", "missing", "keys"}, 1, "", "no session 'missing'"},
    });
    EXPECT_EQ(redis({"HGET", "network.config", "ipRecoveryEnabled"}), "TRUE");
    EXPECT_EQ(redis({"EXISTS", "device.info"}), "0");
    // Naming an unknown session must not bring it into being when the tool tries to act as it.
    EXPECT_EQ(redis({"EXISTS", "session.missing"}), "0");
}

/* The id from TEVDB_SESSION or from standard input ("--session -") acts
 * as "--session ID" does, and stays out of the process's arguments. */
TEST_F(TevdbSessionTest, ASessionIdFromTheEnvironmentOrStandardInputActsAsOnTheCommandLine)
{
    addUser("alice", 0x0C, "secret");
    createSession("73310000000000000000000000000000");
    ExpectCase({{}, 0, "", ""}, tevdb({"session", "login", "73310000000000000000000000000000", "alice", "--password-stdin"}, "secret\n"));
    // One way of handing over the id: the words put before the command, the variables added to the
    // environment, and the text on standard input.
    struct Way {
        const char *name;
        std::vector<std::string> option;
        std::vector<std::string> environment;
        std::string input;
    };
    // The last way has no newline, so the end of the input must end the id too.
    const Way ways[] = {
        {"--session ID", {"--session", "73310000000000000000000000000000"}, {}, ""},
        {"TEVDB_SESSION", {}, {"TEVDB_SESSION=73310000000000000000000000000000"}, ""},
        {"--session -", {"--session", "-"}, {}, "73310000000000000000000000000000\n"},
        {"-S- without a newline", {"-S-"}, {}, "73310000000000000000000000000000"},
    };
    // Each result depends on the session being in force: "session show" without one is a usage
    // error, and the two writes show what its level permits and forbids.
    const ToolCase commands[] = {
        {{"session", "show"}, 0, "~id 73310000000000000000000000000000\nuser alice\nttl \\d+\nlevel 12\n", ""},
        {{"set", "network.config", "ipRecoveryEnabled", "TRUE", "-t", "boolean"}, 0, "", ""},
        {{"set", "device.info", "serial", "x"}, 1, "", "refused: this session may not write 'device.info'"},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        for (const ToolCase &command : commands) {
            // The command line is put together here because the fixture's tevdb() has no parameter
            // for environment variables.
            std::vector<std::string> words = {TEVDB_INSTALLED, "--socket", server().socketPath()};
            words.insert(words.end(), way.option.begin(), way.option.end());
            words.insert(words.end(), command.words.begin(), command.words.end());
            // Standard input comes from the way and not from the command, whose own input stays
            // empty.
            ExpectCase(command, RunProgram(words, way.input, way.environment));
        }
    }
    EXPECT_EQ(redis({"HGET", "network.config", "ipRecoveryEnabled"}), "TRUE");
    EXPECT_EQ(redis({"EXISTS", "device.info"}), "0");
}

TEST_F(TevdbSessionTest, WhichSessionIdCountsAndWhatIsRefused)
{
    addUser("alice", 0x0C);
    // Two sessions, so that the id printed tells which source was used.
    createSession("73310000000000000000000000000000");
    createSession("73320000000000000000000000000000");
    struct Case {
        ToolCase call;
        std::vector<std::string> environment;
    };
    const std::string other = "TEVDB_SESSION=73320000000000000000000000000000";
    // With the variable naming the second session, the first three cases must show another id. An
    // unknown id from the variable gives status 1, like one on the command line. On standard input
    // just the newline is taken off: "\r\n" leaves a '\r' in the id, which is refused with status
    // 2, and 300 letters exceed the 255 allowed.
    const Case cases[] = {
        /* The command line wins over the environment. */
        {{{"--session", "73310000000000000000000000000000", "session", "show"}, 0, "~id 73310000000000000000000000000000\n[\\s\\S]*", ""}, {other}},
        {{{"--session", "-", "session", "show"}, 0, "~id 73310000000000000000000000000000\n[\\s\\S]*", "", "73310000000000000000000000000000\n"}, {other}},
        {{{"--user", "alice", "session", "show"}, 0, "~id [0-9a-f]{32}\nuser alice\n[\\s\\S]*", ""}, {other}},
        /* Empty: as if unset. */
        {{{"session", "show"}, 2, "", "which session?"}, {"TEVDB_SESSION="}},
        {{{"keys"}, 1, "", "no session 'gone'"}, {"TEVDB_SESSION=gone"}},
        {{{"--session", "-", "keys"}, 2, "", "--session -: no session id on standard input", ""}, {}},
        {{{"--session", "-", "keys"}, 2, "", "session id", "\n"}, {}},
        {{{"--session", "-", "keys"}, 2, "", "session id", "73310000000000000000000000000000\r\n"}, {}},
        {{{"--session", "-", "keys"}, 2, "", "longer than 255 bytes", std::string(300, 'a') + "\n"}, {}},
        /* Refused before anything is read. */
        {{{"--session", "-", "--user", "alice", "keys"}, 2, "", "give either --session or --user", "73310000000000000000000000000000\n"}, {}},
    };
    for (const Case &test : cases) {
        std::vector<std::string> words = {TEVDB_INSTALLED, "--socket", server().socketPath()};
        words.insert(words.end(), test.call.words.begin(), test.call.words.end());
        // ExpectCase names only the words in a failure, and several cases differ by their
        // environment.
        SCOPED_TRACE(test.environment.empty() ? "" : test.environment[0]);
        ExpectCase(test.call, RunProgram(words, test.call.input, test.environment));
    }
    EXPECT_EQ(redis({"EXISTS", "session.gone"}), "0");
    // The --user case ran while the variable named this session; alice was logged in to a new one
    // and not to this.
    EXPECT_EQ(redis({"HEXISTS", "session.73320000000000000000000000000000", "authUserId"}), "0");
}

/* --user: the user's rights without its password, in a session that is
 * gone afterwards. */
TEST_F(TevdbSessionTest, ActingAsAUserLeavesNoSessionBehind)
{
    // 0x10 is the "level 16" shown below. It may read plix.state and network.config but not write
    // the latter, and secret.store is missing from its list.
    addUser("alice", 0x10);
    redis({"HSET", "plix.state", "connected", "TRUE"});
    redis({"HSET", "network.config", "ipRecoveryEnabled", "TRUE"});
    redis({"HSET", "secret.store", "key", "x"});
    // Every call that succeeds in acting as alice does so in a session of its own, which exists
    // while the command runs and therefore appears in the key list and in "session show".
    runCases({
        {{"--user", "alice", "get", "plix.state", "connected"}, 0, "TRUE\n", ""},
        {{"--user", "alice", "set", "network.config", "ipRecoveryEnabled", "FALSE"}, 1, "", "refused"},
        {{"-u", "alice", "keys", "-j"}, 0, "~\\[\"network.config\",\"plix.state\",\"session.[0-9a-f]{32}\"\\]\n", ""},
        {{"-u", "alice", "session", "show"}, 0, "~id [0-9a-f]{32}\nuser alice\nttl \\d+\nlevel 16\n", ""},
        {{"--user", "nobody", "keys"}, 1, "", "--user nobody: Unable to find user by ID"},
    });
    // Searched by pattern because the ids are chosen by the tool. It covers the refused write and
    // the unknown user too, so failing calls must clean up as well.
    EXPECT_EQ(redis({"KEYS", "session.*"}), "");
    EXPECT_EQ(redis({"HGET", "network.config", "ipRecoveryEnabled"}), "TRUE");
}

} // namespace

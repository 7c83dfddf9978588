// SPDX-License-Identifier: MIT
/*
 * tevdb: help, the server endpoint, and a server that is not there.
 */
#include "TevdbTestSupport.h"

namespace {

using TevdbCommandLineTest = TevdbTest;

// Runs the installed tool through tevdbAt, which adds no server option, so each case names its own
// endpoint or none, and ExpectCase compares the outcome. Help is checked by counting connections
// on the fixture's server, TCP by starting a second server, and failure by naming endpoints where
// nothing listens. The exit status tells the outcomes apart: 2 for a command line that is wrong in
// itself, 1 for a server that does not answer.
TEST_F(TevdbCommandLineTest, HelpForTheToolAGroupAndEachCommand)
{
    // The '~' patterns must match the whole output, and '.' does not match a newline in them,
    // hence [\s\S]* for the remaining lines.
    const ToolCase cases[] = {
        {{"--help"}, 0, "~Usage: tevdb \\[OPTIONS\\] COMMAND[\\s\\S]*Exit status: 0 success; 1 not found[\\s\\S]*", ""},
        {{"help"}, 0, "~Usage: tevdb [\\s\\S]*  session login ID USER[\\s\\S]*", ""},
        {{"get", "--help"}, 0, "~Usage: tevdb get KEY \\[SUBKEY\\] \\[-t TYPE\\]\n\nPrint a value\\.\n[\\s\\S]*", ""},
        {{"help", "get"}, 0, "~Usage: tevdb get KEY[\\s\\S]*", ""},
        {{"user", "--help"}, 0, "~Users:\n  user add NAME[\\s\\S]*", ""},
        {{"help", "user", "passwd"}, 0, "~Usage: tevdb user passwd NAME[\\s\\S]*--password-stdin[\\s\\S]*", ""},
        {{"session", "login", "-h"}, 0, "~Usage: tevdb session login ID USER[\\s\\S]*", ""},
        {{"--version"}, 0, "~tevdb [0-9.]+\n", ""},
        {{}, 2, "", "tevdb: no command"},
        {{"help", "bogus"}, 2, "", "unknown command 'bogus'"},
        {{"user"}, 2, "", "'user' needs a command"},
    };
    // infoValue connects to ask, and this reading already counts that connection, so one more is
    // expected from the second reading.
    long long connections = server().infoValue("stats", "total_connections_received");
    for (const ToolCase &expected : cases)
        ExpectCase(expected, tevdbAt(expected.words));
    /* Only the count's own query: help needs no server. */
    EXPECT_EQ(server().infoValue("stats", "total_connections_received"), connections + 1);
}

TEST_F(TevdbCommandLineTest, ATcpEndpointIsReachedWithHostAndPort)
{
    int port = FreeTcpPort();
    ASSERT_GT(port, 0);
    RedisServer tcp(RedisServer::Endpoints{false, "", port});
    ASSERT_TRUE(tcp.start());
    std::string portText = std::to_string(port);
    ExpectCase({{}, 0, "", ""}, tevdbAt({"--host", "127.0.0.1", "--port", portText, "set", "device.test", "v", "7"}));
    // Asked of the second server itself: a value stored on the fixture's server would not be found
    // here.
    EXPECT_EQ(tcp.command({"HGET", "device.test", "v"}), "7");
    ExpectCase({{}, 0, "7\n", ""}, tevdbAt({"-p", portText, "get", "device.test", "v", "-t", "integer"}));
    // The last case uses the port that works, so only its combination with --socket can be what is
    // refused.
    const ToolCase badEndpoints[] = {
        {{"--host", "localhost", "get", "k"}, 2, "", "--host 'localhost' is not an IPv4 address"},
        {{"--port", "70000", "get", "k"}, 2, "", "--port 70000 is not a port"},
        {{"--socket", "/x", "--port", portText, "get", "k"}, 2, "", "either --socket or --host/--port"},
    };
    for (const ToolCase &expected : badEndpoints)
        ExpectCase(expected, tevdbAt(expected.words));
}

/* No server: a clear message and exit status 1 for every command that
 * needs one; a usage error stays a usage error. */
TEST_F(TevdbCommandLineTest, AMissingServerIsReportedWithExitStatusOne)
{
    std::string socket = server().directory() + "/no-server.sock";
    std::string port = std::to_string(FreeTcpPort());
    // The last case shows the order of checks: "x" is rejected as an integer before the dead
    // socket matters, so it gives 2 and not 1.
    const ToolCase cases[] = {
        {{"--socket", socket, "get", "device.test", "v"}, 1, "", "no database server answers at " + socket},
        {{"--socket", socket, "set", "device.test", "v", "1"}, 1, "", "no database server answers"},
        {{"--socket", socket, "user", "list"}, 1, "", "no database server answers"},
        {{"--socket", socket, "--session", "abc", "keys"}, 1, "", "no database server answers"},
        {{"--port", port, "exists", "k"}, 1, "", "no database server answers at 127.0.0.1:" + port},
        {{"--socket", socket, "set", "device.test", "v", "x", "-t", "integer"}, 2, "", "is not a 32-bit integer"},
    };
    for (const ToolCase &expected : cases)
        ExpectCase(expected, tevdbAt(expected.words));
}

} // namespace

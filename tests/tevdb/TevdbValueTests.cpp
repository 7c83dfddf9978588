// SPDX-License-Identifier: MIT
/*
 * tevdb: values, keys and sets, through the installed executable against
 * a real redis-server.
 */
#include "TevdbTestSupport.h"

namespace {

using TevdbValueTest = TevdbTest;

/* ---- Typed values ---- */

struct Encoding {
    // The word given after -t or --type, both when storing and when reading back.
    const char *type;
    const char *given;
    // A std::string and not a C string, because the bytes row starts with a zero byte and needs
    // its length given.
    std::string stored; /* the bytes in Redis */
    // What "get" prints, with its newline. It can differ from both the input and the stored text:
    // "off" is stored as FALSE and printed as "false".
    const char *printed;
};

TEST_F(TevdbValueTest, EachTypeIsStoredInTheClientsEncodingAndReadBackWithItsReader)
{
    // The rows hold the lowest 32-bit and the highest 64-bit integer, and doubles whose stored
    // form differs from the printed one: 15 is stored as 15.0 and printed as 15, and -1e300 is
    // stored as -1.0e+300 and printed as -1e+300.
    const Encoding encodings[] = {
        {"text", "grüße, world", "grüße, world", "grüße, world\n"},
        {"boolean", "true", "TRUE", "true\n"},
        {"boolean", "off", "FALSE", "false\n"},
        {"integer", "-2147483648", "-2147483648", "-2147483648\n"},
        {"long", "9223372036854775807", "9223372036854775807", "9223372036854775807\n"},
        {"double", "15", "15.0", "15\n"},
        {"double", "0.1", "0.1", "0.1\n"},
        {"double", "-1e300", "-1.0e+300", "-1e+300\n"},
        {"bytes", "00ff0a", std::string("\x00\xff\n", 3), "00ff0a\n"},
    };
    int field = 0;
    for (const Encoding &encoding : encodings) {
        // Each row gets its own sub-key, v0 to v8, so no row can read back a value left by
        // another.
        std::string subKey = "v" + std::to_string(field++);
        SCOPED_TRACE(std::string(encoding.type) + " " + encoding.given);
        ExpectCase({{}, 0, "", ""}, tevdb({"set", "device.test", subKey, encoding.given, "-t", encoding.type}));
        // The raw field is compared before the tool reads it, since a wrong encoding that the tool
        // itself understood would pass the round trip.
        EXPECT_EQ(redis({"HGET", "device.test", subKey}), encoding.stored);
        ExpectCase({{}, 0, encoding.printed, ""}, tevdb({"get", "device.test", subKey, "--type", encoding.type}));
    }
    /* Without a sub-key: the plain value under the key. */
    ExpectCase({{}, 0, "", ""}, tevdb({"set", "device.name", "logger one"}));
    // GET answers only for a string key, so this also shows that no hash was created.
    EXPECT_EQ(redis({"GET", "device.name"}), "logger one");
    ExpectCase({{}, 0, "logger one\n", ""}, tevdb({"get", "device.name"}));
}

/* What a program reading with each type gets from texts other programs
 * stored: the tool shows the client's reading, not its own. */
TEST_F(TevdbValueTest, GetShowsWhatTheClientsReaderOfTheTypeGives)
{
    // Written by redis-style commands and not by the tool, so the fields can hold texts that "set"
    // would refuse for the type, such as "12abc" for a number.
    redis({"HSET", "device.state", "flag", "true", "count", "12abc", "word", "abc", "big", "99999999999", "ratio",
           "2.5", "none", ""});
    // Reading is lenient where writing is strict. "12abc" gives its leading 12, "abc" gives 0 or
    // false, 99999999999 is held at the 32-bit maximum 2147483647 but fits a long, and 2.5 read as
    // an integer loses its fraction. An empty value is still a value: it prints an empty line with
    // status 0.
    runCases({
        {{"get", "device.state", "flag", "-t", "boolean"}, 0, "true\n", ""},
        {{"get", "device.state", "word", "-t", "boolean"}, 0, "false\n", ""},
        {{"get", "device.state", "count", "-t", "integer"}, 0, "12\n", ""},
        {{"get", "device.state", "word", "-t", "integer"}, 0, "0\n", ""},
        {{"get", "device.state", "big", "-t", "integer"}, 0, "2147483647\n", ""},
        {{"get", "device.state", "big", "-t", "long"}, 0, "99999999999\n", ""},
        {{"get", "device.state", "ratio", "-t", "integer"}, 0, "2\n", ""},
        {{"get", "device.state", "ratio", "-t", "double"}, 0, "2.5\n", ""},
        {{"get", "device.state", "none"}, 0, "\n", ""},
        {{"get", "device.state", "none", "-t", "bytes"}, 0, "\n", ""},
    });
    /* A value the device's programs wrote through the client. */
    ASSERT_TRUE(DatabaseSetDoubleValue(database_, OBSTR("logger.state"), OBSTR("lastPacketAccess"), 788918400.25));
    // The fraction .25 is exact in binary, so the full digits must come back. Printing with only
    // six significant digits would give 7.88918e+08.
    ExpectCase({{}, 0, "788918400.25\n", ""}, tevdb({"get", "logger.state", "lastPacketAccess", "-t", "double"}));
}

TEST_F(TevdbValueTest, MissingValuesAndOtherKindsAreNotFoundWithExitStatusOne)
{
    // One key of each kind the cases need: a hash, a set, and a hash field whose bytes are not
    // UTF-8.
    redis({"HSET", "network.config", "ipRecoveryEnabled", "TRUE"});
    redis({"SADD", "groups", "admin"});
    redis({"HSET", "device.raw", "blob", "\xff\xfe"});
    // A missing sub-key, a missing key and a key of another kind each have their own message, but
    // all give status 1. The blob fails as text and succeeds as bytes, so the failure lies in the
    // reading and not in the stored value. Writing a sub-key into a set is refused as well.
    runCases({
        {{"get", "network.config", "missing"}, 1, "", "network.config missing: not found"},
        {{"get", "missing"}, 1, "", "missing: not found"},
        {{"get", "network.config"}, 1, "", "network.config: holds no plain value"},
        {{"get", "groups", "-t", "integer"}, 1, "", "groups: holds no plain value"},
        {{"get", "device.raw", "blob"}, 1, "", "not UTF-8 text (try -t bytes)"},
        {{"get", "device.raw", "blob", "-t", "bytes"}, 0, "fffe\n", ""},
        {{"set", "groups", "member", "x"}, 1, "", "groups member: not written"},
    });
}

/* ---- Keys ---- */

TEST_F(TevdbValueTest, KeyCommandsFromExistenceToRenaming)
{
    // The hash is the occupied target for the rename cases, and the plain key is what gets
    // renamed.
    redis({"HSET", "network.config", "ipRecoveryEnabled", "TRUE", "ipRecoveryInterval", "15.0"});
    redis({"SET", "plain", "1"});
    // The cases form one sequence. "exists" answers "false" on standard output with status 1 and
    // no error text, unlike the other commands on a missing key. The ttl pattern allows one second
    // to pass, 100000 or 99999. A rename onto the hash fails until --force is given, after which
    // "get" reads the plain value 1 there; the second "del" then finds nothing.
    runCases({
        {{"exists", "network.config", "ipRecoveryEnabled"}, 0, "true\n", ""},
        {{"exists", "network.config", "missing"}, 1, "false\n", ""},
        {{"exists", "plain"}, 0, "true\n", ""},
        {{"keys"}, 0, "network.config\nplain\n", ""},
        {{"keys", "net*"}, 0, "network.config\n", ""},
        {{"keys", "nothing*"}, 0, "", ""},
        {{"subkeys", "network.config"}, 0, "ipRecoveryEnabled\nipRecoveryInterval\n", ""},
        {{"subkeys", "plain"}, 1, "", "plain: holds no hash"},
        {{"subkeys", "missing"}, 1, "", "missing: not found"},
        {{"ttl", "plain"}, 0, "none\n", ""},
        {{"expire", "plain", "100000"}, 0, "", ""},
        {{"ttl", "plain"}, 0, "~(100000|99999)\n", ""},
        {{"expire", "missing", "10"}, 1, "", "missing: not found"},
        {{"ttl", "missing"}, 1, "", "missing: not found"},
        {{"rename", "plain", "network.config"}, 1, "", "network.config: exists (--force replaces it)"},
        {{"rename", "missing", "other"}, 1, "", "missing: not found"},
        {{"rename", "plain", "renamed"}, 0, "", ""},
        {{"get", "renamed"}, 0, "1\n", ""},
        {{"rename", "renamed", "network.config", "--force"}, 0, "", ""},
        {{"get", "network.config"}, 0, "1\n", ""},
        {{"del", "network.config"}, 0, "", ""},
        {{"del", "network.config"}, 1, "", "network.config: not found"},
        {{"exists", "network.config"}, 1, "false\n", ""},
    });
    redis({"HSET", "device.info", "serial", "TEV2-1", "model", "2"});
    // With a sub-key, "del" removes that field only; the key stays because "serial" is still in
    // it.
    runCases({
        {{"del", "device.info", "model"}, 0, "", ""},
        {{"subkeys", "device.info"}, 0, "serial\n", ""},
    });
    // Nothing else may remain: the old names "plain" and "renamed" must have gone with the
    // renames.
    EXPECT_EQ(redis({"KEYS", "*"}), "device.info");
}

TEST_F(TevdbValueTest, SetMembersAreAddedListedAndRemoved)
{
    // A string key, for the two cases that use a set command on the wrong kind.
    redis({"SET", "plain", "1"});
    // "operators" is added first but listed second, so the output is sorted and not in order of
    // insertion. Removing someone who is no member is an error with status 1, and the set is left
    // as it was.
    runCases({
        {{"members", "groups"}, 1, "", "groups: not found"},
        {{"add-member", "groups", "operators"}, 0, "", ""},
        {{"add-member", "groups", "admin"}, 0, "", ""},
        {{"members", "groups"}, 0, "admin\noperators\n", ""},
        {{"remove-member", "groups", "nobody"}, 1, "", "groups: 'nobody' is no member"},
        {{"remove-member", "groups", "admin"}, 0, "", ""},
        {{"members", "groups"}, 0, "operators\n", ""},
        {{"add-member", "plain", "x"}, 1, "", "plain: holds no set"},
        {{"members", "plain"}, 1, "", "plain: holds no set"},
    });
    EXPECT_EQ(redis({"SMEMBERS", "groups"}), "operators");
}

/* ---- JSON ---- */

TEST_F(TevdbValueTest, JsonOutputEscapesTextAndGivesBytesInHexadecimal)
{
    redis({"HSET", "device.text", "label", std::string("say \"hi\"\\\n\t\x01 \xc3\xa9")});
    // The length 2 is needed because the blob begins with a zero byte; without it the string would
    // be empty.
    redis({"HSET", "device.text", "blob", std::string("\x00\x7f", 2), "ratio", "0.5", "flag", "TRUE"});
    redis({"SADD", "groups", "b\"1", "a"});
    // Doubles and booleans appear as bare JSON values, bytes as a quoted string of hexadecimal
    // digits. What is absent becomes null: the subKey when only a key is asked for, the ttl when
    // no expiry is set. A pattern that matches nothing gives an empty array with status 0, not an
    // error.
    runCases({
        {{"get", "device.text", "label", "--json"},
         0,
         "{\"key\":\"device.text\",\"subKey\":\"label\",\"type\":\"text\","
         "\"value\":\"say \\\"hi\\\"\\\\\\n\\t\\u0001 \xc3\xa9\"}\n",
         ""},
        {{"get", "device.text", "blob", "-t", "bytes", "-j"},
         0,
         "{\"key\":\"device.text\",\"subKey\":\"blob\",\"type\":\"bytes\",\"value\":\"007f\"}\n",
         ""},
        {{"get", "device.text", "ratio", "-t", "double", "-j"},
         0,
         "{\"key\":\"device.text\",\"subKey\":\"ratio\",\"type\":\"double\",\"value\":0.5}\n",
         ""},
        {{"get", "device.text", "flag", "-t", "boolean", "-j"},
         0,
         "{\"key\":\"device.text\",\"subKey\":\"flag\",\"type\":\"boolean\",\"value\":true}\n",
         ""},
        {{"exists", "device.text", "-j"}, 0, "{\"key\":\"device.text\",\"subKey\":null,\"exists\":true}\n", ""},
        {{"ttl", "device.text", "-j"}, 0, "{\"key\":\"device.text\",\"ttl\":null}\n", ""},
        {{"keys", "-j"}, 0, "[\"device.text\",\"groups\"]\n", ""},
        {{"members", "groups", "-j"}, 0, "[\"a\",\"b\\\"1\"]\n", ""},
        {{"keys", "nothing", "-j"}, 0, "[]\n", ""},
    });
}

/* ---- Bad input ---- */

TEST_F(TevdbValueTest, BadInputIsAUsageErrorAndWritesNothing)
{
    // The integer rows lie just outside the range: 2147483648 and -2147483649 miss 32 bits by one,
    // and 9223372036854775808 misses 64 bits by one. 1e999 is too large for a double. As bytes,
    // "0g" has a bad digit and "abc" an odd number of digits. "12abc" is refused here as a double,
    // although "get" reads such a stored text leniently as an integer.
    const ToolCase cases[] = {
        {{"set", "device.test", "v", "1", "-t", "float"}, 2, "", "unknown type 'float'"},
        {{"set", "device.test", "v", "abc", "-t", "integer"}, 2, "", "is not a 32-bit integer"},
        {{"set", "device.test", "v", "2147483648", "-t", "integer"}, 2, "", "is not a 32-bit integer"},
        {{"set", "device.test", "v", "-2147483649", "-t", "integer"}, 2, "", "is not a 32-bit integer"},
        {{"set", "device.test", "v", "1.5", "-t", "integer"}, 2, "", "is not a 32-bit integer"},
        {{"set", "device.test", "v", "9223372036854775808", "-t", "long"}, 2, "", "is not a 64-bit integer"},
        {{"set", "device.test", "v", "inf", "-t", "double"}, 2, "", "is not a finite double"},
        {{"set", "device.test", "v", "nan", "-t", "double"}, 2, "", "is not a finite double"},
        {{"set", "device.test", "v", "1e999", "-t", "double"}, 2, "", "is not a finite double"},
        {{"set", "device.test", "v", "12abc", "-t", "double"}, 2, "", "is not a finite double"},
        {{"set", "device.test", "v", "maybe", "-t", "boolean"}, 2, "", "is not a boolean"},
        {{"set", "device.test", "v", "0g", "-t", "bytes"}, 2, "", "is not bytes as hexadecimal"},
        {{"set", "device.test", "v", "abc", "-t", "bytes"}, 2, "", "is not bytes as hexadecimal"},
        {{"set", "device.test", "v", "\xff\xfe"}, 2, "", "the value is not text in UTF-8"},
        {{"set", "device.\xff", "v", "x"}, 2, "", "the key is not valid UTF-8"},
        {{"set", "", "v", "x"}, 2, "", "the key is empty"},
        {{"set", "device.test", "a\nb", "x"}, 2, "", "the sub-key holds a control character"},
        {{"frobnicate"}, 2, "", "unknown command 'frobnicate'"},
        {{"user", "frobnicate"}, 2, "", "unknown command 'user frobnicate'"},
        {{"set", "device.test"}, 2, "", "missing arguments for 'set'"},
        {{"set", "a", "b", "c", "d"}, 2, "", "too many arguments for 'set'"},
        {{"get", "device.test", "--bogus"}, 2, "", "unknown option '--bogus'"},
        {{"get", "device.test", "-x"}, 2, "", "unknown option '-x'"},
        {{"get", "device.test", "-t"}, 2, "", "option '-t' needs a value"},
        {{"get", "device.test", "--method", "sha256"}, 2, "", "option --method does not go with 'get'"},
        {{"expire", "device.test", "0"}, 2, "", "seconds must be 1 or more"},
        {{"user", "set-level", "alice", "2147483648"}, 2, "", "is not a 32-bit integer"},
        {{"user", "passwd", "alice", "-m", "md4"}, 2, "", "unknown password method 'md4'"},
        {{"user", "add", "alice.config"}, 2, "", "may not end in '.config'"},
        {{"--session", "a", "--user", "b", "get", "device.test"}, 2, "", "either --session or --user"},
        {{"--session", "a\tb", "get", "device.test"}, 2, "", "the session id holds a control character"},
        {{"--user", "", "get", "device.test"}, 2, "", "the user name is empty"},
    };
    // Each case is a separate run of the tool with no input, and all must fail with status 2 on
    // their words alone.
    for (const ToolCase &expected : cases)
        ExpectCase(expected, tevdb(expected.words));
    // No record is prepared in this test, so an empty database means that none of the runs left
    // anything behind.
    EXPECT_EQ(redis({"DBSIZE"}), "0");
    // An empty database alone would not reveal a write that was undone or a delete that found
    // nothing, so the server's own call counts must be zero too. Seeding data here through one of
    // these commands would break that.
    for (const char *command : {"set", "hset", "sadd", "del", "hdel", "expire"})
        EXPECT_EQ(server().commandCalls(command), 0) << command;
}

/* A value that begins with '-': numbers are words, anything else follows "--". */
TEST_F(TevdbValueTest, NegativeNumbersAreValuesAndDashDashEndsTheOptions)
{
    // "-5" and "-.5" are accepted as values without help, and options may still follow them.
    // "-dash-" is no number, so it needs "--" before it.
    runCases({
        {{"set", "device.test", "n", "-5", "-t", "integer"}, 0, "", ""},
        {{"set", "device.test", "d", "-.5", "-t", "double"}, 0, "", ""},
        {{"set", "device.test", "t", "--", "-dash-"}, 0, "", ""},
    });
    EXPECT_EQ(redis({"HGET", "device.test", "n"}), "-5");
    // The value was given as -.5 and is stored as -0.5: it passes through a double and is not
    // copied as typed.
    EXPECT_EQ(redis({"HGET", "device.test", "d"}), "-0.5");
    EXPECT_EQ(redis({"HGET", "device.test", "t"}), "-dash-");
}

} // namespace

/* The events list as tevfleet will send it: in its order, not sorted, a
 * control byte escaped on a terminal's behalf as any value is. */
TEST_F(TevdbValueTest, EventsAreListedOldestFirst)
{
    // A missing list counts as no events, with empty output and status 0, whereas "get" or
    // "members" on a missing key fails.
    runCases({{{"events"}, 0, "", ""}});
    // RPUSH appends in argument order, so the event with seq 7 is the older one and must come
    // first.
    redis({"RPUSH", "fleet.events.info", R"({"seq":7,"time":1,"event":"dropped","count":6})",
           R"({"seq":8,"time":2,"event":"erase","held":6})"});
    // Plain output prints each entry as stored, one to a line. With --json each entry becomes a
    // string inside an array, its quotes escaped, and not a nested object. An extra argument gives
    // the message followed by the usage line.
    runCases({
        {{"events"}, 0, "{\"seq\":7,\"time\":1,\"event\":\"dropped\",\"count\":6}\n{\"seq\":8,\"time\":2,\"event\":\"erase\",\"held\":6}\n", ""},
        {{"--json", "events"}, 0,
         "[\"{\\\"seq\\\":7,\\\"time\\\":1,\\\"event\\\":\\\"dropped\\\",\\\"count\\\":6}\",\"{\\\"seq\\\":8,\\\"time\\\":2,\\\"event\\\":\\\"erase\\\",\\\"held\\\":6}\"]\n",
         ""},
        {{"events", "extra"}, 2, "", "too many arguments for 'events'\nUsage: tevdb events\n"},
    });
    // SET replaces a key of whatever kind, so the list is now a plain string and the command must
    // report the wrong kind.
    redis({"SET", "fleet.events.info", "x"});
    runCases({{{"events"}, 1, "", "fleet.events.info: holds no list"}});
    // The failed listing must leave the value untouched.
    EXPECT_EQ(redis({"GET", "fleet.events.info"}), "x");
}

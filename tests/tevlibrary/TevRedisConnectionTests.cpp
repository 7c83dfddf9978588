// SPDX-License-Identifier: MIT
/*
 * The device library's Redis connection against a real redis-server:
 * reply mapping, argument encodings and counts, commands that must not be
 * sent, reconnection after a server restart, commands never sent twice,
 * reply timeouts and the allocator replies come from.
 */
#include <TevLibrary/TevLibrary.h>
#include <ObelCoreFoundation/OBTest.h>

#include "Accounts.h"
#include "PrivateWorld.h"
#include "RedisRelay.h"
#include "RedisServer.h"
#include "ReplyTestSupport.h"

#include <ObelCoreFoundation/OBHolder.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;

// A nullptr answers false, so a test can tell a nil reply, which is an object, from a command that
// gave no reply at all.
bool IsNull(OBTypeRef object)
{
    return object != nullptr && OBGetTypeID(object) == OBNullGetTypeID();
}

// Asked before a reply is used as an OBArrayRef: the static_cast that does so checks nothing at
// run time, so a reply of another type has to be stopped here.
bool IsArray(OBTypeRef object)
{
    return object != nullptr && OBGetTypeID(object) == OBArrayGetTypeID();
}

// The fixture gives a test its own server and one open connection to it, so keys and command
// counts start afresh. Googletest makes a new fixture object for each test, and TearDown runs
// before the members are destroyed, so the connection goes while its server is still there.
class RedisConnectionTest : public ::testing::Test {
protected:
    // Runs once per test suite, not once per program. The suites derived from this class inherit
    // it, so both calls are made several times in one process, in this order each time.
    static void SetUpTestSuite()
    {
        OBInitialize();
        TevInitialize();
    }

    // The order matters: the connection is made at creation, so the server must already be
    // listening. A failed assertion leaves SetUp early with connection_ still null.
    void SetUp() override
    {
        ASSERT_TRUE(server_.start());
        connection_ = Connect();
        ASSERT_NE(connection_, nullptr);
    }

    void TearDown() override
    {
        // Googletest calls TearDown even when SetUp failed, and connection_ is then still null.
        // Tests that have invalidated the connection themselves come through here as well, so it
        // is invalidated a second time.
        if (connection_ != nullptr) {
            TevRedisConnectionInvalidate(connection_);
            OBRelease(connection_);
        }
    }

    // The caller owns the connection returned and has to invalidate and release it, as TearDown
    // does for connection_.
    TevRedisConnectionRef Connect() const { return ConnectTo(server_.socketPath()); }

    // Takes the path as an argument so that tests can aim at something other than the server's own
    // socket: the relay, or a file planted in the server's directory. The path object is held
    // until the call has returned.
    static TevRedisConnectionRef ConnectTo(const std::string &socketPath)
    {
        Owned path = MakeString(socketPath);
        return TevRedisConnectionCreateConnectedToUnixSocket(nullptr, static_cast<OBStringRef>(path.get()));
    }

    // The list holds plain pointers, so the caller keeps every argument alive, usually in an
    // Owned, until this returns. The reply is held by the Owned given back, and one that compares
    // equal to nullptr means the command gave no reply.
    Owned Send(std::initializer_list<OBTypeRef> arguments) const
    {
        std::vector<OBTypeRef> argv(arguments);
        return Owned(TevRedisConnectionSendCommand(connection_, int32_t(argv.size()), argv.data()));
    }

    /* Commands the server ran while `action` ran (0: nothing was sent). */
    long long CommandsDuring(const std::function<void()> &action) const
    {
        // Worked through: if the first INFO reads 10, it is itself counted as the 11th command.
        // With an idle action the second INFO reads 11, and 11 - 10 - 1 is 0; one command in
        // between makes it 12 and the result 1. Any other client talking to the server meanwhile
        // would spoil the count.
        long long before = server_.infoValue("stats", "total_commands_processed");
        action();
        /* The INFO that read `before` is counted by the second one. */
        return server_.infoValue("stats", "total_commands_processed") - before - 1;
    }

    RedisServer server_;
    // Holds one reference, given up in TearDown. Tests that need a connection made under other
    // conditions make a second one and release it themselves.
    TevRedisConnectionRef connection_ = nullptr;
};

/* ---- Replies ---- */

class BinaryRoundTrip : public RedisConnectionTest, public ::testing::WithParamInterface<std::string> {};

std::string AllByteValues()
{
    std::string bytes;
    // The counter is an int because an 8-bit one would wrap round before reaching 256 and the loop
    // would not end.
    for (int i = 0; i < 256; i++)
        bytes.push_back(char(i));
    return bytes;
}

// 131 is odd, so the low byte of i * 131 takes all 256 values before it repeats: 0, 131, 6 (262 -
// 256), 137 and so on. Zero bytes and line ends therefore turn up all through the value, and
// neighbouring bytes differ, so a lost or moved byte shows in the comparison.
std::string LargeValue()
{
    std::string bytes(300000, '\0');
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = char((i * 131) & 0xFF);
    return bytes;
}

// The s suffix makes each literal a std::string of its full length; as a plain C string
// "a\0b\0\0c" would end after the a. The value made of "$5" and "*1" lines looks like protocol
// headers, so it arrives whole only if the length sent before it decides where it ends.
INSTANTIATE_TEST_SUITE_P(Values, BinaryRoundTrip,
                         ::testing::Values(""s, "plain text"s, "\0"s, "a\0b\0\0c"s, "\x80\xff\xfe\xc0\xc1\xf5"s,
                                           "\r\n$5\r\n*1\r\n"s, AllByteValues(), LargeValue()));

// The value is read back twice, once by the test's own client and once by the library. A change
// made while sending and undone while receiving would pass the second check, but not the first.
TEST_P(BinaryRoundTrip, StringKeyAndValueAreSentAndReadBackByteExact)
{
    const std::string &value = GetParam();
    Owned data = MakeData(value);
    Owned set = Send({OBSTR("SET"), OBSTR("binary"), data.get()});
    ASSERT_NE(set, nullptr);
    // The length is asked for apart from the bytes: "a\0b\0\0c" has to give 6, where a value cut
    // at its first zero byte would give 1.
    EXPECT_EQ(server_.command({"STRLEN", "binary"}), std::to_string(value.size()));
    EXPECT_EQ(server_.command({"GET", "binary"}), value);

    Owned reply = Send({OBSTR("GET"), OBSTR("binary")});
    EXPECT_EQ(DataBytes(reply.get()), value);
}

TEST_P(BinaryRoundTrip, HashKeyFieldAndValueWithZeroBytesStayByteExact)
{
    // The key has five fixed bytes, one of them zero, and up to eight from the parameter, so it is
    // 5 to 13 bytes long even for the 300000-byte value. For a shorter parameter, the empty one
    // included, substr gives whatever there is.
    const std::string key = "k\0ey\xff"s + GetParam().substr(0, 8);
    const std::string field = "\0f\x80"s;
    Owned keyData = MakeData(key), fieldData = MakeData(field), value = MakeData(GetParam());
    ASSERT_NE(Send({OBSTR("HSET"), keyData.get(), fieldData.get(), value.get()}), nullptr);
    EXPECT_EQ(server_.command({"HGET", key, field}), GetParam());

    Owned reply = Send({OBSTR("HGET"), keyData.get(), fieldData.get()});
    EXPECT_EQ(DataBytes(reply.get()), GetParam());
    /* A key cut at its first zero byte would be another key. */
    EXPECT_EQ(server_.command({"EXISTS", key.substr(0, 1)}), "0");
}

TEST_F(RedisConnectionTest, NilRepliesBecomeTheNullObject)
{
    // The hash has to exist with another field in it, so that the HGET below is answered nil for
    // the missing field and not for a missing key.
    server_.command({"HSET", "hash", "present", "1"});
    Owned missingKey = Send({OBSTR("GET"), OBSTR("missing")});
    Owned missingField = Send({OBSTR("HGET"), OBSTR("hash"), OBSTR("absent")});
    Owned emptyList = Send({OBSTR("LPOP"), OBSTR("no-list")});
    // The list holds addresses, so no Owned has to be copied to go through the three replies.
    for (const Owned *reply : {&missingKey, &missingField, &emptyList}) {
        EXPECT_TRUE(IsNull(reply->get()));
        EXPECT_FALSE(DataBytes(reply->get()).has_value());
    }
}

TEST_F(RedisConnectionTest, IntegerRepliesBecomeNumbers)
{
    // The Owned that Send returns lives until the end of the whole statement, so the pointer is
    // still good while NumberValue reads it. A reply that is no number gives an empty optional,
    // which equals no integer, so it fails the comparison too.
    EXPECT_EQ(NumberValue(Send({OBSTR("EXISTS"), OBSTR("counter")}).get()), 0);
    EXPECT_EQ(NumberValue(Send({OBSTR("INCR"), OBSTR("counter")}).get()), 1);
    EXPECT_EQ(NumberValue(Send({OBSTR("EXISTS"), OBSTR("counter")}).get()), 1);
    EXPECT_EQ(NumberValue(Send({OBSTR("DECRBY"), OBSTR("counter"), OBSTR("5")}).get()), -4);
    // A double cannot hold the result: near 9000000000000000000 neighbouring doubles are 1024
    // apart, so the added 1 would be lost if the reply went through floating point. The value
    // still fits in a signed 64-bit integer.
    server_.command({"SET", "big", "9000000000000000000"});
    EXPECT_EQ(NumberValue(Send({OBSTR("INCR"), OBSTR("big")}).get()), 9000000000000000001LL);
}

// The elements include one with a zero byte, an empty one and one that is not valid UTF-8, so each
// has to keep its own length and stay raw data.
TEST_F(RedisConnectionTest, ArrayRepliesKeepTheirElementsInOrder)
{
    server_.command({"RPUSH", "list", "one", "t\0wo"s, "", "\xff"});
    Owned reply = Send({OBSTR("LRANGE"), OBSTR("list"), OBSTR("0"), OBSTR("-1")});
    ASSERT_TRUE(IsArray(reply.get()));
    auto array = static_cast<OBArrayRef>(reply.get());
    std::vector<std::string> expected = {"one", "t\0wo"s, "", "\xff"};
    // An assertion and not an expectation, because the loop below reads by index and must not go
    // past the end of a shorter array.
    ASSERT_EQ(OBArrayGetCount(array), OBIndex(expected.size()));
    for (size_t i = 0; i < expected.size(); i++)
        EXPECT_EQ(DataBytes(OBArrayGetValueAtIndex(array, OBIndex(i))), expected[i]) << "element " << i;
}

// Redis answers both commands with an array of no elements, which is not the same as nil. The
// mapping has to keep the two apart, so a caller can count the result without first testing for
// the null object.
TEST_F(RedisConnectionTest, EmptyArrayRepliesAreEmptyArrays)
{
    Owned members = Send({OBSTR("SMEMBERS"), OBSTR("no-set")});
    Owned keys = Send({OBSTR("KEYS"), OBSTR("nothing*")});
    for (const Owned *reply : {&members, &keys}) {
        ASSERT_TRUE(IsArray(reply->get()));
        EXPECT_EQ(OBArrayGetCount(static_cast<OBArrayRef>(reply->get())), 0);
    }
}

TEST_F(RedisConnectionTest, NestedArraysMapEveryElementKind)
{
    // One script gives each kind of element: Redis turns a Lua number into an integer, a table
    // into an array, false into nil and a string into a bulk string. The doubled backslash leaves
    // the escape for Lua to read, so the zero byte is made on the server. The last "0" says that
    // no keys follow.
    Owned reply = Send({OBSTR("EVAL"), OBSTR("return {7, {'a', 'b\\0c'}, {}, false, 'z'}"), OBSTR("0")});
    ASSERT_TRUE(IsArray(reply.get()));
    auto outer = static_cast<OBArrayRef>(reply.get());
    ASSERT_EQ(OBArrayGetCount(outer), 5);
    EXPECT_EQ(NumberValue(OBArrayGetValueAtIndex(outer, 0)), 7);
    // Elements read from an array are not wrapped in an Owned: they belong to the array, and reply
    // keeps the outermost one, and with it everything inside, alive to the end of the test.
    auto inner = static_cast<OBArrayRef>(OBArrayGetValueAtIndex(outer, 1));
    ASSERT_TRUE(IsArray(inner));
    ASSERT_EQ(OBArrayGetCount(inner), 2);
    EXPECT_EQ(DataBytes(OBArrayGetValueAtIndex(inner, 0)), "a");
    EXPECT_EQ(DataBytes(OBArrayGetValueAtIndex(inner, 1)), "b\0c"s);
    auto empty = static_cast<OBArrayRef>(OBArrayGetValueAtIndex(outer, 2));
    ASSERT_TRUE(IsArray(empty));
    EXPECT_EQ(OBArrayGetCount(empty), 0);
    // An array needs something at every index, so a nil inside one has to be the null object;
    // leaving it out would move 'z' from index 4 to index 3.
    EXPECT_TRUE(IsNull(OBArrayGetValueAtIndex(outer, 3)));
    EXPECT_EQ(DataBytes(OBArrayGetValueAtIndex(outer, 4)), "z");
}

// What is fixed here is that success can be told both from an error, which gives nullptr, and from
// nil, which gives the null object. The type of a status reply is checked in the test of the byte
// commands.
TEST_F(RedisConnectionTest, StatusRepliesArePresentAndNotNull)
{
    Owned pong = Send({OBSTR("PING")});
    Owned ok = Send({OBSTR("SET"), OBSTR("key"), OBSTR("value")});
    for (const Owned *reply : {&pong, &ok}) {
        ASSERT_NE(reply->get(), nullptr);
        EXPECT_FALSE(IsNull(reply->get()));
    }
}

// The four cases fail on the server for different reasons, and each has to give nullptr. Were the
// error text handed out as data, a caller would take the message for a stored value.
TEST_F(RedisConnectionTest, ErrorRepliesGiveNoReplyAndNeverData)
{
    server_.command({"SET", "text", "value"});
    struct Case {
        const char *what;
        std::vector<OBTypeRef> command;
    };
    // clang-format off
    const Case cases[] = {
        {"wrong type", {OBSTR("HGET"), OBSTR("text"), OBSTR("field")}},
        {"unknown command", {OBSTR("NOSUCHCOMMAND"), OBSTR("x")}},
        {"wrong number of arguments", {OBSTR("GET")}},
        {"not an integer", {OBSTR("INCR"), OBSTR("text")}},
    };
    // clang-format on
    for (const Case &c : cases) {
        // The commands have different lengths and are kept in vectors, so they go to the library
        // directly and not through Send, which takes a braced list.
        Owned reply(TevRedisConnectionSendCommand(connection_, int32_t(c.command.size()), c.command.data()));
        EXPECT_EQ(reply, nullptr) << c.what;
    }
    /* The connection carries on after an error. */
    Owned reply = Send({OBSTR("GET"), OBSTR("text")});
    EXPECT_EQ(DataBytes(reply.get()), "value");
}

/* Commands given as bytes: a bulk string that fits the caller's buffer is
 * copied there and nothing else is touched; every other reply (a longer
 * string, nil, another kind, an error) is what TevRedisConnectionSendCommand
 * gives for it. */
TEST_F(RedisConnectionTest, ByteCommandsCopyAStringThatFitsAndGiveAnyOtherReplyAsItsObject)
{
    // The call below offers 32 bytes, so fits fills the room exactly and longer is one byte over:
    // the first has to be copied and the second has to come back as an object.
    const std::string fits(32, 'x'), longer(33, 'y'), beyondTheReadBuffer(5000, 'z');
    server_.command({"SET", "fits", fits});
    server_.command({"SET", "longer", longer});
    server_.command({"SET", "beyond", beyondTheReadBuffer});
    server_.command({"SET", "empty", ""});
    // The lengths are given because a plain literal would end at its zero byte: the field would be
    // "f" and the value "v".
    server_.command({"HSET", "hash", std::string("f\0ld", 4), std::string("v\0\r\n", 4)});
    server_.command({"RPUSH", "list", "a"});
    struct Case {
        const char *what;
        std::vector<std::string> command;
        // For kTevRedisReplyObject an empty bytes below means that the object is not data; the
        // integer case is then checked on its own after the call.
        TevRedisReplyKind kind;
        std::string bytes; /* copied, or the bytes of a data object */
    };
    // clang-format off
    const Case cases[] = {
        {"a string that fills the buffer", {"GET", "fits"}, kTevRedisReplyBytes, fits},
        {"an empty string", {"GET", "empty"}, kTevRedisReplyBytes, ""},
        {"a field and value holding zero bytes", {"HGET", "hash", std::string("f\0ld", 4)}, kTevRedisReplyBytes,
         std::string("v\0\r\n", 4)},
        {"a string a byte too long", {"GET", "longer"}, kTevRedisReplyObject, longer},
        {"a string longer than a read", {"GET", "beyond"}, kTevRedisReplyObject, beyondTheReadBuffer},
        {"nil", {"HGET", "hash", "missing"}, kTevRedisReplyNil, ""},
        {"an integer", {"LLEN", "list"}, kTevRedisReplyObject, ""},
        {"an error", {"HGET", "fits", "field"}, kTevRedisReplyNone, ""},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Pointers and lengths go in two parallel arrays, so a word with a zero byte keeps its
        // full size. The pointers lead into c.command, which does not change while they are in
        // use.
        std::vector<const char *> arguments;
        std::vector<size_t> lengths;
        for (const std::string &word : c.command) {
            arguments.push_back(word.data());
            lengths.push_back(word.size());
        }
        // One byte more than the size passed to the call. The last byte is a guard: it has to be
        // '#' still when a string of exactly 32 bytes has been copied.
        char buffer[33];
        std::memset(buffer, '#', sizeof buffer);
        // Both results start with values that no case expects, 99 and the null object, so the
        // checks below fail if the call leaves either of them unset.
        size_t length = 99;
        OBTypeRef object = kOBNull;
        TevRedisReplyKind kind = TevRedisConnectionSendBytes(connection_, int32_t(arguments.size()), arguments.data(),
                                                             lengths.data(), buffer, 32, &length, &object);
        // Takes over the returned object before the first check, so it is released however this
        // round ends.
        Owned held(object);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(buffer[32], '#') << "a byte beyond the size given was written";
        if (kind == kTevRedisReplyBytes) {
            EXPECT_EQ(std::string(buffer, length), c.bytes);
        } else {
            EXPECT_EQ(length, 0u);
            EXPECT_EQ(std::string(buffer, 32), std::string(32, '#')) << "the buffer was written";
        }
        // For nil the kind alone carries the answer and the object is a null pointer.
        // TevRedisConnectionSendCommand differs here, as it gives the null object for nil.
        EXPECT_EQ(object != nullptr, kind == kTevRedisReplyObject);
        if (kind == kTevRedisReplyObject && !c.bytes.empty()) {
            EXPECT_EQ(DataBytes(object), c.bytes);
        }
        if (c.command[0] == "LLEN") {
            EXPECT_EQ(NumberValue(object), 1);
        }
    }
    const char *ping[] = {"PING"};
    const size_t pingLength[] = {4};
    char buffer[8];
    size_t length = 0;
    OBTypeRef object = nullptr;
    // A null connection and, in the next call, a count of 0 both have to give "none". Nothing is
    // taken over from these two calls, as only the third one is expected to hand out an object.
    EXPECT_EQ(TevRedisConnectionSendBytes(nullptr, 1, ping, pingLength, buffer, sizeof buffer, &length, &object),
              kTevRedisReplyNone);
    EXPECT_EQ(TevRedisConnectionSendBytes(connection_, 0, ping, pingLength, buffer, sizeof buffer, &length, &object),
              kTevRedisReplyNone);
    /* A status reply is a string object, as TevRedisConnectionSendCommand gives it. */
    EXPECT_EQ(TevRedisConnectionSendBytes(connection_, 1, ping, pingLength, buffer, sizeof buffer, &length, &object),
              kTevRedisReplyObject);
    Owned status(object);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(OBGetTypeID(object), OBStringGetTypeID());
}

TEST_F(RedisConnectionTest, AnErrorInsideAnArrayIsNeverHandedOutAsData)
{
    Owned reply = Send({OBSTR("EVAL"), OBSTR("return {1, redis.error_reply('boom')}"), OBSTR("0")});
    // Two outcomes are accepted: the whole reply is refused, or the array comes back without the
    // error's text in any data element. An element that is not data passes, as DataBytes gives
    // nothing for it.
    if (reply == nullptr)
        return;
    ASSERT_TRUE(IsArray(reply.get()));
    auto array = static_cast<OBArrayRef>(reply.get());
    for (OBIndex i = 0; i < OBArrayGetCount(array); i++) {
        std::optional<std::string> bytes = DataBytes(OBArrayGetValueAtIndex(array, i));
        EXPECT_TRUE(!bytes || bytes->find("boom") == std::string::npos) << "element " << i;
    }
}

/* ---- Arguments ---- */

struct ArgumentCase {
    // Becomes part of the test's name, so it has to be unique among the cases and made of letters
    // and digits.
    const char *name;
    // A function and not a finished object, because the table is built before main runs, while
    // OBInitialize is called later, in SetUpTestSuite. The object is made inside the test.
    std::function<Owned()> make;
    // The exact bytes expected on the server. A std::string, as some of them hold zero bytes.
    std::string wire;
};

// Googletest finds this by the argument's type and prints the name in messages; without it the
// parameter would be shown as raw bytes.
void PrintTo(const ArgumentCase &c, std::ostream *out)
{
    *out << c.name;
}

class ArgumentEncoding : public RedisConnectionTest, public ::testing::WithParamInterface<ArgumentCase> {};

// clang-format off
const ArgumentCase kArgumentCases[] = {
    {"AsciiString", [] { return MakeString("plain"); }, "plain"},
    {"Utf8String", [] { return MakeString("Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac"); }, "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac"},
    {"StringHoldingU0000", [] { return MakeString("a\0b"s); }, "a\0b"s},
    {"EmptyString", [] { return MakeString(""); }, ""},
    {"Data", [] { return MakeData("\0\x01\xff"s); }, "\0\x01\xff"s},
    {"SInt8", [] { return MakeNumber<int8_t>(kOBNumberSInt8Type, -128); }, "-128"},
    {"SInt16", [] { return MakeNumber<int16_t>(kOBNumberSInt16Type, 31000); }, "31000"},
    {"SInt32Zero", [] { return MakeNumber<int32_t>(kOBNumberSInt32Type, 0); }, "0"},
    {"SInt32", [] { return MakeNumber<int32_t>(kOBNumberSInt32Type, 42); }, "42"},
    {"SInt32Min", [] { return MakeNumber<int32_t>(kOBNumberSInt32Type, INT32_MIN); }, "-2147483648"},
    {"SInt64Max", [] { return MakeNumber<int64_t>(kOBNumberSInt64Type, INT64_MAX); }, "9223372036854775807"},
    {"SInt64Min", [] { return MakeNumber<int64_t>(kOBNumberSInt64Type, INT64_MIN); }, "-9223372036854775808"},
    {"Int", [] { return MakeNumber<int>(kOBNumberIntType, -7); }, "-7"},
    {"DoubleWhole", [] { return MakeNumber<double>(kOBNumberFloat64Type, 15.0); }, "15.0"},
    {"DoubleNegativeWhole", [] { return MakeNumber<double>(kOBNumberFloat64Type, -15.0); }, "-15.0"},
    {"DoubleZero", [] { return MakeNumber<double>(kOBNumberDoubleType, 0.0); }, "0.0"},
    {"DoubleHalf", [] { return MakeNumber<double>(kOBNumberFloat64Type, 2.5); }, "2.5"},
    {"DoubleNegativeFraction", [] { return MakeNumber<double>(kOBNumberFloat64Type, -0.25); }, "-0.25"},
    {"DoubleTenth", [] { return MakeNumber<double>(kOBNumberFloat64Type, 0.1); }, "0.1"},
    {"Float32", [] { return MakeNumber<float>(kOBNumberFloat32Type, 2.5f); }, "2.5"},
    {"True", [] { return Owned(kOBBooleanTrue); }, "TRUE"},
    {"False", [] { return Owned(kOBBooleanFalse); }, "FALSE"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Kinds, ArgumentEncoding, ::testing::ValuesIn(kArgumentCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The kind of the object decides the text, not just its value: the integer 42 goes as "42", the
// double 15.0 as "15.0" with its fraction kept, and the booleans as the words TRUE and FALSE.
TEST_P(ArgumentEncoding, EachObjectBecomesOneExactArgument)
{
    Owned argument = GetParam().make();
    ASSERT_NE(argument, nullptr);
    ASSERT_NE(Send({OBSTR("HSET"), OBSTR("hash"), argument.get(), argument.get()}), nullptr);
    /* Used as field and as value: both arrive as the same bytes. */
    EXPECT_EQ(server_.command({"HGET", "hash", GetParam().wire}), GetParam().wire);
    // Exactly one field means that the command arrived as one field and one value. An argument
    // split in two or sent twice would change the count or make the HSET fail.
    EXPECT_EQ(server_.command({"HLEN", "hash"}), "1");
}

/* Doubles whose text is the implementation's to choose: it must carry a
 * "." (how readers tell a double from an integer) and read back exactly. */
TEST_F(RedisConnectionTest, DoublesAlwaysCarryADotAndReadBackExactly)
{
    // The values are the awkward ones: a short form such as 1e+300 has no dot, 0.1 + 0.2 needs 17
    // digits to read back as the same double, 5e-324 and 1.7976931348623157e308 are the smallest
    // and the largest positive doubles, and -0.0 has a sign to lose.
    const double values[] = {1e300,      -1e300,
                             1e-300,     1.0 / 3.0,
                             -2.0 / 3.0, 123456789012345678.0,
                             1e15,       1e16,
                             5e-324,     1.7976931348623157e308,
                             0.1 + 0.2,  -0.0};
    for (double value : values) {
        Owned number = MakeNumber<double>(kOBNumberFloat64Type, value);
        ASSERT_NE(Send({OBSTR("SET"), OBSTR("double"), number.get()}), nullptr);
        std::string text = server_.command({"GET", "double"});
        SCOPED_TRACE(text);
        EXPECT_NE(text.find('.'), std::string::npos);
        char *end = nullptr;
        double back = std::strtod(text.c_str(), &end);
        // strtod stops at the first character it cannot use, so end has to be at the terminator.
        // Without this check, a text with something left over after a good number would still
        // pass.
        EXPECT_EQ(*end, '\0');
        EXPECT_EQ(back, value);
        // Compared apart because -0.0 == 0.0 is true: the line above would accept a zero that had
        // lost its sign.
        EXPECT_EQ(std::signbit(back), std::signbit(value));
    }
}

TEST_F(RedisConnectionTest, IntegersNeverCarryADot)
{
    // 1000000000000 and INT64_MAX do not fit in 32 bits, so a conversion through int would show
    // here as well as a stray fraction.
    const int64_t values[] = {1, -1, 1000000000000LL, 100, INT64_MAX};
    for (int64_t value : values) {
        Owned number = MakeNumber<int64_t>(kOBNumberSInt64Type, value);
        ASSERT_NE(Send({OBSTR("SET"), OBSTR("long"), number.get()}), nullptr);
        EXPECT_EQ(server_.command({"GET", "long"}), std::to_string(value));
    }
}

TEST_F(RedisConnectionTest, ArgumentsArriveInRedisOrder)
{
    std::vector<std::string> values = {"first", "second", "third", "fourth", "fifth"};
    std::vector<OBTypeRef> argv = {OBSTR("RPUSH"), OBSTR("list")};
    // Keeps the string objects alive, as argv has only their plain pointers. When this vector
    // grows it moves its holders and not the objects, so pointers already in argv stay good.
    std::vector<Owned> owned;
    for (const std::string &value : values) {
        owned.push_back(MakeString(value));
        argv.push_back(owned.back().get());
    }
    Owned reply(TevRedisConnectionSendCommand(connection_, int32_t(argv.size()), argv.data()));
    EXPECT_EQ(NumberValue(reply.get()), int64_t(values.size()));
    // RPUSH appends from left to right, so the list read from 0 to -1 repeats the order of the
    // arguments. The test's client joins the elements with line ends.
    EXPECT_EQ(server_.command({"LRANGE", "list", "0", "-1"}), "first\nsecond\nthird\nfourth\nfifth");
}

TEST_F(RedisConnectionTest, ArgumentsStayTheCallersAndUntouched)
{
    Owned value = MakeString("kept");
    // The count is compared with itself around the call. A higher one afterwards would mean that
    // the library kept a reference, a lower one that it released an object belonging to the
    // caller.
    OBIndex before = OBGetRetainCount(value.get());
    Owned reply = Send({OBSTR("SET"), OBSTR("key"), value.get()});
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(OBGetRetainCount(value.get()), before);
    EXPECT_NE(reply.get(), value.get());
}

/* ---- Commands that are not sent ---- */

TEST_F(RedisConnectionTest, AnArgumentWithoutWireFormSendsNothing)
{
    // An array is a proper object but has no single text to send, which sets this case apart from
    // the two forms of null beside it.
    Owned array(OBArrayCreate(nullptr, nullptr, 0, &kOBTypeArrayCallBacks));
    const OBTypeRef unsendable[] = {nullptr, kOBNull, array.get()};
    for (OBTypeRef value : unsendable) {
        SCOPED_TRACE(value == nullptr ? "NULL" : value == kOBNull ? "kOBNull" : "array");
        Owned reply;
        // The bad value comes last here and first in the second call. Coming last, it is met after
        // two good arguments, and these must not have been written by then, or the server would be
        // left with half a command.
        EXPECT_EQ(CommandsDuring([&] { reply = Send({OBSTR("SET"), OBSTR("key"), value}); }), 0);
        EXPECT_EQ(reply, nullptr);
        EXPECT_EQ(CommandsDuring([&] { reply = Send({value, OBSTR("key")}); }), 0);
        EXPECT_EQ(reply, nullptr);
    }
    // Counts over the whole loop: no SET got through in any of the three rounds, not even one that
    // the server would have refused.
    EXPECT_EQ(server_.commandCalls("set"), 0);
    EXPECT_EQ(server_.command({"EXISTS", "key"}), "0");
}

TEST_F(RedisConnectionTest, ABadArgumentCountSendsNothing)
{
    const OBTypeRef ping[] = {OBSTR("PING")};
    // The outer count spans all three calls, so it is 0 only if none of them sent anything. A
    // count of 1 with no array is the case where the count itself looks fine.
    EXPECT_EQ(CommandsDuring([&] {
                  EXPECT_EQ(TevRedisConnectionSendCommand(connection_, 0, ping), nullptr);
                  EXPECT_EQ(TevRedisConnectionSendCommand(connection_, -1, ping), nullptr);
                  EXPECT_EQ(TevRedisConnectionSendCommand(connection_, 1, nullptr), nullptr);
              }),
              0);
}

/* The usual few arguments fit on the stack; more take a block of the
 * default allocator (seen in RepliesAndConnectionsComeFromTheDefaultAllocator). */
TEST_F(RedisConnectionTest, AnyArgumentCountIsSent)
{
    for (int32_t count : {16, 17, 24, 25, 40, 1000}) {
        SCOPED_TRACE(count);
        // Without the delete the list would keep the elements of the round before, and RPUSH,
        // which answers with the new length, would not give count - 2.
        server_.command({"DEL", "list"});
        std::vector<OBTypeRef> argv = {OBSTR("RPUSH"), OBSTR("list")};
        std::vector<Owned> values;
        // argv starts with two words and each number pushed is its own index. For a count of 16
        // the numbers run from 2 to 15: 14 elements, so the reply is count - 2, and the last one
        // is count - 1.
        while (argv.size() < size_t(count)) {
            values.push_back(MakeNumber<int32_t>(kOBNumberSInt32Type, int32_t(argv.size())));
            argv.push_back(values.back().get());
        }
        Owned reply(TevRedisConnectionSendCommand(connection_, count, argv.data()));
        EXPECT_EQ(NumberValue(reply.get()), count - 2);
        EXPECT_EQ(server_.command({"LINDEX", "list", "-1"}), std::to_string(count - 1)) << "the last argument arrived";
    }
}

/* The command is formatted on the stack up to a size and in a block of the
 * default allocator beyond it: every length across that edge, and lengths
 * whose length headers gain a digit, arrive whole and byte-exact. */
TEST_F(RedisConnectionTest, CommandsOfEveryLengthAcrossTheStackRoomArriveWhole)
{
    // The pairs 9 and 10, 99 and 100, 999 and 1000 are where the length header grows by a digit,
    // as from "$9" to "$10". The two loops add each length from 200 to 300 and from 980 to 1010.
    std::vector<size_t> sizes = {9, 10, 99, 100, 999, 1000};
    for (size_t size = 200; size <= 300; size++)
        sizes.push_back(size);
    for (size_t size = 980; size <= 1010; size++)
        sizes.push_back(size);
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string value(size, '\0');
        // The pattern has 14 characters: a line end, the two header marks and the ten digits. A
        // length that is wrong by even one byte would therefore leave the server with something
        // that looks like the start of another command.
        for (size_t i = 0; i < size; i++)
            value[i] = "\r\n$*0123456789"[i % 14];
        Owned data = MakeData(value);
        ASSERT_NE(Send({OBSTR("SET"), OBSTR("sized"), data.get()}), nullptr);
        EXPECT_EQ(server_.command({"GET", "sized"}), value);
        // Sent over the same connection straight after the SET, so bytes missing from that command
        // or left over from it would upset this one.
        Owned reply = Send({OBSTR("STRLEN"), OBSTR("sized")});
        EXPECT_EQ(NumberValue(reply.get()), int64_t(size)) << "the next command was read as a command of its own";
    }
}

/* What the device's other programs send: a multi-field HSET, a multi-key DEL. */
TEST_F(RedisConnectionTest, FortyArgumentsMakeOneMultiFieldHashWriteOrMultiKeyDelete)
{
    // The counts are made to come out at 40 words: two plus 19 pairs here, and one plus 39 keys
    // for the delete. names owns the objects of both commands until the end of the test.
    std::vector<OBTypeRef> hset = {OBSTR("HSET"), OBSTR("hash")};
    std::vector<OBTypeRef> del = {OBSTR("DEL")};
    std::vector<Owned> names;
    for (int i = 0; i < 19; i++) {
        names.push_back(MakeString("field" + std::to_string(i)));
        hset.push_back(names.back().get());
        names.push_back(MakeData("value\0"s + std::to_string(i)));
        hset.push_back(names.back().get());
    }
    ASSERT_EQ(hset.size(), 40u);
    Owned written(TevRedisConnectionSendCommand(connection_, 40, hset.data()));
    EXPECT_EQ(NumberValue(written.get()), 19);
    EXPECT_EQ(server_.command({"HLEN", "hash"}), "19");
    // The digits stand in a literal of their own because "\018" in one piece would be read as the
    // octal escape \01 followed by an 8.
    EXPECT_EQ(server_.command({"HGET", "hash", "field18"}), "value\0"s + "18");

    for (int i = 0; i < 39; i++) {
        std::string key = "key" + std::to_string(i);
        server_.command({"SET", key, "x"});
        names.push_back(MakeString(key));
        del.push_back(names.back().get());
    }
    Owned deleted(TevRedisConnectionSendCommand(connection_, 40, del.data()));
    EXPECT_EQ(NumberValue(deleted.get()), 39);
    // The hash is the one key left: the 39 deleted keys are gone, and nothing else was written to
    // this server.
    EXPECT_EQ(server_.command({"DBSIZE"}), "1");
}

TEST_F(RedisConnectionTest, NoConnectionGivesNoReply)
{
    const OBTypeRef ping[] = {OBSTR("PING")};
    EXPECT_EQ(TevRedisConnectionSendCommand(nullptr, 1, ping), nullptr);
    // There is no result to check: the test passes this line if the call returns.
    TevRedisConnectionInvalidate(nullptr);
}

TEST_F(RedisConnectionTest, AnInvalidatedConnectionSendsNothingAndClosesItsSocket)
{
    long long clients = server_.infoValue("clients", "connected_clients");
    ASSERT_GE(clients, 2); /* ours and the one asking */
    // From here on the connection must stay closed. The PING below would otherwise find it down
    // and make it again, as happens after a server restart.
    TevRedisConnectionInvalidate(connection_);
    Owned reply;
    EXPECT_EQ(CommandsDuring([&] { reply = Send({OBSTR("PING")}); }), 0);
    EXPECT_EQ(reply, nullptr);
    // Invalidating twice has to be allowed, because TearDown does it once more for every test that
    // has already done so.
    TevRedisConnectionInvalidate(connection_);
    EXPECT_EQ(Send({OBSTR("PING")}), nullptr);
    /* The server sees our connection closed. */
    for (int i = 0; i < 100 && server_.infoValue("clients", "connected_clients") >= clients; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above waits at most 100 times 5 ms, half a second, as the server notices the close
    // in its own time. It ends early once the count falls, and the verdict is given here.
    EXPECT_LT(server_.infoValue("clients", "connected_clients"), clients);
}

TEST_F(RedisConnectionTest, ConnectionsAreObjectsOfTheirOwnType)
{
    EXPECT_NE(TevRedisConnectionGetTypeID(), 0u);
    EXPECT_EQ(OBGetTypeID(connection_), TevRedisConnectionGetTypeID());
}

/* ---- Connecting ---- */

TEST_F(RedisConnectionTest, NoServerAtTheEndpointGivesNoConnection)
{
    Owned missing = MakeString(server_.directory() + "/no-such.sock");
    EXPECT_EQ(TevRedisConnectionCreateConnectedToUnixSocket(nullptr, static_cast<OBStringRef>(missing.get())), nullptr);
    // The directory exists but nothing can listen there, so this fails in another way than the
    // missing path above.
    Owned notASocket = MakeString(server_.directory());
    EXPECT_EQ(TevRedisConnectionCreateConnectedToUnixSocket(nullptr, static_cast<OBStringRef>(notASocket.get())),
              nullptr);
    EXPECT_EQ(TevRedisConnectionCreateConnectedToUnixSocket(nullptr, nullptr), nullptr);
    // A Unix socket address has a small fixed room for its path, 108 bytes on Linux. 2000
    // characters cannot fit, and cutting the path would name some other file.
    Owned tooLong = MakeString(server_.directory() + "/" + std::string(2000, 'x'));
    EXPECT_EQ(TevRedisConnectionCreateConnectedToUnixSocket(nullptr, static_cast<OBStringRef>(tooLong.get())), nullptr);
    EXPECT_EQ(TevRedisConnectionCreateConnectedToHost(nullptr, nullptr, 6379), nullptr);
    EXPECT_EQ(TevRedisConnectionCreateConnectedToHost(nullptr, OBSTR("not an address"), 6379), nullptr);
    EXPECT_EQ(TevRedisConnectionCreateConnectedToHost(nullptr, OBSTR("127.0.0.1"), 0), nullptr);
    // Ports end at 65535. Cut to 16 bits, 70000 would become 4464, which is a valid port but not
    // the one asked for.
    EXPECT_EQ(TevRedisConnectionCreateConnectedToHost(nullptr, OBSTR("127.0.0.1"), 70000), nullptr);
}

TEST(RedisConnectionOverTcp, ConnectsToAHostAndPortAndRefusesAClosedPort)
{
    // This test has no fixture, so it makes both calls itself before it uses the library.
    OBInitialize();
    TevInitialize();
    // The first expectation in the block needs port 6379 to have no listener, and the server
    // started after it needs that port to be free. The same address is refused and then accepted,
    // so the server is what makes the difference.
    TEV_IN_PRIVATE_WORLD({
        EXPECT_EQ(TevRedisConnectionCreateConnectedToHost(nullptr, OBSTR("127.0.0.1"), 6379), nullptr);
        RedisServer server(RedisServer::Endpoints{false, "", 6379});
        ASSERT_TRUE(server.start());
        TevRedisConnectionRef connection = TevRedisConnectionCreateConnectedToHost(nullptr, OBSTR("127.0.0.1"), 6379);
        ASSERT_NE(connection, nullptr);
        Owned value = MakeData("over \0tcp"s);
        const OBTypeRef set[] = {OBSTR("SET"), OBSTR("key"), value.get()};
        Owned ok(TevRedisConnectionSendCommand(connection, 3, set));
        EXPECT_NE(ok, nullptr);
        EXPECT_EQ(server.command({"GET", "key"}), "over \0tcp"s);
        TevRedisConnectionInvalidate(connection);
        OBRelease(connection);
    });
}

/* ---- Who serves the endpoint ---- */

constexpr uid_t kNobody = 65534;

/* Log lines written while alive, read back from a file. */
class LogCapture {
public:
    LogCapture()
    {
        // An array and not a pointer to a literal, because mkstemp writes the name it chose over
        // the X characters. The path is copied after that call for the same reason.
        char name[] = "/tmp/tev-log-XXXXXX";
        fd_ = mkstemp(name);
        path_ = name;
        OBLogSetDescriptor(fd_);
    }
    ~LogCapture()
    {
        // The log is turned away before the descriptor is closed; in the other order a line could
        // go to a closed descriptor, or to whatever file next got its number. It goes back to
        // standard error and not to an earlier target, so two captures must not be nested.
        OBLogSetDescriptor(STDERR_FILENO);
        close(fd_);
        unlink(path_.c_str());
    }
    /* The lines so far, without their time prefix. */
    std::vector<std::string> lines() const
    {
        // The file is opened a second time by its path, so reading does not move the position at
        // which the log writes. A line without "Redis at " is kept whole, so an unexpected message
        // still shows up in the comparison.
        std::vector<std::string> found;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);) {
            size_t text = line.find("Redis at ");
            found.push_back(text == std::string::npos ? line : line.substr(text));
        }
        return found;
    }

private:
    int fd_ = -1;
    std::string path_;
};

/* The "redis" account's uid; 0 when there is no such account. */
uid_t RedisAccount()
{
    // The answer 0 is also root's uid, so callers have to treat it as "no such account" before
    // they use it, or a case meant for this account would run as root.
    const passwd *account = getpwnam("redis");
    return account != nullptr ? account->pw_uid : 0;
}

struct ServerAccountCase {
    const char *name;
    uid_t user; /* kRedisAccount: the "redis" account */
    // The outcome expected: true means a connection and an empty log, false means no connection
    // and one line that names the uid.
    bool trusted;
};

// A marker and not a uid to run as. The real number differs between systems, so it is looked up
// while the test runs and replaces the marker there. It is also distinct from kNobody and from
// root's 0.
constexpr uid_t kRedisAccount = uid_t(-2);

void PrintTo(const ServerAccountCase &account, std::ostream *out)
{
    *out << account.name;
}

// The order counts: the cases for TCP further down take entries 0, 1 and 2 by index, so a new
// account belongs at the end.
const ServerAccountCase kServerAccounts[] = {
    {"Root", 0, true},
    {"TheRedisAccount", kRedisAccount, true},
    {"Nobody", kNobody, false},
};

// Used as part of the test's name, where googletest takes letters, digits and underscores but no
// spaces.
std::string AccountName(const ::testing::TestParamInfo<ServerAccountCase> &info)
{
    return info.param.name;
}

/* The account a case's server runs as; skips the case when the system
 * has no such account. */
#define TEV_SERVER_USER(c, user)                                         \
    uid_t user = (c).user == kRedisAccount ? RedisAccount() : (c).user; \
    if ((c).user == kRedisAccount && user == 0)                          \
        GTEST_SKIP() << "no \"redis\" account here";                    \
    TEV_SKIP_UNLESS_ACCOUNT_MAPPED(user)

// Not built on RedisConnectionTest, whose SetUp would start a server and connect to it before the
// test could choose the account the server runs as.
class UnixSocketServedBy : public ::testing::TestWithParam<ServerAccountCase> {
protected:
    static void SetUpTestSuite()
    {
        OBInitialize();
        TevInitialize();
    }
};

/* Whoever listens at the socket path is asked: a server of an untrusted
 * account gives no connection, and it is sent nothing. */
TEST_P(UnixSocketServedBy, OnlyATrustedAccountIsTakenForTheServer)
{
    const ServerAccountCase &c = GetParam();
    // Declares user and may leave the test as skipped, so it stands before anything is started.
    TEV_SERVER_USER(c, user);
    RedisServer server(RedisServer::Endpoints{true, "", 0, user});
    ASSERT_TRUE(server.start());
    /* An untrusted server's own socket file would be refused before the
     * server is asked: handed to root, the peer check is what refuses. */
    if (!c.trusted) {
        // lchown gives the file to root while the process behind it keeps its own account. The two
        // then disagree, so the refusal below can only come from asking who is listening.
        ASSERT_EQ(lchown(server.socketPath().c_str(), 0, 0), 0);
    }
    server.command({"SET", "key", "planted"});
    // Read after the SET, so that command is already in the number and does not have to be allowed
    // for below.
    long long before = server.infoValue("stats", "total_commands_processed");
    // Made after the server is up and just before connecting, so the lines compared below come
    // from the attempt to connect.
    LogCapture log;

    Owned path = MakeString(server.socketPath());
    TevRedisConnectionRef connection =
        TevRedisConnectionCreateConnectedToUnixSocket(nullptr, static_cast<OBStringRef>(path.get()));
    if (c.trusted) {
        ASSERT_NE(connection, nullptr);
        const OBTypeRef get[] = {OBSTR("GET"), OBSTR("key")};
        Owned value(TevRedisConnectionSendCommand(connection, 2, get));
        EXPECT_EQ(DataBytes(value.get()), "planted");
        EXPECT_EQ(log.lines(), std::vector<std::string>{});
        TevRedisConnectionInvalidate(connection);
        OBRelease(connection);
    } else {
        EXPECT_EQ(connection, nullptr);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"Redis at " + server.socketPath() + " is served by uid " +
                                                        std::to_string(user) + ", not a trusted account"});
        /* The INFO that read `before` is counted by this one. */
        EXPECT_EQ(server.infoValue("stats", "total_commands_processed"), before + 1) << "it was sent nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(Accounts, UnixSocketServedBy, ::testing::ValuesIn(kServerAccounts), AccountName);

struct TcpCase {
    const char *name;
    // A copy of an entry of kServerAccounts, so the same accounts are tried over both kinds of
    // socket.
    ServerAccountCase account;
    const char *bind; /* the server's listening address */
};

void PrintTo(const TcpCase &tcp, std::ostream *out)
{
    *out << tcp.name;
}

class TcpPortServedBy : public ::testing::TestWithParam<TcpCase> {};

/* On 127.0.0.1 the listening socket's owner is asked, whether it listens
 * on that address or on every address. */
TEST_P(TcpPortServedBy, OnlyATrustedAccountIsTakenForTheServer)
{
    const TcpCase &c = GetParam();
    TEV_SERVER_USER(c.account, user);
    // The fixture class has no SetUpTestSuite, so the library is set up in the test itself.
    OBInitialize();
    TevInitialize();
    TEV_IN_PRIVATE_WORLD({
        RedisServer server(RedisServer::Endpoints{false, "", 6379, user}, {"--bind", c.bind});
        ASSERT_TRUE(server.start());
        long long before = server.infoValue("stats", "total_commands_processed");
        LogCapture log;
        TevRedisConnectionRef connection = TevRedisConnectionCreateConnectedToHost(nullptr, OBSTR("127.0.0.1"), 6379);
        if (c.account.trusted) {
            ASSERT_NE(connection, nullptr);
            const OBTypeRef ping[] = {OBSTR("PING")};
            EXPECT_NE(Owned(TevRedisConnectionSendCommand(connection, 1, ping)), nullptr);
            EXPECT_EQ(log.lines(), std::vector<std::string>{});
            TevRedisConnectionInvalidate(connection);
            OBRelease(connection);
        } else {
            EXPECT_EQ(connection, nullptr);
            EXPECT_EQ(log.lines(), std::vector<std::string>{"Redis at 127.0.0.1:6379 is served by uid " +
                                                            std::to_string(user) + ", not a trusted account"});
            EXPECT_EQ(server.infoValue("stats", "total_commands_processed"), before + 1) << "it was sent nothing";
        }
    });
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Listeners, TcpPortServedBy,
                         ::testing::Values(TcpCase{"LoopbackRoot", kServerAccounts[0], "127.0.0.1"},
                                           TcpCase{"LoopbackRedisAccount", kServerAccounts[1], "127.0.0.1"},
                                           TcpCase{"LoopbackNobody", kServerAccounts[2], "127.0.0.1"},
                                           TcpCase{"WildcardRoot", kServerAccounts[0], "0.0.0.0"},
                                           TcpCase{"WildcardNobody", kServerAccounts[2], "0.0.0.0"}),
                         [](const ::testing::TestParamInfo<TcpCase> &info) { return std::string(info.param.name); });
// clang-format on

/* The check holds for the connections the library makes again by itself:
 * a server of another account that took the socket while Redis was down
 * is sent no command, and the real one is taken again when it is back. */
TEST_F(RedisConnectionTest, AServerOfAnotherAccountAfterARestartIsSentNothing)
{
    TEV_SKIP_UNLESS_ACCOUNT_MAPPED(kNobody);
    // Shows that the connection was up and its server accepted, so what follows concerns a
    // connection made again and not a first one.
    ASSERT_NE(Send({OBSTR("PING")}), nullptr);
    server_.kill();
    // The account is set between kill and start because it applies to the process started next.
    server_.setUser(kNobody);
    ASSERT_TRUE(server_.start());
    /* A socket file of its own would be refused before the server is asked. */
    ASSERT_EQ(lchown(server_.socketPath().c_str(), 0, 0), 0);
    server_.command({"SET", "key", "planted"});
    long long before = server_.infoValue("stats", "total_commands_processed");
    {
        // In a block of its own, so the log is back on standard error before the real server is
        // started again.
        LogCapture log;
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(Send({OBSTR("GET"), OBSTR("key")}), nullptr) << "try " << i;
        const std::string refused =
            "Redis at " + server_.socketPath() + " is served by uid 65534, not a trusted account";
        // Two tries and two equal lines show that a refusal is not remembered: the server is asked
        // anew for each command, which is what lets the real one be accepted later without a new
        // connection object.
        EXPECT_EQ(log.lines(), (std::vector<std::string>{refused, refused})) << "one line for each try";
        EXPECT_EQ(server_.infoValue("stats", "total_commands_processed"), before + 1) << "it was sent nothing";
        EXPECT_EQ(server_.commandCalls("get"), 0);
    }
    server_.kill();
    server_.setUser(0);
    ASSERT_TRUE(server_.start());
    Owned reply = Send({OBSTR("INCR"), OBSTR("counter")});
    // The new server has no counter, so 1 means that the command ran there and ran once.
    EXPECT_EQ(NumberValue(reply.get()), 1);
}

/* ---- What lies at the socket path ----
 *
 * The server below is root's and would pass the peer check: what is
 * refused here is refused for the file at the path alone. */

struct SocketFileCase {
    const char *name;
    /* Makes what lies at `path`, given the real server's socket. */
    void (*plant)(const std::string &socket, const std::string &path);
    const char *refusal; /* the log line's end; NULL: the server is taken */
    // Zero means that no account is needed. The marker kRedisAccount is replaced by the real uid
    // when the test runs.
    uid_t account;       /* an account the case needs mapped, or 0 */
};

void PrintTo(const SocketFileCase &c, std::ostream *out)
{
    *out << c.name;
}

// lchown changes a link itself and not the file it leads to, which the case of a link owned by
// another account relies on. A failure leaves only this function, so the test has to ask
// HasFatalFailure afterwards.
void ChangeOwner(const std::string &path, uid_t user)
{
    ASSERT_EQ(lchown(path.c_str(), user, user), 0) << std::strerror(errno);
}

// A case either makes something at the second path or changes the owner of the real socket in
// place. In the second kind the planted path stays empty, and the test then connects to the socket
// itself.
const SocketFileCase kSocketFiles[] = {
    {"TheSocketOfRoot", [](const std::string &, const std::string &) {}, nullptr, 0},
    {"TheSocketOfTheRedisAccount",
     [](const std::string &socket, const std::string &) { ChangeOwner(socket, RedisAccount()); }, nullptr,
     kRedisAccount},
    {"ASymbolicLinkToTheSocket",
     [](const std::string &socket, const std::string &path) { ASSERT_EQ(symlink(socket.c_str(), path.c_str()), 0); },
     " is a symbolic link, not taken for the server", 0},
    {"ASymbolicLinkOfAnotherAccount",
     [](const std::string &socket, const std::string &path) {
         // The link leads to a socket that would be accepted, so what is refused is the link. If
         // it cannot be made, the assertion leaves the lambda before any owner is changed.
         ASSERT_EQ(symlink(socket.c_str(), path.c_str()), 0);
         ChangeOwner(path, kNobody);
     },
     " is a symbolic link, not taken for the server", kNobody},
    {"ASocketOfAnotherAccount", [](const std::string &socket, const std::string &) { ChangeOwner(socket, kNobody); },
     " is a socket of uid 65534, not a trusted account", kNobody},
    {"ARegularFile",
     [](const std::string &, const std::string &path) { std::ofstream(path) << "*1\r\n$4\r\nPING\r\n"; },
     " is not a socket, not taken for the server", 0},
    {"AFolder", [](const std::string &, const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
     " is not a socket, not taken for the server", 0},
};

class SocketFileAtThePath : public RedisConnectionTest, public ::testing::WithParamInterface<SocketFileCase> {};

/* The real server's socket, or something in its place: a refused path
 * gives no connection, one log line, and the server is not even
 * connected to. */
TEST_P(SocketFileAtThePath, OnlyTheSocketOfATrustedAccountIsConnectedTo)
{
    const SocketFileCase &c = GetParam();
    // Asked first because RedisAccount gives 0 here when there is no account, and the case would
    // then hand the socket to root and pass without testing anything.
    if (c.account == kRedisAccount && RedisAccount() == 0)
        GTEST_SKIP() << "no \"redis\" account here";
    if (c.account != 0)
        TEV_SKIP_UNLESS_ACCOUNT_MAPPED(c.account == kRedisAccount ? RedisAccount() : c.account);
    const std::string planted = server_.directory() + "/planted.sock";
    c.plant(server_.socketPath(), planted);
    // A failed assertion inside plant returns from that function alone, so the test has to stop
    // itself here and not go on with a file that was never made.
    if (HasFatalFailure())
        return;
    /* Where nothing was planted, the socket is asked for itself. */
    struct stat status = {};
    // lstat looks at the link itself and not at what it leads to, so a planted link counts as
    // present whatever its target is.
    const std::string path = lstat(planted.c_str(), &status) == 0 ? planted : server_.socketPath();
    // This INFO makes a connection too, and so does the next one. If 7 is read here, 8 is expected
    // at the end; 9 would mean that the library had connected before it refused the path.
    long long before = server_.infoValue("stats", "total_connections_received");
    TevRedisConnectionRef connection;
    std::vector<std::string> lines;
    {
        // The lines are copied out before the block ends, because the capture deletes its file
        // when it goes.
        LogCapture log;
        connection = ConnectTo(path);
        lines = log.lines();
    }
    if (c.refusal == nullptr) {
        ASSERT_NE(connection, nullptr);
        EXPECT_EQ(lines, std::vector<std::string>{});
        const OBTypeRef ping[] = {OBSTR("PING")};
        EXPECT_NE(Owned(TevRedisConnectionSendCommand(connection, 1, ping)), nullptr);
        TevRedisConnectionInvalidate(connection);
        OBRelease(connection);
        return;
    }
    EXPECT_EQ(connection, nullptr);
    EXPECT_EQ(lines, std::vector<std::string>{"Redis at " + path + c.refusal});
    /* The INFO that read `before` is counted by this one. */
    EXPECT_EQ(server_.infoValue("stats", "total_connections_received"), before + 1) << "it was not connected to";
}

INSTANTIATE_TEST_SUITE_P(Files, SocketFileAtThePath, ::testing::ValuesIn(kSocketFiles),
                         [](const ::testing::TestParamInfo<SocketFileCase> &info) { return std::string(info.param.name); });

/* The file is checked on every connection made again: a link planted at
 * the path while the server was down is not followed, even to a trusted
 * server's socket, and the real socket is taken once it is back. */
TEST_F(RedisConnectionTest, ALinkPlantedWhileTheServerWasDownIsNotFollowed)
{
    // A second server, in a directory of its own, that would be accepted if asked directly. The
    // link therefore leads somewhere harmless-looking, and following it would give a working
    // connection.
    RedisServer elsewhere;
    ASSERT_TRUE(elsewhere.start());
    ASSERT_NE(Send({OBSTR("PING")}), nullptr);
    server_.kill();
    unlink(server_.socketPath().c_str()); /* if the server left it */
    ASSERT_EQ(symlink(elsewhere.socketPath().c_str(), server_.socketPath().c_str()), 0);
    long long before = elsewhere.infoValue("stats", "total_connections_received");
    {
        LogCapture log;
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(Send({OBSTR("PING")}), nullptr) << "try " << i;
        const std::string refused = "Redis at " + server_.socketPath() + " is a symbolic link, not taken for the server";
        EXPECT_EQ(log.lines(), (std::vector<std::string>{refused, refused})) << "one line for each try";
    }
    // The number stays free of the library's attempts only if the path is judged before
    // connecting; a check made after following the link would show up as one more connection.
    EXPECT_EQ(elsewhere.infoValue("stats", "total_connections_received"), before + 1) << "it was not connected to";
    ASSERT_TRUE(server_.start());
    Owned reply = Send({OBSTR("INCR"), OBSTR("counter")});
    // The object whose two tries were refused is the one used here: it connects by itself once a
    // real socket is back at its path.
    EXPECT_EQ(NumberValue(reply.get()), 1);
}

/* ---- A server that goes away ---- */

TEST_F(RedisConnectionTest, TevInitializeKeepsSIGPIPEFromEndingTheProcess)
{
    // With no new action given, sigaction only reports the current one. The setting matters
    // because writing to a socket that the other end has closed raises SIGPIPE, which by default
    // ends the process; when it is ignored, the write fails with an error instead.
    struct sigaction current = {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
}

TEST_F(RedisConnectionTest, CommandsFailWhileTheServerIsDownAndWorkAfterARestart)
{
    ASSERT_NE(Send({OBSTR("PING")}), nullptr);
    server_.kill();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(Send({OBSTR("SET"), OBSTR("key"), OBSTR("value")}), nullptr) << "try " << i;
    // The number counts connections that were made again, not attempts, so three failed commands
    // leave it at 0.
    EXPECT_EQ(TevRedisConnectionGetReconnectCount(connection_), 0u) << "tries that found no server";
    ASSERT_TRUE(server_.start());

    /* The first command after the restart makes the connection again and
     * runs once on the new server. */
    Owned reply = Send({OBSTR("INCR"), OBSTR("counter")});
    EXPECT_EQ(NumberValue(reply.get()), 1);
    // The failed SETs were reported as failed and must not turn up later: nothing is kept back and
    // sent once the server returns.
    EXPECT_EQ(server_.command({"EXISTS", "key"}), "0");
    EXPECT_EQ(TevRedisConnectionGetReconnectCount(connection_), 1u);
}

/* The connection closed by the dead server is found before the command is
 * written: it goes once, over a new connection, and succeeds. */
TEST_F(RedisConnectionTest, TheNextCommandAfterARestartWhileIdleSucceedsOnce)
{
    ASSERT_NE(Send({OBSTR("PING")}), nullptr);
    EXPECT_EQ(TevRedisConnectionGetReconnectCount(connection_), 0u);
    for (int restart = 0; restart < 3; restart++) {
        SCOPED_TRACE(restart);
        server_.kill();
        ASSERT_TRUE(server_.start());
        Owned reply = Send({OBSTR("INCR"), OBSTR("counter")});
        // Each new server starts without the counter, so the answer is 1 in every round. A command
        // sent twice would give 2.
        EXPECT_EQ(NumberValue(reply.get()), 1);
        EXPECT_EQ(server_.command({"GET", "counter"}), "1");
        EXPECT_EQ(server_.commandCalls("incr"), 1);
        /* What tells a caller that the server may have lost what it kept. */
        EXPECT_EQ(TevRedisConnectionGetReconnectCount(connection_), uint32_t(restart + 1));
    }
    ASSERT_NE(Send({OBSTR("PING")}), nullptr);
    EXPECT_EQ(TevRedisConnectionGetReconnectCount(connection_), 3u) << "a live connection is kept";
}

TEST_F(RedisConnectionTest, AnOrderlyServerStopIsSurvivedToo)
{
    ASSERT_NE(Send({OBSTR("SET"), OBSTR("key"), OBSTR("before")}), nullptr);
    server_.stop();
    // The server is down at this point, so the command fails; the nil further down comes from the
    // new server. A caller sees the two differently, as nullptr and as the null object.
    EXPECT_EQ(Send({OBSTR("GET"), OBSTR("key")}), nullptr);
    ASSERT_TRUE(server_.start());
    Owned reply = Send({OBSTR("GET"), OBSTR("key")});
    EXPECT_TRUE(IsNull(reply.get())); /* a new server without the old data */
}

/* Unix sockets this process holds that are not marked close-on-exec: a
 * child started with exec would inherit them. */
static int InheritableSockets()
{
    int count = 0;
    // Descriptors are tried by number: fcntl gives -1 for one that is not open, and those are
    // passed over. Any socket in the range counts, including those of the test's own helpers, so
    // these have to be close-on-exec too. A descriptor of 1024 or higher would not be seen.
    for (int fd = 0; fd < 1024; fd++) {
        struct stat st;
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode))
            count++;
    }
    return count;
}

TEST_F(RedisConnectionTest, ChildrenNeverInheritTheConnection)
{
    ASSERT_NE(Send({OBSTR("PING")}), nullptr);
    EXPECT_EQ(InheritableSockets(), 0);
    // The flag belongs to a single descriptor, so the socket opened after the restart does not get
    // it from the old one and has to be checked again.
    server_.kill();
    ASSERT_TRUE(server_.start());
    Owned reply = Send({OBSTR("PING")});
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(InheritableSockets(), 0) << "after the connection was made again";
}

/* ---- A connection that fails after the command was written ---- */

class RelayedConnectionTest : public RedisConnectionTest {
protected:
    // Replaces the base SetUp and does not call it, because that one would connect straight to the
    // server. Here the connection goes through the relay, while server_.command still asks the
    // server directly.
    void SetUp() override
    {
        ASSERT_TRUE(server_.start());
        ASSERT_TRUE(relay_.start());
        connection_ = ConnectTo(relay_.socketPath());
        ASSERT_NE(connection_, nullptr);
    }

    // The base class and its server_ are constructed before this member, so the two paths can be
    // read here, before either side has been started.
    RedisRelay relay_{server_.directory() + "/relay.sock", server_.socketPath()};
};

/* The server ran the command and the connection failed before its reply
 * came: the call gives no reply, and the command is not sent again (INCR
 * would count twice, RPUSH append twice, LPOP take the next element too and
 * hand that one out as if it were the first).  What the caller learns is
 * that the outcome is unknown. */
TEST_F(RelayedConnectionTest, ACommandIsNeverSentAgainOnceWritten)
{
    server_.command({"RPUSH", "queue", "first", "second"});
    struct Case {
        const char *command;
        std::vector<OBTypeRef> argv;
        // Either two or four words, as the code that sends them picks the elements out by index. A
        // case with three words would read past the end.
        std::vector<std::string> check; /* asked of the server afterwards */
        std::string expected;
    };
    // clang-format off
    const Case cases[] = {
        {"incr", {OBSTR("INCR"), OBSTR("counter")}, {"GET", "counter"}, "1"},
        {"rpush", {OBSTR("RPUSH"), OBSTR("list"), OBSTR("once")}, {"LRANGE", "list", "0", "-1"}, "once"},
        {"lpop", {OBSTR("LPOP"), OBSTR("queue")}, {"LRANGE", "queue", "0", "-1"}, "second"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        // Both numbers are read before each command, so the checks are on differences and do not
        // depend on the cases that ran earlier.
        int dropped = relay_.droppedReplies();
        long long calls = server_.commandCalls(c.command);
        relay_.dropNextReply();
        Owned reply(TevRedisConnectionSendCommand(connection_, int32_t(c.argv.size()), c.argv.data()));
        // One more dropped reply means that the relay had the answer in hand. The server had
        // therefore run the command, and the failure came after that and not before.
        EXPECT_EQ(relay_.droppedReplies(), dropped + 1);
        EXPECT_EQ(reply, nullptr);
        EXPECT_EQ(server_.commandCalls(c.command), calls + 1) << "the server ran it exactly once";
        std::string state = c.check.size() == 2 ? server_.command({c.check[0], c.check[1]})
                                                : server_.command({c.check[0], c.check[1], c.check[2], c.check[3]});
        EXPECT_EQ(state, c.expected);
    }
    /* The next command makes the connection again and gets its own reply:
     * the element the failed LPOP took is gone, the next one comes next. */
    Owned next = Send({OBSTR("LPOP"), OBSTR("queue")});
    EXPECT_EQ(DataBytes(next.get()), "second");
    // Four in all: the INCR uses the one from SetUp and loses it, RPUSH and LPOP each need a new
    // one and lose it as well, and the last LPOP makes the fourth.
    EXPECT_EQ(relay_.connectionsAccepted(), 4);
}

/* Bytes on an idle connection that no command asked for (a reply that came
 * too late) must not be taken for the reply to the next command. */
TEST_F(RelayedConnectionTest, BytesNobodyAskedForAreNeverTakenForAReply)
{
    ASSERT_NE(Send({OBSTR("SET"), OBSTR("key"), OBSTR("mine")}), nullptr);
    // A complete and well-formed reply of five bytes, so nothing in its form gives it away. If it
    // were read as the answer to the GET, every later command would get the reply of the one
    // before it.
    relay_.sendToClients("$5\r\nstale\r\n");
    Owned reply = Send({OBSTR("GET"), OBSTR("key")});
    EXPECT_EQ(DataBytes(reply.get()), "mine");
    EXPECT_EQ(server_.commandCalls("get"), 1);
    EXPECT_EQ(relay_.connectionsAccepted(), 2) << "the connection was made again before the command";
}

/* A reply is read whole however it arrives: in one piece or in many, of
 * every length from empty to longer than any one read, and of every kind. */
TEST_F(RelayedConnectionTest, RepliesOfEveryLengthAndKindAreReadWholeInOnePieceOrMany)
{
    // A reply is longer than its value: 505 bytes travel as 513, with six for "$505" and its line
    // end and two for the line end after the value. The lengths stand on both sides of such sums
    // and of the points where the header gains a digit.
    const size_t lengths[] = {0, 1, 9, 10, 245, 246, 256, 490, 499, 500, 501, 505, 512, 513, 2000, 70000};
    for (size_t piece : {size_t(0), size_t(1), size_t(3), size_t(256), size_t(511)}) {
        // With pieces of one byte, a reply is broken inside its header and between the two
        // characters of a line end, so the reader has to carry on from any point.
        relay_.splitReplies(piece);
        for (size_t length : lengths) {
            if (piece != 0 && piece < 256 && length > 2000)
                continue; /* a moment apart each: long enough already */
            SCOPED_TRACE("length " + std::to_string(length) + ", pieces of " + std::to_string(piece));
            std::string value(length, 'v');
            for (size_t i = 0; i < length; i++)
                value[i] = char('a' + i % 26);
            server_.command({"SET", "key", value});
            Owned reply = Send({OBSTR("GET"), OBSTR("key")});
            EXPECT_EQ(DataBytes(reply.get()), value);
        }
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        EXPECT_EQ(Send({OBSTR("GET"), OBSTR("missing")}).get(), kOBNull);
        // Makes each round start from nothing. With the counter left from the round before, INCR
        // would give 2 and not 1.
        server_.command({"DEL", "counter", "list"});
        EXPECT_EQ(NumberValue(Send({OBSTR("INCR"), OBSTR("counter")}).get()), 1);
        server_.command({"RPUSH", "list", "first", "second"});
        Owned list = Send({OBSTR("LRANGE"), OBSTR("list"), OBSTR("0"), OBSTR("-1")});
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(OBGetTypeID(list.get()), OBArrayGetTypeID());
        ASSERT_EQ(OBArrayGetCount(static_cast<OBArrayRef>(list.get())), 2);
        EXPECT_EQ(DataBytes(OBArrayGetValueAtIndex(static_cast<OBArrayRef>(list.get()), 1)), "second");
        EXPECT_NE(Send({OBSTR("PING")}), nullptr);
        // The loop above leaves a string under this key, so a list command on it is an error. The
        // error has to be read whole too, or its remains would spoil the next round.
        EXPECT_EQ(Send({OBSTR("LPOP"), OBSTR("key")}), nullptr) << "an error reply";
    }
    // The one connection is that of SetUp. Nil and error replies count as answers read in full, so
    // they are no reason to make it again.
    EXPECT_EQ(relay_.connectionsAccepted(), 1) << "every reply was read whole: the connection stayed";
}

/* ---- Reply timeout ---- */

TEST_F(RedisConnectionTest, ABlockedServerGivesNoReplyInTimeAndALaterCommandGetsItsOwnReply)
{
    // A client of its own, because the command that blocks the server must not go through the
    // connection under test.
    redisContext *blocker = server_.connect();
    ASSERT_TRUE(blocker != nullptr && blocker->err == 0);
    redisAppendCommand(blocker, "DEBUG SLEEP 3");
    int done = 0;
    // redisAppendCommand only puts the command in a buffer. The loop writes it out without waiting
    // for the reply, which redisCommand would do, and the test would then sit through the whole
    // sleep here.
    while (!done)
        ASSERT_EQ(redisBufferWrite(blocker, &done), REDIS_OK);
    /* Let the server take the sleep before our command arrives. */
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    auto start = std::chrono::steady_clock::now();
    Owned late = Send({OBSTR("ECHO"), OBSTR("first")});
    std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(late, nullptr);
    /* A bound on correctness (the reply came at the end of the sleep), not a speed target. */
    EXPECT_LT(waited.count(), 2.5);

    void *sleepReply = nullptr;
    // Blocks until the sleep is over, so the server is answering again when the next command is
    // sent.
    ASSERT_EQ(redisGetReply(blocker, &sleepReply), REDIS_OK);
    freeReplyObject(sleepReply);
    redisFree(blocker);

    Owned own = Send({OBSTR("ECHO"), OBSTR("second")});
    // The three texts differ so that a mix-up can be seen: the late answer to the first ECHO would
    // read "first" here. The third command would show replies that had moved by one.
    EXPECT_EQ(DataBytes(own.get()), "second");
    Owned next = Send({OBSTR("ECHO"), OBSTR("third")});
    EXPECT_EQ(DataBytes(next.get()), "third");
}

/* ---- Allocation ---- */

TEST_F(RedisConnectionTest, RepliesAndConnectionsComeFromTheDefaultAllocator)
{
    server_.command({"RPUSH", "list", "a", "b"});
    server_.command({"SET", "text", "value"});
    OBAllocatorRef previous = OBAllocatorGetDefault();
    // Held by the test because the allocator has to outlive its time as the default: it is put
    // back at the end.
    OBRetain(previous);
    OBAllocatorRef testAllocator = OBTestCreateTestAllocator(kOBAllocatorSystemDefault);
    OBAllocatorSetDefault(testAllocator);
    {
        // A new connection is needed, as connection_ was made in SetUp before the allocator was
        // changed. The block makes sure that the replies are released before the open allocations
        // are counted.
        TevRedisConnectionRef connection = Connect();
        ASSERT_NE(connection, nullptr);
        EXPECT_EQ(OBGetAllocator(connection), testAllocator);
        auto send = [connection](std::initializer_list<OBTypeRef> arguments) {
            std::vector<OBTypeRef> argv(arguments);
            return Owned(TevRedisConnectionSendCommand(connection, int32_t(argv.size()), argv.data()));
        };
        Owned number = MakeNumber<double>(kOBNumberFloat64Type, 1.5);
        std::vector<Owned> replies;
        replies.push_back(send({OBSTR("GET"), OBSTR("text")}));
        replies.push_back(send({OBSTR("LRANGE"), OBSTR("list"), OBSTR("0"), OBSTR("-1")}));
        replies.push_back(send({OBSTR("INCR"), OBSTR("counter")}));
        replies.push_back(send({OBSTR("PING")}));
        replies.push_back(send({OBSTR("SET"), OBSTR("n"), number.get()}));
        for (const Owned &reply : replies) {
            ASSERT_NE(reply, nullptr);
            EXPECT_EQ(OBGetAllocator(reply.get()), testAllocator);
        }
        // Nil is left out of the list above because the null object is one shared constant and not
        // something allocated for the reply.
        EXPECT_TRUE(IsNull(send({OBSTR("GET"), OBSTR("missing")}).get()));
        EXPECT_EQ(send({OBSTR("HGET"), OBSTR("text"), OBSTR("f")}), nullptr);

        /* A command of many arguments takes its room from the allocator too. */
        std::vector<OBTypeRef> few = {OBSTR("DEL"), OBSTR("a")}, many = {OBSTR("DEL")};
        // Forty words, DEL followed by the same missing key 39 times. Both commands are therefore
        // answered with the integer 0, and the difference in allocations comes from the arguments
        // and not from the reply.
        while (many.size() < 40)
            many.push_back(OBSTR("a"));
        auto allocationsFor = [&](std::vector<OBTypeRef> &argv) {
            OBIndex before = OBTestAllocatorGetTotalAllocationCount(testAllocator);
            Owned reply(TevRedisConnectionSendCommand(connection, int32_t(argv.size()), argv.data()));
            EXPECT_NE(reply, nullptr);
            return OBTestAllocatorGetTotalAllocationCount(testAllocator) - before;
        };
        EXPECT_GT(allocationsFor(many), allocationsFor(few));
        TevRedisConnectionInvalidate(connection);
        OBRelease(connection);
    }
    // The old default is put back before the counts are read, and the release after it balances
    // the OBRetain above.
    OBAllocatorSetDefault(previous);
    OBRelease(previous);
    // Without this the next line would prove nothing: an allocator that was never used has no open
    // allocations either.
    EXPECT_GT(OBTestAllocatorGetTotalAllocationCount(testAllocator), 0);
    EXPECT_EQ(OBTestAllocatorGetOpenAllocationCount(testAllocator), 0);
    OBRelease(testAllocator);
}

} // namespace

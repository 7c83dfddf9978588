// SPDX-License-Identifier: MIT
/*
 * Typed values against a real redis-server: encodings, conversions,
 * no-value results, refusals, the counter and the list.
 */
#include "DatabaseTestSupport.h"

#include <array>
#include <cmath>
#include <functional>
#include <limits>

namespace {

using Reader = std::function<std::string(DatabaseRef, OBStringRef, OBStringRef)>;

/* Every reader, its result described in one line. */
const std::vector<std::pair<const char *, Reader>> &AllReaders()
{
    // clang-format off
    static const std::vector<std::pair<const char *, Reader>> readers = {
        {"CopyString", [](DatabaseRef d, OBStringRef k, OBStringRef s) { return Take(DatabaseCopyStringValue(d, k, s)); }},
        {"CopyData", [](DatabaseRef d, OBStringRef k, OBStringRef s) { return Take(DatabaseCopyDataValue(d, k, s)); }},
        {"GetBoolean", [](DatabaseRef d, OBStringRef k, OBStringRef s) { return std::string(DatabaseGetBooleanValue(d, k, s) ? "true" : "false"); }},
        {"GetInteger", [](DatabaseRef d, OBStringRef k, OBStringRef s) { return std::to_string(DatabaseGetIntegerValue(d, k, s)); }},
        {"GetLong", [](DatabaseRef d, OBStringRef k, OBStringRef s) { return std::to_string(DatabaseGetLongValue(d, k, s)); }},
        {"GetDouble", [](DatabaseRef d, OBStringRef k, OBStringRef s) { char t[64]; std::snprintf(t, sizeof t, "%g", DatabaseGetDoubleValue(d, k, s)); return std::string(t); }},
        {"CopyNumber", [](DatabaseRef d, OBStringRef k, OBStringRef s) { return Take(DatabaseCopyNumberValue(d, k, s)); }},
        {"TypedString", [](DatabaseRef d, OBStringRef k, OBStringRef s) { return Take(DatabaseCopyTypeValue(d, k, s, OBStringGetTypeID())); }},
        {"TypedBoolean", [](DatabaseRef d, OBStringRef k, OBStringRef s) { return Take(DatabaseCopyTypeValue(d, k, s, OBBooleanGetTypeID())); }},
        {"TypedNumber", [](DatabaseRef d, OBStringRef k, OBStringRef s) { return Take(DatabaseCopyTypeValue(d, k, s, OBNumberGetTypeID())); }},
        {"TypedData", [](DatabaseRef d, OBStringRef k, OBStringRef s) { return Take(DatabaseCopyTypeValue(d, k, s, OBDataGetTypeID())); }},
        {"TypedAny", [](DatabaseRef d, OBStringRef k, OBStringRef s) { return Take(DatabaseCopyTypeValue(d, k, s, 0)); }},
    };
    // clang-format on
    return readers;
}

/* Expected results, in the order of AllReaders(). */
using Expectations = std::array<std::string, 12>;

// The helpers talk to the server through the harness and not through the database client. A test
// can thus plant exact bytes for the readers, or look at what a writer really sent, without
// trusting one half of the client to check the other.
class DatabaseValuesTest : public DatabaseServerTest {
protected:
    /* Stores raw bytes as the value (a hash field when subKey is given). */
    void store(const std::string &key, const char *subKey, const std::string &bytes)
    {
        // SET replaces a value of whatever kind, but HSET is refused on a key that holds something
        // other than a hash. A test that changes the kind under one key has to delete the key
        // first.
        if (subKey != nullptr)
            redis({"HSET", key, subKey, bytes});
        else
            redis({"SET", key, bytes});
    }

    std::string stored(const std::string &key, const char *subKey)
    {
        // This sends GET or HGET, so it adds to the command counts. Tests that compare those
        // counts must do so before calling it.
        return subKey != nullptr ? redis({"HGET", key, subKey}) : redis({"GET", key});
    }

    // Runs each reader on the same key and compares by position. The expectations have the fixed
    // length 12, so a reader added to AllReaders() needs a longer array and one more entry in
    // every table of expectations.
    void expectReaders(OBStringRef key, OBStringRef subKey, const Expectations &expected)
    {
        for (size_t i = 0; i < AllReaders().size(); i++) {
            const auto &[name, read] = AllReaders()[i];
            // The reader's name is added to the message, since the loop index alone would not tell
            // which reader failed.
            EXPECT_EQ(read(database_, key, subKey), expected[i]) << name;
        }
    }
};

// A null sub-key addresses a plain key, and a name addresses a field of a hash. Tests loop over
// both because the two use different server commands.
const char *const kSubKeys[] = {nullptr, "field"};

/* ---- Encodings ---- */

struct EncodingCase {
    // The name also becomes part of the server key, so it must be unique within the table.
    const char *name;
    // Writes through the client and returns the writer's own success flag.
    std::function<bool(DatabaseRef, OBStringRef, OBStringRef)> write;
    // The exact bytes expected on the server. The whole double 15.0 must keep its point, as "15"
    // would read back as an integer.
    std::string stored;
    // The readers are picked by their position in AllReaders(): 0 CopyString, 1 CopyData, 2
    // GetBoolean, 3 GetInteger, 4 GetLong, 5 GetDouble, 6 CopyNumber and 8 TypedBoolean. Inserting
    // a reader in the middle would shift these numbers silently.
    Reader read;
    // The result in the reader's own wording: number getters give bare digits, while copying
    // readers give a kind and a value, such as "int32:86400".
    std::string readBack;
};

// clang-format off
const EncodingCase kEncodings[] = {
    {"text", [](DatabaseRef d, OBStringRef k, OBStringRef s) { return DatabaseSetValue(d, k, s, OBSTR("Grüße, 5 €")); },
     "Grüße, 5 €", AllReaders()[0].second, "string:Grüße, 5 €"},
    {"bytes", [](DatabaseRef d, OBStringRef k, OBStringRef s) {
         // The length 4 is passed explicitly, because a string built from the literal alone would
         // end at its first byte, which is zero.
         OBHolder<OBDataRef> data(CreateData(std::string("\x00\xff\x80\n", 4)));
         return DatabaseSetValue(d, k, s, data.get()); },
     std::string("\x00\xff\x80\n", 4), AllReaders()[1].second, "data:" + std::string("\x00\xff\x80\n", 4)},
    {"true", [](DatabaseRef d, OBStringRef k, OBStringRef s) { return DatabaseSetBooleanValue(d, k, s, true); },
     "TRUE", AllReaders()[2].second, "true"},
    {"false", [](DatabaseRef d, OBStringRef k, OBStringRef s) { return DatabaseSetBooleanValue(d, k, s, false); },
     "FALSE", AllReaders()[8].second, "false"},
    {"int32 min", [](DatabaseRef d, OBStringRef k, OBStringRef s) { return DatabaseSetIntegerValue(d, k, s, std::numeric_limits<int32_t>::min()); },
     "-2147483648", AllReaders()[3].second, "-2147483648"},
    {"int32 as number", [](DatabaseRef d, OBStringRef k, OBStringRef s) { return DatabaseSetIntegerValue(d, k, s, 86400); },
     "86400", AllReaders()[6].second, "int32:86400"},
    {"int64 max", [](DatabaseRef d, OBStringRef k, OBStringRef s) { return DatabaseSetLongValue(d, k, s, std::numeric_limits<int64_t>::max()); },
     "9223372036854775807", AllReaders()[4].second, "9223372036854775807"},
    {"int64 min", [](DatabaseRef d, OBStringRef k, OBStringRef s) { return DatabaseSetLongValue(d, k, s, std::numeric_limits<int64_t>::min()); },
     "-9223372036854775808", AllReaders()[4].second, "-9223372036854775808"},
    {"int64 beyond 32 bits", [](DatabaseRef d, OBStringRef k, OBStringRef s) { return DatabaseSetLongValue(d, k, s, 1099511627776LL); },
     "1099511627776", AllReaders()[4].second, "1099511627776"},
    {"double", [](DatabaseRef d, OBStringRef k, OBStringRef s) { return DatabaseSetDoubleValue(d, k, s, 2.5); },
     "2.5", AllReaders()[5].second, "2.5"},
    {"whole double stays a double", [](DatabaseRef d, OBStringRef k, OBStringRef s) { return DatabaseSetDoubleValue(d, k, s, 15.0); },
     "15.0", AllReaders()[6].second, "double:15"},
    {"number object", [](DatabaseRef d, OBStringRef k, OBStringRef s) {
         // The value -0.125 is exact in binary, so neither its text nor the number read back
         // involves rounding.
         double value = -0.125;
         OBHolder<OBNumberRef> number(OBNumberCreate(nullptr, kOBNumberFloat64Type, &value));
         return DatabaseSetValue(d, k, s, number.get()); },
     "-0.125", AllReaders()[6].second, "double:-0.125"},
};
// clang-format on

TEST_F(DatabaseValuesTest, EveryEncodingIsStoredAsItsTextAndReadsBack)
{
    for (const EncodingCase &c : kEncodings) {
        // Each encoding is written once as a plain key and once as a hash field; both must store
        // the same text.
        for (const char *subKey : kSubKeys) {
            SCOPED_TRACE(std::string(c.name) + (subKey != nullptr ? " in a hash field" : " as a plain key"));
            OBHolder<OBStringRef> sub(subKey != nullptr ? CreateString(subKey) : nullptr);
            // The suffix keeps the two forms under different keys. Without it the HSET of the
            // second round would meet the string left by the first and be refused.
            std::string key = std::string("encoding.") + c.name + (subKey != nullptr ? ".hash" : "");
            OBHolder<OBStringRef> keyString(CreateString(key));
            EXPECT_TRUE(c.write(database_, keyString.get(), sub.get()));
            // The stored bytes are checked apart from the round trip, so a writer and a reader
            // that share the same mistake cannot hide it.
            EXPECT_EQ(stored(key, subKey), c.stored);
            EXPECT_EQ(c.read(database_, keyString.get(), sub.get()), c.readBack);
        }
    }
}

// The value goes into a hash field as raw bytes of every kind, zero bytes included, so the length
// has to be carried all the way and no buffer may cut it.
TEST_F(DatabaseValuesTest, AMegabyteValueIsWrittenAndReadWhole)
{
    std::string bytes(1 << 20, '\0');
    // The term i / 251 keeps the pattern from repeating every 256 bytes: position 0 holds 0, but
    // position 256 holds 1 (1792 + 1, modulo 256). A block that was lost or moved therefore
    // changes the result.
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = char(i * 7 + i / 251);
    OBHolder<OBDataRef> data(CreateData(bytes));
    EXPECT_TRUE(DatabaseSetValue(database_, OBSTR("big"), OBSTR("blob"), data.get()));
    OBHolder<OBDataRef> back(DatabaseCopyDataValue(database_, OBSTR("big"), OBSTR("blob")));
    ASSERT_TRUE(back);
    // The comparison is wrapped in EXPECT_TRUE so that a failure does not print two megabytes of
    // data.
    EXPECT_TRUE(DataBytes(back.get()) == bytes);
}

/* ---- Booleans ---- */

TEST_F(DatabaseValuesTest, BooleanReadersFollowTheirOwnRules)
{
    /* DatabaseGetBooleanValue: "TRUE" in any case; the typed read: all but the exact "FALSE". */
    // clang-format off
    const struct {
        const char *text;
        // Expected from DatabaseGetBooleanValue(): the whole text must be "TRUE" apart from case,
        // so "1" and "TRUE " with a trailing space are false.
        bool get;
        // Expected from the typed read, which can disagree: for "false" in lower case the getter
        // says false and the typed read says true, because only the exact "FALSE" counts there.
        const char *typed;
    } cases[] = {
        {"TRUE", true, "true"},   {"true", true, "true"},   {"tRuE", true, "true"},
        {"FALSE", false, "false"}, {"false", false, "true"}, {"False", false, "true"},
        {"0", false, "true"},     {"", false, "true"},      {"1", false, "true"},
        {"TRUE ", false, "true"}, {" FALSE", false, "true"},
    };
    // clang-format on
    for (const auto &c : cases) {
        // Each case overwrites the same field, so no clean-up is needed between them.
        store("flags", "flag", c.text);
        EXPECT_EQ(DatabaseGetBooleanValue(database_, OBSTR("flags"), OBSTR("flag")), c.get) << '"' << c.text << '"';
        EXPECT_EQ(Take(DatabaseCopyTypeValue(database_, OBSTR("flags"), OBSTR("flag"), OBBooleanGetTypeID())), c.typed)
            << '"' << c.text << '"';
    }
}

/* The reader for callers that must not take a server that did not answer
 * for a value that is not set (a pulled card, a disabled feature). */
TEST_F(DatabaseValuesTest, ReadBooleanTellsAMissingValueFromNoAnswer)
{
    // clang-format off
    const struct {
        const char *name;
        // Brings the server into the state of the case. The cases run in order and the last one
        // kills the server, so new cases belong before it. That last case first deletes the key,
        // since the one before leaves a plain string there and HSET would be refused.
        std::function<void()> prepare;
        // True whenever the server replied with a value or with none; false for an error reply and
        // for a dead server.
        bool answered;
        bool value;
    } cases[] = {
        {"TRUE",         [&] { store("flags", "flag", "TRUE"); },  true,  true},
        {"true",         [&] { store("flags", "flag", "true"); },  true,  true},
        {"FALSE",        [&] { store("flags", "flag", "FALSE"); }, true,  false},
        {"1",            [&] { store("flags", "flag", "1"); },     true,  false},
        {"missing",      [&] { redis({"DEL", "flags"}); },         true,  false},
        {"WRONGTYPE",    [&] { redis({"DEL", "flags"}); redis({"SET", "flags", "TRUE"}); }, false, false},
        {"no server",    [&] { redis({"DEL", "flags"}); store("flags", "flag", "TRUE"); server().kill(); }, false, false},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        // For the text "1" the expected value is false, so the variable starts as true and must be
        // changed. For WRONGTYPE it also starts as true, and must still be true afterwards.
        bool value = !c.value; /* must be overwritten on an answer, left alone otherwise */
        EXPECT_EQ(DatabaseReadBooleanValue(database_, OBSTR("flags"), OBSTR("flag"), &value), c.answered);
        EXPECT_EQ(value, c.answered ? c.value : !c.value);
    }
}

/* The same for text: a missing value and bytes that are not text are
 * answers with no string, a refusal and a silent server are not. */
TEST_F(DatabaseValuesTest, ReadStringTellsAMissingValueFromNoAnswer)
{
    // Much longer than the other texts here, because the readers treat short and long values
    // differently.
    const std::string longText(300, 'x');
    // clang-format off
    const struct {
        const char *name;
        // As in the boolean test, the last case kills the server and so has to stay last.
        std::function<void()> prepare;
        bool answered;
        // The result as Take() words it. An empty string is "string:" and differs from "absent",
        // which means an answer without a string. The text is not looked at when no answer came.
        std::string text;
    } cases[] = {
        {"short text",   [&] { store("network.state", "reachability", "internet"); }, true, "string:internet"},
        {"empty",        [&] { store("network.state", "reachability", ""); },         true, "string:"},
        {"UTF-8",        [&] { store("network.state", "reachability", "gr\xC3\xBC\xC3\x9F"); }, true, "string:gr\xC3\xBC\xC3\x9F"},
        {"long text",    [&] { store("network.state", "reachability", longText); },   true, "string:" + longText},
        {"not UTF-8",    [&] { store("network.state", "reachability", "\xFF\xFE"); }, true, "absent"},
        {"missing",      [&] { redis({"DEL", "network.state"}); },                    true, "absent"},
        {"WRONGTYPE",    [&] { redis({"SET", "network.state", "internet"}); },        false, ""},
        {"no server",    [&] { redis({"DEL", "network.state"}); store("network.state", "reachability", "x"); server().kill(); }, false, ""},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        // This marker shows whether the reader wrote to its result. It is compared by address, so
        // even an equal string put in its place would be noticed.
        OBStringRef untouched = OBSTR("untouched");
        OBStringRef value = untouched;
        EXPECT_EQ(DatabaseReadStringValue(database_, OBSTR("network.state"), OBSTR("reachability"), &value), c.answered);
        if (!c.answered) {
            // Without an answer the result must be left as it was. The loop goes on here because
            // Take() would release a reference that the reader never handed out.
            EXPECT_EQ(value, untouched);
            continue;
        }
        // The reader hands over a reference of its own, which Take() releases; otherwise the
        // fixture's leak check at the end would fail.
        EXPECT_EQ(Take(value), c.text);
    }
}

/* The choice reader takes the first choice whose bytes are the stored
 * ones exactly; like the string reader it tells no answer from a value
 * that is none of them. */
TEST_F(DatabaseValuesTest, ReadStringChoiceFindsTheStoredTextAmongTheChoices)
{
    // The text "home" appears at positions 1 and 3 on purpose: the expected index 1 proves that
    // the search stops at the first match.
    const OBStringRef choices[] = {OBSTR("local"), OBSTR("home"), OBSTR("global"), OBSTR("home")};
    // clang-format off
    const struct {
        const char *name;
        std::function<void()> prepare;
        bool answered;
        // The expected index, or kOBNotFound when the server answered with something that is not
        // among the choices. The 7 in the last two rows is the starting value of the variable,
        // which must survive when no answer came.
        OBIndex index;
    } cases[] = {
        {"first",       [&] { store("network.state", "reachability", "local"); },  true, 0},
        {"first equal", [&] { store("network.state", "reachability", "home"); },   true, 1},
        {"last",        [&] { store("network.state", "reachability", "global"); }, true, 2},
        {"other case",  [&] { store("network.state", "reachability", "HOME"); },   true, kOBNotFound},
        {"longer",      [&] { store("network.state", "reachability", "homes"); },  true, kOBNotFound},
        {"prefix",      [&] { store("network.state", "reachability", "hom"); },    true, kOBNotFound},
        {"empty",       [&] { store("network.state", "reachability", ""); },       true, kOBNotFound},
        {"not UTF-8",   [&] { store("network.state", "reachability", "\xFF"); },   true, kOBNotFound},
        {"missing",     [&] { redis({"DEL", "network.state"}); },                  true, kOBNotFound},
        {"WRONGTYPE",   [&] { redis({"SET", "network.state", "home"}); },          false, 7},
        {"no server",   [&] { redis({"DEL", "network.state"}); store("network.state", "reachability", "home"); server().kill(); }, false, 7},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        // With four choices the valid positions are 0 to 3, so 7 cannot be mistaken for a match.
        OBIndex index = 7;
        // A missing field and a stored text that fits no choice both return true with kOBNotFound;
        // this reader does not tell them apart.
        EXPECT_EQ(DatabaseReadStringChoice(database_, OBSTR("network.state"), OBSTR("reachability"), choices,
                                           OBIndex(std::size(choices)), &index),
                  c.answered);
        EXPECT_EQ(index, c.index);
    }
}

/* ---- Numbers ---- */

TEST_F(DatabaseValuesTest, TypedNumberReadTellsDoublesByTheirPointAndSaturatesIntegers)
{
    // clang-format off
    const struct {
        const char *text;
        // A point in the text makes a double, even in "7."; an exponent alone does not, so "1e3"
        // is the int32 1000 while "3.9e1" is the double 39. Integers outside 32 bits stop at the
        // nearest limit: 2147483648 becomes 2147483647.
        const char *number;
    } cases[] = {
        {"42", "int32:42"},
        {"2.5", "double:2.5"},
        {"-7", "int32:-7"},
        {"2147483647", "int32:2147483647"},
        {"2147483648", "int32:2147483647"},
        {"99999999999", "int32:2147483647"},
        {"-99999999999", "int32:-2147483648"},
        {"-2.75", "double:-2.75"},
        {"7.", "double:7"},
        {"1e3", "int32:1000"},
        {"3.9e1", "double:39"},
        {"not a number", "int32:0"},
    };
    // clang-format on
    for (const auto &c : cases) {
        // The typed read and DatabaseCopyNumberValue() must agree on each text, so both are run on
        // the same stored value.
        store("logger.state", "usage", c.text);
        EXPECT_EQ(Take(DatabaseCopyTypeValue(database_, OBSTR("logger.state"), OBSTR("usage"), OBNumberGetTypeID())),
                  c.number)
            << '"' << c.text << '"';
        EXPECT_EQ(Take(DatabaseCopyNumberValue(database_, OBSTR("logger.state"), OBSTR("usage"))), c.number)
            << '"' << c.text << '"';
    }
}

TEST_F(DatabaseValuesTest, LongReaderParsesBase10AndSaturates)
{
    // clang-format off
    const struct {
        // A std::string and not a plain pointer, so that the last case can hold a zero byte: five
        // bytes are stored and the number ends at the zero, giving 77.
        std::string text;
        int64_t value;
    } cases[] = {
        {"42", 42},
        {"  \t\n-17 apples", -17},
        {"+8", 8},
        {"12.9", 12},
        {"abc", 0},
        {"- 5", 0},
        {"--5", 0},
        {"", 0},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"9223372036854775808", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"-9223372036854775809", std::numeric_limits<int64_t>::min()},
        {"123456789012345678901234567890", std::numeric_limits<int64_t>::max()},
        {std::string("77\0" "88", 5), 77},
    };
    // clang-format on
    for (const auto &c : cases) {
        // White space in front is skipped, one sign is accepted, and reading stops at the first
        // character that is not a digit. Hence "12.9" gives 12, while "- 5" and "--5" have no
        // digit after the sign and give 0.
        store("counters", nullptr, c.text);
        // Both ends of the range are tested at the limit and one beyond it, so a result that wraps
        // around would be caught.
        EXPECT_EQ(DatabaseGetLongValue(database_, OBSTR("counters"), nullptr), c.value) << '"' << c.text << '"';
    }
}

TEST_F(DatabaseValuesTest, IntegerAndDoubleReadersGiveTheTextConversions)
{
    // The space in front is skipped and the percent sign ends the number. The next value does not
    // fit in 32 bits and must give the largest int32, not its low bits.
    store("logger.state", "usage", " 73%");
    EXPECT_EQ(DatabaseGetIntegerValue(database_, OBSTR("logger.state"), OBSTR("usage")), 73);
    store("logger.state", "usage", "99999999999");
    EXPECT_EQ(DatabaseGetIntegerValue(database_, OBSTR("logger.state"), OBSTR("usage")),
              std::numeric_limits<int32_t>::max());
    // The fraction .25 is exact in binary, so the result can be compared for equality. Text
    // without a number gives 0.0.
    store("logger.state", "lastPacketAccess", "1718000000.25");
    EXPECT_EQ(DatabaseGetDoubleValue(database_, OBSTR("logger.state"), OBSTR("lastPacketAccess")), 1718000000.25);
    store("logger.state", "lastPacketAccess", "soon");
    EXPECT_EQ(DatabaseGetDoubleValue(database_, OBSTR("logger.state"), OBSTR("lastPacketAccess")), 0.0);
}

/* The readers take a short value in place and a longer one as a reply
 * object, and the connection parses a short reply itself: around each of
 * those lengths every reader gives what the bytes alone say, for a key
 * and sub-key of plain text and for ones holding U+0000 (sent as objects). */
TEST_F(DatabaseValuesTest, EveryReaderGivesWhatTheBytesSayWhateverTheirLength)
{
    // The lengths 12 and 11 count the zero byte inside each name; without them the names would end
    // there.
    const std::string keys[] = {"logger.state", std::string("logger\0state", 12)};
    const std::string subKeys[] = {"lastPacketAccess", std::string("last\0access", 11)};
    // The smallest length, 5, is the bare text " 42.5"; the others pad it. Most come in groups
    // around 128 and 496 so that a mistake of one byte at a change of path is seen on either side.
    for (size_t length : {5, 6, 127, 128, 129, 130, 495, 496, 497, 512, 600, 5000}) {
        std::string bytes = " 42.5";
        // The padding is spaces because they end the number without changing it, while the string
        // and data readers still have to return all of them.
        bytes.resize(length, ' ');
        // The lowest bit chooses the key, so forms 0 and 2 use the plain text one and forms 1 and
        // 3 the one with a zero byte. Forms 0 and 1 write a hash field, forms 2 and 3 a plain key.
        for (int form = 0; form < 4; form++) {
            const std::string &key = keys[form & 1];
            const bool inHash = form < 2;
            const std::string &subKey = subKeys[form >> 1 & 1];
            SCOPED_TRACE(std::to_string(length) + " bytes, form " + std::to_string(form));
            // The forms share their keys but store different kinds, and a hash left from one round
            // would otherwise still be there in a later one.
            redis({"DEL", key});
            if (inHash)
                redis({"HSET", key, subKey, bytes});
            else
                redis({"SET", key, bytes});
            OBHolder<OBStringRef> keyString(CreateString(key));
            OBHolder<OBStringRef> subKeyString(inHash ? CreateString(subKey) : nullptr);
            // All twelve results follow from " 42.5": the integer readers stop at the point and
            // give 42, the point makes the number a double, the typed boolean is true because the
            // text is not "FALSE", and the other boolean is false because it is not "TRUE".
            const Expectations expected = {"string:" + bytes, "data:" + bytes, "false", "42", "42", "42.5",
                                           "double:42.5", "string:" + bytes, "true", "double:42.5",
                                           "data:" + bytes, "data:" + bytes};
            expectReaders(keyString.get(), subKeyString.get(), expected);
        }
    }
    for (size_t length : {4, 127, 128, 129, 600}) {
        SCOPED_TRACE(std::to_string(length) + " bytes of a flag");
        // The spaces go in front here, so the last four bytes are "tRuE" at each length. A reader
        // that looked only at the end of the value would be caught.
        std::string bytes = std::string(length - 4, ' ') + "tRuE";
        store("flags", "on", bytes);
        bool value = false;
        EXPECT_TRUE(DatabaseReadBooleanValue(database_, OBSTR("flags"), OBSTR("on"), &value));
        // Only the 4-byte value is the flag alone. The longer ones are still answers, so the call
        // returns true, but the value they give is false.
        EXPECT_EQ(value, length == 4);
        EXPECT_EQ(DatabaseGetBooleanValue(database_, OBSTR("flags"), OBSTR("on")), length == 4);
    }
}

/* ---- Missing values and bad input ---- */

TEST_F(DatabaseValuesTest, MissingValueGivesEveryReadersNoValueResult)
{
    // The typed reads return a null object for a missing value and the other copying readers
    // return nothing. Through the typed reads a caller can thus tell "not set" from "refused or
    // failed", which gives "absent".
    const Expectations none = {"absent", "absent", "false", "0",    "0",    "0",
                               "absent", "null",   "null",  "null", "null", "null"};
    for (const char *subKey : kSubKeys) {
        SCOPED_TRACE(subKey != nullptr ? "hash field" : "plain key");
        OBHolder<OBStringRef> sub(subKey != nullptr ? CreateString(subKey) : nullptr);
        expectReaders(OBSTR("nothing.here"), sub.get(), none);
    }
    // A hash that exists but lacks the field must look the same as a key that does not exist.
    redis({"HSET", "some.hash", "other", "x"});
    expectReaders(OBSTR("some.hash"), OBSTR("missing"), none);
}

TEST_F(DatabaseValuesTest, BadStoredValuesGiveNoValueOrTheDocumentedConversion)
{
    // The literal is split because "\034" would be read as one octal escape. The length 5 keeps
    // the zero byte and what follows it.
    const std::string nul("12\0"
                          "34",
                          5);
    const std::string megabyte(1 << 20, '7');
    // clang-format off
    const struct {
        const char *name;
        // The lambda writes through the fixture's helper of the same name, or directly when a list
        // or a set is wanted.
        std::function<void()> store;
        // The sub-key the readers use, which need not match how the value was stored: one case
        // writes a plain string and then asks for its field "f" to provoke the server's refusal.
        const char *subKey;
        // Bytes that are not UTF-8 remain readable as data, but every conversion that needs text
        // gives no value, so even "42" followed by a bad byte is 0 as an integer.
        Expectations expected;
    } cases[] = {
        {"not UTF-8", [&] { store("bad", nullptr, "42\xff"); }, nullptr,
         {"absent", "data:42\xff", "false", "0", "0", "0", "absent",
          "absent", "absent", "absent", "data:42\xff", "data:42\xff"}},
        {"zero bytes", [&] { store("bad", "f", nul); }, "f",
         {"string:" + nul, "data:" + nul, "false", "12", "12", "12", "int32:12",
          "string:" + nul, "true", "int32:12", "data:" + nul, "data:" + nul}},
        {"empty", [&] { store("bad", nullptr, ""); }, nullptr,
         {"string:", "data:", "false", "0", "0", "0", "int32:0",
          "string:", "true", "int32:0", "data:", "data:"}},
        {"list under the key (WRONGTYPE)", [&] { redis({"RPUSH", "bad", "a"}); }, nullptr,
         {"absent", "absent", "false", "0", "0", "0", "absent",
          "absent", "absent", "absent", "absent", "absent"}},
        {"field of a plain string (WRONGTYPE)", [&] { store("bad", nullptr, "TRUE"); }, "f",
         {"absent", "absent", "false", "0", "0", "0", "absent",
          "absent", "absent", "absent", "absent", "absent"}},
        {"set under the key (WRONGTYPE)", [&] { redis({"SADD", "bad", "1"}); }, "f",
         {"absent", "absent", "false", "0", "0", "0", "absent",
          "absent", "absent", "absent", "absent", "absent"}},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases put a string, a hash, a list and a set under one key, and a command for one
        // kind is refused while another is still there.
        redis({"DEL", "bad"});
        c.store();
        OBHolder<OBStringRef> sub(c.subKey != nullptr ? CreateString(c.subKey) : nullptr);
        // For a WRONGTYPE reply the typed reads expect "absent", where a missing value gives
        // "null". An error must not pass for a value that is not set.
        expectReaders(OBSTR("bad"), sub.get(), c.expected);
    }

    SCOPED_TRACE("a megabyte of digits");
    // A single number of 1048576 digits is far outside each numeric type, so it tests the limits
    // and the handling of long text together.
    store("big", nullptr, megabyte);
    OBHolder<OBStringRef> text(DatabaseCopyStringValue(database_, OBSTR("big"), nullptr));
    ASSERT_TRUE(text);
    // Digits take one byte each in UTF-8, so the length in characters equals the number of bytes
    // stored.
    EXPECT_EQ(OBStringGetLength(text.get()), OBIndex(megabyte.size()));
    EXPECT_EQ(DatabaseGetIntegerValue(database_, OBSTR("big"), nullptr), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(DatabaseGetLongValue(database_, OBSTR("big"), nullptr), std::numeric_limits<int64_t>::max());
    // The double overflows to infinity instead of stopping at a finite limit. The number reader on
    // the next line sees no point, takes the integer path and stops at the int32 maximum.
    EXPECT_EQ(DatabaseGetDoubleValue(database_, OBSTR("big"), nullptr), HUGE_VAL);
    EXPECT_EQ(Take(DatabaseCopyNumberValue(database_, OBSTR("big"), nullptr)), "int32:2147483647");
    EXPECT_FALSE(DatabaseGetBooleanValue(database_, OBSTR("big"), nullptr));
}

/* ---- Counter and list ---- */

TEST_F(DatabaseValuesTest, IncrCountsFromOneAndRefusesText)
{
    // The server counts a missing key as 0, so the first result is 1. The result is an int64
    // object even for small counts, unlike the typed read of the same digits, which gives an
    // int32.
    EXPECT_EQ(Take(DatabaseIncrValue(database_, OBSTR("counter"))), "int64:1");
    EXPECT_EQ(Take(DatabaseIncrValue(database_, OBSTR("counter"))), "int64:2");
    EXPECT_EQ(redis({"GET", "counter"}), "2");
    // The server refuses to count up a text that is no integer, and the caller gets no object in
    // place of a number.
    redis({"SET", "word", "abc"});
    EXPECT_EQ(Take(DatabaseIncrValue(database_, OBSTR("word"))), "absent");
}

TEST_F(DatabaseValuesTest, PushThenPopGivesTheBytesBackInOrder)
{
    // Popping from a list that does not exist gives a null object, so an empty queue can be told
    // from a failure, which gives nothing.
    EXPECT_EQ(Take(DatabaseCopyPoppedTypeValue(database_, OBSTR("queue"))), "null");
    // The literal is split because the letter b would otherwise be taken as a further digit of the
    // hexadecimal escape.
    const std::string bytes("a\0\xfe"
                            "b",
                            4);
    OBHolder<OBDataRef> data(CreateData(bytes));
    EXPECT_TRUE(DatabasePushTypeValue(database_, OBSTR("queue"), data.get()));
    EXPECT_TRUE(DatabasePushTypeValue(database_, OBSTR("queue"), OBSTR("second")));
    // Values are pushed in the same text form in which they are stored under a key, so the boolean
    // arrives as "TRUE".
    EXPECT_TRUE(DatabasePushTypeValue(database_, OBSTR("queue"), kOBBooleanTrue));
    EXPECT_EQ(Take(DatabaseCopyPoppedTypeValue(database_, OBSTR("queue"))), "data:" + bytes);
    // What is popped is data whatever was pushed: the list keeps bytes only, and the string's type
    // is not restored.
    EXPECT_EQ(Take(DatabaseCopyPoppedTypeValue(database_, OBSTR("queue"))), "data:second");
    EXPECT_EQ(Take(DatabaseCopyPoppedTypeValue(database_, OBSTR("queue"))), "data:TRUE");
    // Once the last element is taken the queue again answers as it did before the first push.
    EXPECT_EQ(Take(DatabaseCopyPoppedTypeValue(database_, OBSTR("queue"))), "null");
}

TEST_F(DatabaseValuesTest, AbsentValueIsNotWritten)
{
    EXPECT_FALSE(DatabaseSetValue(database_, OBSTR("k"), OBSTR("f"), nullptr));
    EXPECT_FALSE(DatabasePushTypeValue(database_, OBSTR("queue"), nullptr));
    // The return value alone would not show whether an empty value had been sent, so the keys are
    // checked on the server.
    EXPECT_EQ(redis({"EXISTS", "k"}), "0");
    EXPECT_EQ(redis({"EXISTS", "queue"}), "0");
}

/* "inf" and "nan" would read back as the integers 2147483647 and 0, so a
 * number that is not finite is refused by every writer, whatever its width. */
TEST_F(DatabaseValuesTest, NonFiniteNumbersAreRefusedAndNothingIsSent)
{
    // These values have to survive every refused write below, one in a hash and one under a plain
    // key.
    redis({"HSET", "logger.state", "lastPacketAccess", "1.5"});
    redis({"SET", "plain", "2.5"});
    // The count is taken after the two lines above, since they are themselves an HSET and a SET.
    long long before = server().commandCalls("hset") + server().commandCalls("set");
    const double inf = std::numeric_limits<double>::infinity();
    // All three kinds are tried with both the double setter and number objects, and on both a hash
    // field and a plain key.
    for (double value : {inf, -inf, std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(value);
        EXPECT_FALSE(DatabaseSetDoubleValue(database_, OBSTR("logger.state"), OBSTR("lastPacketAccess"), value));
        EXPECT_FALSE(DatabaseSetDoubleValue(database_, OBSTR("plain"), nullptr, value));
        OBHolder<OBNumberRef> number(OBNumberCreate(nullptr, kOBNumberFloat64Type, &value));
        EXPECT_FALSE(DatabaseSetValue(database_, OBSTR("logger.state"), OBSTR("lastPacketAccess"), number.get()));
        // Narrowing to float keeps infinities and NaN as they are, so the 32-bit object is just as
        // little finite as the 64-bit one.
        float narrow = float(value);
        OBHolder<OBNumberRef> narrowNumber(OBNumberCreate(nullptr, kOBNumberFloat32Type, &narrow));
        EXPECT_FALSE(DatabaseSetValue(database_, OBSTR("plain"), nullptr, narrowNumber.get()));
    }
    // Equal counts show that the refusal happens in the client, before a command is sent.
    // Comparing only the stored values would not rule out a command that the server rejected.
    EXPECT_EQ(server().commandCalls("hset") + server().commandCalls("set"), before);
    EXPECT_EQ(redis({"HGET", "logger.state", "lastPacketAccess"}), "1.5");
    EXPECT_EQ(redis({"GET", "plain"}), "2.5");

    /* The largest finite doubles are still stored and read back. */
    const double largest = std::numeric_limits<double>::max();
    EXPECT_TRUE(DatabaseSetDoubleValue(database_, OBSTR("plain"), nullptr, -largest));
    // Exact equality is wanted: the stored text must carry enough digits to give back the very
    // same double.
    EXPECT_EQ(DatabaseGetDoubleValue(database_, OBSTR("plain"), nullptr), -largest);
}

/* ---- Several fields in one write ---- */

TEST_F(DatabaseValuesTest, SeveralFieldsAreWrittenWithOneCommand)
{
    // One field is left alone by the write and one is overwritten, so the test can tell an update
    // of the hash from its replacement.
    redis({"HSET", "frontPanel.info", "kept", "1", "line0", "off"});
    // Sub-keys and values are paired by position, so both arrays need as many entries as the count
    // passed along.
    const OBStringRef subKeys[] = {OBSTR("line0"), OBSTR("ledBarLit"), OBSTR("ledBarEdge"), OBSTR("lastChange")};
    const double when = 787654321.25;
    const int32_t lit = 4;
    OBHolder<OBNumberRef> litNumber(OBNumberCreate(nullptr, kOBNumberSInt32Type, &lit));
    OBHolder<OBNumberRef> whenNumber(OBNumberCreate(nullptr, kOBNumberFloat64Type, &when));
    // The four values are a string, an integer, a boolean and a double, so one command has to mix
    // all the encodings.
    const OBTypeRef values[] = {OBSTR("blinking"), litNumber.get(), kOBBooleanTrue, whenNumber.get()};

    const long long hsets = server().commandCalls("hset");
    EXPECT_TRUE(DatabaseSetValues(database_, OBSTR("frontPanel.info"), subKeys, values, 4));
    // One HSET for four fields means that no other client can see some of them new and others
    // still old.
    EXPECT_EQ(server().commandCalls("hset"), hsets + 1);
    EXPECT_EQ(redis({"HGET", "frontPanel.info", "line0"}), "blinking");
    EXPECT_EQ(redis({"HGET", "frontPanel.info", "ledBarLit"}), "4");
    EXPECT_EQ(redis({"HGET", "frontPanel.info", "ledBarEdge"}), "TRUE");
    // The time is compared as a number, which leaves the exact spelling of its text open; .25 is
    // exact in binary, so equality holds.
    EXPECT_EQ(DatabaseGetDoubleValue(database_, OBSTR("frontPanel.info"), OBSTR("lastChange")), when);
    EXPECT_EQ(redis({"HGET", "frontPanel.info", "kept"}), "1");
}

/* Any one field that DatabaseSetValue would refuse refuses the whole write. */
TEST_F(DatabaseValuesTest, SeveralFieldsAreRefusedTogetherAndNothingIsSent)
{
    redis({"HSET", "frontPanel.info", "line0", "off"});
    // The guest's own session record: a guest may write to it, but not the field that names the
    // logged-in user.
    redis({"HSET", "session.mine", "authUserId", "guest"});
    OBHolder<OBStringRef> sessionKey(CreateString("session.mine"));
    OBHolder<DatabaseRef> guest(CreateDatabaseWithLevel(0, sessionKey.get()));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    OBHolder<OBNumberRef> nanNumber(OBNumberCreate(nullptr, kOBNumberFloat64Type, &nan));

    struct Case {
        const char *name;
        DatabaseRef database;
        const char *key;
        OBStringRef subKeys[2];
        // Where one pair causes the refusal it is the second, so a write that sent fields one by
        // one would already have changed the first.
        OBTypeRef values[2];
        // The first row passes 0 although its arrays are filled: a write without fields is
        // refused, not reported as a success.
        int32_t count;
    };
    // clang-format off
    const Case cases[] = {
        {"no field",                database_,   "frontPanel.info", {OBSTR("line0"), OBSTR("line1")}, {OBSTR("on"), OBSTR("on")}, 0},
        {"absent sub-key",          database_,   "frontPanel.info", {OBSTR("line0"), nullptr},        {OBSTR("on"), OBSTR("on")}, 2},
        {"absent value",            database_,   "frontPanel.info", {OBSTR("line0"), OBSTR("line1")}, {OBSTR("on"), nullptr},     2},
        {"a number that is NaN",    database_,   "frontPanel.info", {OBSTR("line0"), OBSTR("line1")}, {OBSTR("on"), nanNumber.get()}, 2},
        {"a key the level may not write", guest.get(), "frontPanel.info", {OBSTR("line0"), OBSTR("line1")}, {OBSTR("on"), OBSTR("on")}, 2},
        {"the session's logged-in user", guest.get(), "session.mine", {OBSTR("lastPage"), OBSTR("authUserId")}, {OBSTR("x"), OBSTR("root")}, 2},
    };
    // clang-format on
    const long long hsets = server().commandCalls("hset");
    // No row may stop the loop, so all of them are checked before the server's state is compared.
    for (const Case &c : cases) {
        OBHolder<OBStringRef> key(CreateString(c.key));
        EXPECT_FALSE(DatabaseSetValues(c.database, key.get(), c.subKeys, c.values, c.count)) << c.name;
    }
    // A count of 1 with both arrays absent must be refused before either of them is read.
    EXPECT_FALSE(DatabaseSetValues(database_, OBSTR("frontPanel.info"), nullptr, nullptr, 1));
    EXPECT_EQ(server().commandCalls("hset"), hsets);
    // Each hash must still hold its single field with its first value; an added "line1" or
    // "lastPage" would appear in this list.
    EXPECT_EQ(redis({"HGETALL", "frontPanel.info"}), "line0\noff");
    EXPECT_EQ(redis({"HGETALL", "session.mine"}), "authUserId\nguest");
}

/* ---- Keys, sessions and refusals ---- */

const char *const kValueCommands[] = {"get", "hget", "set", "hset", "incr", "rpush", "lpop"};

// Adds up the calls of the commands that value operations use. The harness's own GET, HGET or HSET
// count as well, so seeding belongs before the first reading and inspection after the last.
long long ValueCommandCalls(const RedisServer &server)
{
    long long calls = 0;
    for (const char *command : kValueCommands)
        calls += server.commandCalls(command);
    return calls;
}

/* Every value operation with the given key and sub-key; each entry says
 * whether it produced a value (or, for writes, succeeded). */
std::vector<std::pair<const char *, bool>> RunEveryValueOperation(DatabaseRef d, OBStringRef key, OBStringRef sub)
{
    // Looks at the pointer before releasing it, so the list below leaves no objects behind for the
    // leak check.
    auto present = [](OBTypeRef value) {
        bool got = value != nullptr;
        OBRelease(value);
        return got;
    };
    // The same text that the string writers below store, given to the choice reader as its only
    // choice.
    const OBStringRef choice = OBSTR("1");
    // The entries of a braced list are evaluated in order, so the readers run before any writer
    // has changed the key. The number getters count as having produced something only when the
    // result is not 0. The counter and list operations take no sub-key and ignore it.
    return {
        {"CopyString", present(DatabaseCopyStringValue(d, key, sub))},
        {"CopyData", present(DatabaseCopyDataValue(d, key, sub))},
        {"GetBoolean", DatabaseGetBooleanValue(d, key, sub)},
        {"ReadBoolean", DatabaseReadBooleanValue(d, key, sub, nullptr)},
        {"ReadString", DatabaseReadStringValue(d, key, sub, nullptr)},
        {"ReadChoice", DatabaseReadStringChoice(d, key, sub, &choice, 1, nullptr)},
        {"GetInteger", DatabaseGetIntegerValue(d, key, sub) != 0},
        {"GetLong", DatabaseGetLongValue(d, key, sub) != 0},
        {"GetDouble", DatabaseGetDoubleValue(d, key, sub) != 0.0},
        {"CopyNumber", present(DatabaseCopyNumberValue(d, key, sub))},
        {"CopyType", present(DatabaseCopyTypeValue(d, key, sub, 0))},
        {"SetValue", DatabaseSetValue(d, key, sub, OBSTR("1"))},
        {"SetBoolean", DatabaseSetBooleanValue(d, key, sub, true)},
        {"SetInteger", DatabaseSetIntegerValue(d, key, sub, 1)},
        {"SetLong", DatabaseSetLongValue(d, key, sub, 1)},
        {"SetDouble", DatabaseSetDoubleValue(d, key, sub, 1.0)},
        {"Incr", present(DatabaseIncrValue(d, key))},
        {"Push", DatabasePushTypeValue(d, key, OBSTR("1"))},
        {"Pop", present(DatabaseCopyPoppedTypeValue(d, key))},
    };
}

// An object without a session key has nothing to put in place of an absent key, so every operation
// must refuse it.
TEST_F(DatabaseValuesTest, NoKeyWithoutSessionIsRefusedLoggedAndSendsNothing)
{
    long long before = ValueCommandCalls(server());
    StderrCapture log;
    auto results = RunEveryValueOperation(database_, nullptr, OBSTR("field"));
    auto plain = RunEveryValueOperation(database_, nullptr, nullptr);
    // Both runs are joined, with and without a sub-key, so the log can be checked once for all of
    // them.
    results.insert(results.end(), plain.begin(), plain.end());
    for (const auto &[name, produced] : results)
        EXPECT_FALSE(produced) << name;
    // Each refused operation logs the line exactly once: 19 operations in two runs make 38. The
    // text is fetched only here because reading it ends the capture.
    EXPECT_EQ(CountOccurrences(log.text(), kAbsentKeyLine), results.size());
    EXPECT_EQ(ValueCommandCalls(server()), before);
}

TEST_F(DatabaseValuesTest, AbsentKeyStandsForTheSessionKey)
{
    OBHolder<OBStringRef> sessionKey(CreateString("session.abc"));
    // The object has the lowest level used in these tests, yet it may read and write its own
    // session record.
    OBHolder<DatabaseRef> session(CreateDatabaseWithLevel(0, sessionKey.get()));
    EXPECT_TRUE(DatabaseSetValue(session.get(), nullptr, OBSTR("lastPage"), OBSTR("status")));
    EXPECT_EQ(redis({"HGET", "session.abc", "lastPage"}), "status");
    EXPECT_EQ(Take(DatabaseCopyStringValue(session.get(), nullptr, OBSTR("lastPage"))), "string:status");
    // With neither key nor sub-key the session key itself is written as a plain value. SET
    // replaces the hash made above, which is why its type becomes "string".
    EXPECT_TRUE(DatabaseSetIntegerValue(session.get(), nullptr, nullptr, 5));
    EXPECT_EQ(redis({"TYPE", "session.abc"}), "string");
    EXPECT_EQ(DatabaseGetIntegerValue(session.get(), nullptr, nullptr), 5);
}

TEST_F(DatabaseValuesTest, RefusedOperationsSendNothingAndLogNothing)
{
    redis({"HSET", "users.alice", "password", "secret"});
    redis({"HSET", "session.other", "authUserId", "root"});
    OBHolder<OBStringRef> sessionKey(CreateString("session.mine"));
    OBHolder<DatabaseRef> guest(CreateDatabaseWithLevel(0, sessionKey.get()));
    // Taken after the two HSET lines above and compared before the last HGET below, so that only
    // the guest's operations lie between the readings.
    long long before = ValueCommandCalls(server());
    StderrCapture log;
    // The third key is not on the server at all. Its reads would find nothing in any case, so
    // there it is the unchanged command count that proves the refusal.
    for (const char *key : {"users.alice", "session.other", "plix.vpn"}) {
        OBHolder<OBStringRef> keyString(CreateString(key));
        for (const auto &[name, produced] : RunEveryValueOperation(guest.get(), keyString.get(), OBSTR("password")))
            EXPECT_FALSE(produced) << key << ' ' << name;
    }
    // A refusal for lack of rights is silent, unlike an absent key without a session, which logs a
    // line for each operation.
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(ValueCommandCalls(server()), before);
    EXPECT_EQ(redis({"HGET", "session.other", "authUserId"}), "root");
}

TEST_F(DatabaseValuesTest, GuestReadsConfigurationButWritesOnlyWithRights)
{
    redis({"HSET", "network.config", "ipRecoveryEnabled", "TRUE"});
    OBHolder<DatabaseRef> guest(CreateDatabaseWithLevel(0));
    // The same key is used by both objects, so the level is the only thing that differs between
    // the refused write and the accepted one.
    OBHolder<DatabaseRef> admin(CreateDatabaseWithLevel(0x0C));
    EXPECT_TRUE(DatabaseGetBooleanValue(guest.get(), OBSTR("network.config"), OBSTR("ipRecoveryEnabled")));
    EXPECT_FALSE(DatabaseSetBooleanValue(guest.get(), OBSTR("network.config"), OBSTR("ipRecoveryEnabled"), false));
    // Read back from the server, because the guest's refused write must also have left the old
    // value in place.
    EXPECT_EQ(redis({"HGET", "network.config", "ipRecoveryEnabled"}), "TRUE");
    EXPECT_TRUE(DatabaseSetBooleanValue(admin.get(), OBSTR("network.config"), OBSTR("ipRecoveryEnabled"), false));
    EXPECT_EQ(redis({"HGET", "network.config", "ipRecoveryEnabled"}), "FALSE");
}

TEST_F(DatabaseValuesTest, InternalEntryPointsUseTheCallersAccessKind)
{
    // The public functions fix the kind of access themselves; these internal ones take it as an
    // argument, and the object's level is judged against it.
    OBHolder<DatabaseRef> guest(CreateDatabaseWithLevel(0));
    redis({"HSET", "users.alice", "password", "$1$salt$hash"});
    EXPECT_EQ(
        Take(__DatabaseCopyStringValue(guest.get(), OBSTR("users.alice"), OBSTR("password"), kDatabaseAccessPassword)),
        "string:$1$salt$hash");
    EXPECT_EQ(
        Take(__DatabaseCopyDataValue(guest.get(), OBSTR("users.alice"), OBSTR("password"), kDatabaseAccessPassword)),
        "data:$1$salt$hash");
    // The same object and the same field as above, with only the access kind changed from password
    // to read. The value must then be withheld.
    EXPECT_EQ(
        Take(__DatabaseCopyStringValue(guest.get(), OBSTR("users.alice"), OBSTR("password"), kDatabaseAccessRead)),
        "absent");
    EXPECT_EQ(Take(__DatabaseCopyTypeValue(guest.get(), OBSTR("users.alice"), OBSTR("password"), OBStringGetTypeID(),
                                           kDatabaseAccessPassword)),
              "string:$1$salt$hash");
    /* A session record is written before any object is bound to it. */
    EXPECT_TRUE(
        __DatabaseSetValue(nullptr, OBSTR("session.new"), OBSTR("authUserId"), OBSTR("bob"), kDatabaseAccessInternal));
    EXPECT_EQ(redis({"HGET", "session.new", "authUserId"}), "bob");
    // Without an object only the internal kind of access is let through. The ordinary write is
    // refused, so "bob" must remain.
    EXPECT_FALSE(
        __DatabaseSetValue(nullptr, OBSTR("session.new"), OBSTR("authUserId"), OBSTR("eve"), kDatabaseAccessWrite));
    EXPECT_EQ(redis({"HGET", "session.new", "authUserId"}), "bob");
}

TEST_F(DatabaseValuesTest, WithoutAConnectionEveryOperationGivesItsNoValueResult)
{
    // The value is stored before the connection is taken away, so a reader that still reached the
    // server would produce something and fail the test.
    redis({"SET", "k", "TRUE"});
    __DatabaseSetRedisConnection(nullptr);
    for (const auto &[name, produced] : RunEveryValueOperation(database_, OBSTR("k"), nullptr))
        EXPECT_FALSE(produced) << name;
    // The result is "absent" and not "null": without a connection nobody can say that the value is
    // not set.
    EXPECT_EQ(Take(DatabaseCopyTypeValue(database_, OBSTR("k"), nullptr, OBStringGetTypeID())), "absent");
}

/* ---- A reply of an unexpected kind ---- */

struct UnexpectedReplyCase {
    const char *name;
    // Each list first renames the real command out of the way and then gives its name to another,
    // in that order, since the server rejects a new name that is still in use. With STRLEN called
    // GET, reading a key gives its length.
    std::vector<std::string> renames; /* what the server answers to GET or HGET */
    // Null makes the client send GET on the plain key; a name makes it send HGET on the hash.
    const char *subKey;
    // The type of object the client makes of such a reply. The test skips asking for this very
    // type, as that would be no mismatch.
    OBTypeID replyType;
};

// GoogleTest finds this function by its name and prints the case with it when a test fails.
void PrintTo(const UnexpectedReplyCase &c, std::ostream *out)
{
    *out << c.name;
}

class DatabaseUnexpectedReplyTest : public DatabaseValuesTest, public testing::WithParamInterface<UnexpectedReplyCase> {
protected:
    // The base class calls this from SetUp(), when the object is fully built and the parameter is
    // set, so each case starts its server with its own renames.
    std::vector<std::string> serverArguments() const override { return GetParam().renames; }
};

TEST_P(DatabaseUnexpectedReplyTest, IsReportedAndNeverReadAsData)
{
    const UnexpectedReplyCase &c = GetParam();
    // SET and HSET keep their names in every case, so seeding works as usual. The harness's GET
    // and HGET would meet the renamed commands, so this test reads only through the client.
    redis({"SET", "plain", "1234"});
    redis({"HSET", "hash", "f", "1234"});
    OBStringRef key = c.subKey != nullptr ? OBSTR("hash") : OBSTR("plain");
    OBHolder<OBStringRef> sub(c.subKey != nullptr ? CreateString(c.subKey) : nullptr);

    // Every type but the reply's own is asked for, so a reply is never converted to fit the
    // request.
    for (OBTypeID asked : {OBStringGetTypeID(), OBBooleanGetTypeID(), OBNumberGetTypeID(), OBDataGetTypeID()}) {
        if (asked == c.replyType)
            continue;
        // A fresh capture for each type keeps one round's report from satisfying the checks of the
        // next.
        StderrCapture log;
        EXPECT_EQ(Take(DatabaseCopyTypeValue(database_, key, sub.get(), asked)), "absent") << "type " << asked;
        std::string text = log.text();
        std::string line = "__DatabaseCopyTypeValue failed for key1 " + StringText(key) + ", key2 ";
        EXPECT_NE(text.find(line), std::string::npos) << text;
        // The report must name both types, the one asked for and the one received, which makes the
        // mismatch traceable from the log alone.
        EXPECT_NE(text.find("typeID " + std::to_string(asked) + " and resultTypeId " + std::to_string(c.replyType)),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("OBGetTypeID(result) == OBDataGetTypeID()"), std::string::npos) << text;
        EXPECT_NE(text.find("src/Common/Database"), std::string::npos) << text;
        EXPECT_NE(text.find("188"), std::string::npos) << text;
    }

    // TYPE answers with the word "string" for the plain key, so that word is what the readers
    // return here, as text and as data.
    if (c.replyType == OBStringGetTypeID()) {
        /* A status reply is a string, and string readers take strings as they are. */
        EXPECT_EQ(Take(DatabaseCopyStringValue(database_, key, sub.get())), "string:string");
        EXPECT_EQ(Take(DatabaseCopyDataValue(database_, key, sub.get())), "data:string");
        return;
    }
    /* Numbers and arrays are no text: the readers see no value, never the
     * length or the element that came instead. */
    EXPECT_EQ(Take(DatabaseCopyStringValue(database_, key, sub.get())), "absent");
    EXPECT_EQ(Take(DatabaseCopyDataValue(database_, key, sub.get())), "absent");
    // The stored text is "1234", so a length reply is 4. A reader that accepted it would return 4
    // here, which a caller could not tell from a real value.
    EXPECT_EQ(DatabaseGetIntegerValue(database_, key, sub.get()), 0);
    EXPECT_EQ(DatabaseGetLongValue(database_, key, sub.get()), 0);
    EXPECT_EQ(DatabaseGetDoubleValue(database_, key, sub.get()), 0.0);
}

// Together the cases cover a number for both a plain key and a hash field, an array and a status
// reply.
INSTANTIATE_TEST_SUITE_P(
    Replies, DatabaseUnexpectedReplyTest,
    testing::Values(UnexpectedReplyCase{"Number",
                                        {"--rename-command", "GET", "GETX", "--rename-command", "STRLEN", "GET"},
                                        nullptr,
                                        OBNumberGetTypeID()},
                    UnexpectedReplyCase{"HashNumber",
                                        {"--rename-command", "HGET", "HGETX", "--rename-command", "HSTRLEN", "HGET"},
                                        "f",
                                        OBNumberGetTypeID()},
                    UnexpectedReplyCase{"Array",
                                        {"--rename-command", "GET", "GETX", "--rename-command", "KEYS", "GET"},
                                        nullptr,
                                        OBArrayGetTypeID()},
                    UnexpectedReplyCase{"Status",
                                        {"--rename-command", "GET", "GETX", "--rename-command", "TYPE", "GET"},
                                        nullptr,
                                        OBStringGetTypeID()}),
    [](const testing::TestParamInfo<UnexpectedReplyCase> &info) { return std::string(info.param.name); });

} // namespace

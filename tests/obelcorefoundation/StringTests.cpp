// SPDX-License-Identifier: MIT
/* Strings: UTF-8 validation, characters versus bytes, U+0000, numbers,
 * comparison and search, constant strings, NoCopy buffers. */
#include <ObelCoreFoundation/OBTest.h>
#include <ObelCoreFoundation/ObelCoreFoundation.h>

#include <ObelCoreFoundation/OBHolder.hpp>
#include <gtest/gtest.h>

#include "LeakCheckedTest.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

namespace {

using StringHolder = OBHolder<OBStringRef>;

/* Every test runs on a leak-checking default allocator. */
class StringTest : public LeakCheckedTest {
protected:
};

// Passes the length explicitly, so U+0000 inside the bytes reaches the string. Invalid UTF-8 gives
// an empty holder, which compares equal to nullptr. The holder owns the new reference.
StringHolder Make(const std::string &bytes)
{
    return StringHolder(OBStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>(bytes.data()),
                                                OBIndex(bytes.size()), kOBStringEncodingUTF8, false));
}

std::string BytesOf(OBStringRef string)
{
    /* Through the external representation, so U+0000 survives. */
    OBDataRef data = OBStringCreateExternalRepresentation(nullptr, string, kOBStringEncodingUTF8, 0);
    // The bytes are copied out before the release, since the pointer leads into the data object.
    std::string bytes(reinterpret_cast<const char *>(OBDataGetBytePtr(data)), size_t(OBDataGetLength(data)));
    OBRelease(data);
    return bytes;
}

/* ---- UTF-8 validation ---- */

struct Utf8Case {
    // Becomes part of the test's name, so it has to be unique within the table and hold only
    // letters, digits and underscores.
    const char *name;
    std::string bytes;
    OBIndex length; /* characters; -1: invalid */
};

// Joins the leak check to the table: each row runs as a test of its own, with its own allocator
// check.
class StringValidation : public StringTest, public ::testing::WithParamInterface<Utf8Case> {};

// Each row goes through the counted and the C string constructor, which must agree. The rows sit
// on both sides of the limits: ED 9F BF is U+D7FF, the last character before the surrogates, and
// is accepted; ED A0 80 would be U+D800 and is refused.
TEST_P(StringValidation, AcceptsWellFormedUTF8Only)
{
    const Utf8Case &c = GetParam();
    StringHolder fromBytes = Make(c.bytes);
    StringHolder fromCString(OBStringCreateWithCString(nullptr, c.bytes.c_str(), kOBStringEncodingUTF8));
    if (c.length < 0) {
        EXPECT_EQ(fromBytes, nullptr);
        EXPECT_EQ(fromCString, nullptr);
        // An invalid row ends here, but TearDown still checks that the refused attempts left no
        // memory behind.
        return;
    }
    ASSERT_NE(fromBytes, nullptr);
    ASSERT_NE(fromCString, nullptr);
    // Characters are counted, not bytes: the LongMixed row has 10 + 1 + 16 + 1 = 28 characters in
    // 31 bytes.
    EXPECT_EQ(OBStringGetLength(fromBytes.get()), c.length);
    EXPECT_EQ(OBStringGetLength(fromCString.get()), c.length);
    EXPECT_STREQ(OBStringGetCStringPtr(fromBytes.get(), kOBStringEncodingUTF8), c.bytes.c_str());
    EXPECT_TRUE(OBEqual(fromBytes.get(), fromCString.get()));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, StringValidation,
    ::testing::Values(Utf8Case{"Empty", "", 0}, Utf8Case{"Ascii", "abc", 3},
                      Utf8Case{"TwoByte", "\xC3\xA9", 1}, Utf8Case{"ThreeByte", "\xE2\x82\xAC", 1},
                      Utf8Case{"FourByte", "\xF0\x9F\x98\x80", 1}, Utf8Case{"Highest", "\xF4\x8F\xBF\xBF", 1},
                      Utf8Case{"BelowSurrogates", "\xED\x9F\xBF", 1}, Utf8Case{"AboveSurrogates", "\xEE\x80\x80", 1},
                      Utf8Case{"LowestThreeByte", "\xE0\xA0\x80", 1}, Utf8Case{"LowestFourByte", "\xF0\x90\x80\x80", 1},
                      Utf8Case{"LongMixed", "abcdefghij\xC3\xA9klmnopqrstuvwxyz\xE2\x82\xAC", 28},
                      Utf8Case{"OverlongSlash", "\xC0\xAF", -1}, Utf8Case{"OverlongC1", "\xC1\xBF", -1},
                      Utf8Case{"OverlongThreeByte", "\xE0\x80\xAF", -1},
                      Utf8Case{"OverlongFourByte", "\xF0\x80\x80\xAF", -1},
                      Utf8Case{"SurrogateHigh", "\xED\xA0\x80", -1}, Utf8Case{"SurrogateLow", "\xED\xBF\xBF", -1},
                      Utf8Case{"AboveMaximum", "\xF4\x90\x80\x80", -1}, Utf8Case{"LeadF5", "\xF5\x80\x80\x80", -1},
                      Utf8Case{"ByteFF", "\xFF", -1}, Utf8Case{"StrayContinuation", "a\x80", -1},
                      Utf8Case{"TruncatedTwo", "\xC3", -1}, Utf8Case{"TruncatedThree", "\xE2\x82", -1},
                      Utf8Case{"TruncatedFour", "\xF0\x9F\x98", -1},
                      Utf8Case{"TruncatedAfterAsciiRun", "abcdefgh\xC3", -1},
                      Utf8Case{"BadContinuation", "\xE2\x28\xA1", -1},
                      Utf8Case{"ExtraContinuation", "\xC3\xA9\xA9", -1}),
    [](const ::testing::TestParamInfo<Utf8Case> &info) { return std::string(info.param.name); });
// clang-format on

TEST_F(StringTest, DataRoundTripKeepsBytesAndRefusesInvalidOnes)
{
    // The literal is split because a hex escape takes in every hex digit that follows, and 'b' is
    // one.
    StringHolder text = Make("a\xC3\xB1"
                             "b");
    OBDataRef data = OBStringCreateExternalRepresentation(nullptr, text.get(), kOBStringEncodingUTF8, 0);
    ASSERT_NE(data, nullptr);
    // 1 + 2 + 1 bytes for three characters, with no terminator counted.
    EXPECT_EQ(OBDataGetLength(data), 4);
    StringHolder back(OBStringCreateFromExternalRepresentation(nullptr, data, kOBStringEncodingUTF8));
    EXPECT_TRUE(OBEqual(back.get(), text.get()));
    OBRelease(data);

    // The valid start does not help: one bad sequence refuses the whole data, and no shortened
    // "ok" comes back.
    const uint8_t invalid[] = {'o', 'k', 0xC0, 0xAF};
    data = OBDataCreate(nullptr, invalid, sizeof invalid);
    EXPECT_EQ(OBStringCreateFromExternalRepresentation(nullptr, data, kOBStringEncodingUTF8), nullptr);
    OBRelease(data);
    EXPECT_EQ(OBStringCreateFromExternalRepresentation(nullptr, nullptr, kOBStringEncodingUTF8), nullptr);
}

/* ---- U+0000 ---- */

TEST_F(StringTest, EmbeddedNulKeepsTheTextButHasNoCStringForm)
{
    // The explicit 3 is needed; built from the literal alone, the std::string would stop at the
    // first zero byte.
    StringHolder created = Make(std::string("a\0b", 3));
    OBStringRef constant = OBSTR("a\0b");
    // Created and constant strings go through the same checks, so the two kinds cannot drift
    // apart.
    for (OBStringRef string : {created.get(), constant}) {
        ASSERT_NE(string, nullptr);
        EXPECT_EQ(OBStringGetLength(string), 3);
        // A C string would silently end after "a", so no pointer is given at all.
        EXPECT_EQ(OBStringGetCStringPtr(string, kOBStringEncodingUTF8), nullptr);
        // The old contents make it visible that a failed call leaves an empty string in the
        // buffer, not stale or cut text.
        char buffer[16] = "junk";
        EXPECT_FALSE(OBStringGetCString(string, buffer, sizeof buffer, kOBStringEncodingUTF8));
        EXPECT_STREQ(buffer, "");
        std::strcpy(buffer, "junk");
        EXPECT_FALSE(OBStringGetFileSystemRepresentation(string, buffer, sizeof buffer));
        EXPECT_STREQ(buffer, "");
        EXPECT_EQ(BytesOf(string), std::string("a\0b", 3));
    }
    EXPECT_TRUE(OBEqual(created.get(), constant));
    // Equality covers the full length; a comparison that stopped at the zero byte would call these
    // two equal.
    EXPECT_FALSE(OBEqual(created.get(), OBSTR("a")));
    // The range starts right on the U+0000, which counts as one character like any other.
    StringHolder tail(OBStringCreateWithSubstring(nullptr, created.get(), OBRangeMake(1, 2)));
    EXPECT_EQ(BytesOf(tail.get()), std::string("\0b", 2));
    StringHolder head(OBStringCreateWithSubstring(nullptr, created.get(), OBRangeMake(0, 1)));
    // Without the U+0000 the piece has a C string form again.
    EXPECT_STREQ(OBStringGetCStringPtr(head.get(), kOBStringEncodingUTF8), "a");
}

/* The bytes a program sends for a string: every one, U+0000 included, for
 * constant, created and cut strings alike, and none for what is not a string. */
TEST_F(StringTest, UTF8BytesAreTheWholeTextWithItsTerminator)
{
    // Seven bytes: g, r, two for ü, the zero byte and two for ß.
    StringHolder created = Make(std::string("gr\xc3\xbc\0\xc3\x9f", 7));
    // Characters 2 to 4 are ü, U+0000 and ß, which makes 2 + 1 + 2 = 5 bytes.
    StringHolder cut(OBStringCreateWithSubstring(nullptr, created.get(), OBRangeMake(2, 3)));
    const struct {
        const char *what;
        OBStringRef string;
        std::string bytes;
    } cases[] = {
        {"constant", OBSTR("logger.state"), "logger.state"},
        {"constant holding U+0000", OBSTR("a\0b"), std::string("a\0b", 3)},
        {"empty constant", OBSTR(""), ""},
        {"created holding U+0000", created.get(), std::string("gr\xc3\xbc\0\xc3\x9f", 7)},
        {"substring", cut.get(), std::string("\xc3\xbc\0\xc3\x9f", 5)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts at -1 so that a call that never sets the length is noticed.
        OBIndex length = -1;
        const char *bytes = OBStringGetUTF8Bytes(c.string, &length);
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(std::string(bytes, size_t(length)), c.bytes);
        // The terminator lies just past the counted bytes, so a zero byte within the text cannot
        // be mistaken for it.
        EXPECT_EQ(bytes[length], '\0');
    }
    OBIndex length = -1;
    // Failure sets the length to 0 as well, so a caller who looks only at the length handles no
    // bytes.
    EXPECT_EQ(OBStringGetUTF8Bytes(nullptr, &length), nullptr);
    EXPECT_EQ(length, 0);
    length = -1;
    // kOBNull is a real object of another type, so the refusal has to come from a type check and
    // not from a null check.
    EXPECT_EQ(OBStringGetUTF8Bytes(reinterpret_cast<OBStringRef>(kOBNull), &length), nullptr);
    EXPECT_EQ(length, 0);
}

/* ---- Constants ---- */

/* Tables of rules and endpoints hold their constants inside a struct's
 * initializer, which one compiler once laid out as an empty object. */
TEST_F(StringTest, ConstantsInsideAStructsInitializerKeepTheirText)
{
    struct Row {
        int kind;
        OBStringRef text;
    };
    // Static rows, automatic rows and a lone struct are all covered, because a compiler may
    // initialise each of them in a different way.
    static const Row kStatic[] = {{1, OBSTR("session.")}, {2, OBSTR(".config")}};
    const Row automatic[] = {{1, OBSTR("users.")}, {2, OBSTR("")}};
    const Row single = {3, OBSTR("filter.")};
    const std::pair<const Row *, const char *> cases[] = {
        {&kStatic[0], "session."}, {&kStatic[1], ".config"}, {&automatic[0], "users."},
        {&automatic[1], ""},       {&single, "filter."},
    };
    for (const auto &[row, text] : cases) {
        SCOPED_TRACE(text);
        ASSERT_NE(row->text, nullptr);
        // strlen serves as the character count here only because these texts are all ASCII.
        EXPECT_EQ(OBStringGetLength(row->text), OBIndex(std::strlen(text)));
        EXPECT_STREQ(OBStringGetCStringPtr(row->text, kOBStringEncodingUTF8), text);
    }
}

/* ---- Characters, not bytes ---- */

TEST_F(StringTest, SubstringsCountCharacters)
{
    /* a ñ b € c 😀 d: 7 characters in 14 bytes */
    const char *text = "a\xC3\xB1"
                       "b\xE2\x82\xAC"
                       "c\xF0\x9F\x98\x80"
                       "d";
    StringHolder created(OBStringCreateWithCString(nullptr, text, kOBStringEncodingUTF8));
    OBStringRef constant = OBSTR("a\xC3\xB1"
                                 "b\xE2\x82\xAC"
                                 "c\xF0\x9F\x98\x80"
                                 "d");
    struct Case {
        // Both count characters. {1, 3} takes ñ, b and €, 6 bytes from byte 1; {5, 2} starts at
        // byte 8. {7, 0} lies right at the end and gives an empty string, while {8, 0} is past it
        // and gives none. With {1, LONG_MAX} the sum of location and length would overflow, so the
        // bounds check cannot rely on simply adding them.
        OBIndex location, length;
        const char *expected; /* nullptr: no substring */
    } cases[] = {
        {1, 3,
         "\xC3\xB1"
         "b\xE2\x82\xAC"},
        {5, 2,
         "\xF0\x9F\x98\x80"
         "d"},
        {0, 7, text},
        {7, 0, ""},
        {3, 0, ""},
        {6, 2, nullptr},
        {8, 0, nullptr},
        {-1, 1, nullptr},
        {2, -1, nullptr},
        {1, LONG_MAX, nullptr},
    };
    // A constant and a created string with the same text must cut alike.
    for (OBStringRef string : {created.get(), constant}) {
        EXPECT_EQ(OBStringGetLength(string), 7);
        for (const Case &c : cases) {
            StringHolder part(OBStringCreateWithSubstring(nullptr, string, OBRangeMake(c.location, c.length)));
            if (c.expected == nullptr) {
                EXPECT_EQ(part, nullptr) << c.location << "+" << c.length;
                // There is no string to look at when none is expected, so the text check is
                // skipped.
                continue;
            }
            ASSERT_NE(part, nullptr) << c.location << "+" << c.length;
            EXPECT_STREQ(OBStringGetCStringPtr(part.get(), kOBStringEncodingUTF8), c.expected);
        }
    }
}

TEST_F(StringTest, SubstringOfAsciiSerialNumber)
{
    StringHolder serial = Make("TEV2000003A1F7");
    // Characters 10 and 11 of the 14 are "A1".
    StringHolder part(OBStringCreateWithSubstring(nullptr, serial.get(), OBRangeMake(10, 2)));
    EXPECT_STREQ(OBStringGetCStringPtr(part.get(), kOBStringEncodingUTF8), "A1");
    StringHolder shortSerial = Make("TEV2000003A");
    // With 11 characters only one is left at position 10. The request fails as a whole instead of
    // returning a shorter "A".
    EXPECT_EQ(OBStringCreateWithSubstring(nullptr, shortSerial.get(), OBRangeMake(10, 2)), nullptr);
}

TEST_F(StringTest, CStringAndSizesCountBytes)
{
    StringHolder text = Make("a\xC3\xB1"
                             "b"); /* 3 characters, 4 bytes */
    char buffer[8];
    // Five is the exact fit: four bytes of text and the terminator.
    EXPECT_TRUE(OBStringGetCString(text.get(), buffer, 5, kOBStringEncodingUTF8));
    EXPECT_STREQ(buffer, "a\xC3\xB1"
                         "b");
    // One byte short gives an empty buffer, never the part that would have fitted, which might end
    // within a character.
    EXPECT_FALSE(OBStringGetCString(text.get(), buffer, 4, kOBStringEncodingUTF8));
    EXPECT_STREQ(buffer, "");
    // With size 0 there is no room even for the terminator.
    EXPECT_FALSE(OBStringGetCString(text.get(), buffer, 0, kOBStringEncodingUTF8));
    EXPECT_FALSE(OBStringGetCString(nullptr, buffer, sizeof buffer, kOBStringEncodingUTF8));

    // The worst case, 4 bytes for each of the 3 characters, without a terminator. A caller sizing
    // a buffer from it has to add one.
    EXPECT_EQ(OBStringGetMaximumSizeForEncoding(OBStringGetLength(text.get()), kOBStringEncodingUTF8), 12);
    // This one is measured on the actual text and includes the terminator: 4 + 1.
    EXPECT_EQ(OBStringGetMaximumSizeOfFileSystemRepresentation(text.get()), 5);
    EXPECT_TRUE(OBStringGetFileSystemRepresentation(text.get(), buffer, 5));
    EXPECT_STREQ(buffer, "a\xC3\xB1"
                         "b");
    EXPECT_FALSE(OBStringGetFileSystemRepresentation(text.get(), buffer, 4));
}

/* ---- Numbers in text ---- */

TEST_F(StringTest, IntValueReadsLeadingDecimalAndSaturates)
{
    struct {
        const char *text;
        int32_t value;
    } cases[] = {
        {"42", 42},
        {" -7", -7},
        {"+3x", 3},
        {"", 0},
        {"abc", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-99999999999", INT32_MIN},
        {"123456789012345678901234567890", INT32_MAX},
        {"\t\n 12 34", 12},
        {"- 5", 0},
        {"+-5", 0},
        {"3.9", 3},
        {"0x10", 0},
        {"007", 7},
    };
    for (const auto &c : cases) {
        StringHolder text = Make(c.text);
        EXPECT_EQ(OBStringGetIntValue(text.get()), c.value) << '"' << c.text << '"';
    }
    // Null gives the same 0 as text without a number, so the result alone does not tell them
    // apart.
    EXPECT_EQ(OBStringGetIntValue(nullptr), 0);
}

// The longest decimal start counts: in "1e" the exponent has no digits and is dropped, which
// leaves 1. Hexadecimal gives 0 because reading stops at the x, where plain strtod would return 16
// for "0x10". A value too large for a double, such as 1e999, becomes infinity.
TEST_F(StringTest, DoubleValueReadsDecimalNumbersOnly)
{
    struct {
        const char *text;
        double value;
    } cases[] = {
        {"2.5", 2.5},         {"1e3", 1000.0},
        {" -0.5e-1x", -0.05}, {".5", 0.5},
        {"1e", 1.0},          {"  +7", 7.0},
        {"15", 15.0},         {"0x10", 0.0},
        {"0X1p3", 0.0},       {"", 0.0},
        {"abc", 0.0},         {"-", 0.0},
        {"inf", INFINITY},    {"-Infinity", -INFINITY},
        {"1e999", INFINITY},
    };
    for (const auto &c : cases) {
        StringHolder text = Make(c.text);
        EXPECT_DOUBLE_EQ(OBStringGetDoubleValue(text.get()), c.value) << '"' << c.text << '"';
    }
    // Kept out of the table because NaN compares unequal to everything, itself included.
    StringHolder nan = Make("nan");
    EXPECT_TRUE(std::isnan(OBStringGetDoubleValue(nan.get())));
    EXPECT_EQ(OBStringGetDoubleValue(nullptr), 0.0);
}

/* ---- Comparison and search ---- */

TEST_F(StringTest, CompareOrdersByCodePointWithAsciiCaseFolding)
{
    struct {
        const char *a, *b;
        OBOptionFlags options;
        OBComparisonResult result;
    } cases[] = {
        {"abc", "abc", 0, kOBCompareEqualTo},
        {"abc", "abd", 0, kOBCompareLessThan},
        {"abd", "abc", 0, kOBCompareGreaterThan},
        {"ab", "abc", 0, kOBCompareLessThan},
        {"", "", 0, kOBCompareEqualTo},
        {"ABC", "abc", 0, kOBCompareLessThan},
        {"ABC", "abc", kOBCompareCaseInsensitive, kOBCompareEqualTo},
        {"CONNECTED", "connected", kOBCompareCaseInsensitive, kOBCompareEqualTo},
        {"TRUE", "true", kOBCompareCaseInsensitive, kOBCompareEqualTo},
        {"[", "a", kOBCompareCaseInsensitive, kOBCompareLessThan}, /* '[' sorts between 'Z' and 'a' */
        {"a", "\xE2\x82\xAC", 0, kOBCompareLessThan},
        {"\xC3\xA9", "e", 0, kOBCompareGreaterThan},
        {"\xC3\x89", "\xC3\xA9", kOBCompareCaseInsensitive, kOBCompareLessThan}, /* É, é: ASCII only */
    };
    for (const auto &c : cases) {
        StringHolder a = Make(c.a), b = Make(c.b);
        EXPECT_EQ(OBStringCompare(a.get(), b.get(), c.options), c.result) << c.a << " vs " << c.b;
    }
    EXPECT_EQ(OBStringCompare(OBSTR("x"), OBSTR("x"), 0), kOBCompareEqualTo);
}

// Location and length are in characters: "€c" begins at byte 4 of its text but at character 3, and
// is 2 characters long in 4 bytes. The first match wins, and an empty search text is not found at
// all.
TEST_F(StringTest, FindGivesCharacterRangeOrNotFound)
{
    struct {
        const char *text, *find;
        OBOptionFlags options;
        OBIndex location, length;
    } cases[] = {
        {"hello world", "world", 0, 6, 5},
        {"a\xC3\xB1"
         "b\xE2\x82\xAC"
         "c",
         "\xE2\x82\xAC"
         "c",
         0, 3, 2},
        {"12.5", ".", 0, 2, 1},
        {"125", ".", 0, kOBNotFound, 0},
        {"ABC", "b", kOBCompareCaseInsensitive, 1, 1},
        {"ABC", "b", 0, kOBNotFound, 0},
        {"abc", "", 0, kOBNotFound, 0},
        {"ab", "abc", 0, kOBNotFound, 0},
        {"abab", "ab", 0, 0, 2},
    };
    for (const auto &c : cases) {
        StringHolder text = Make(c.text), find = Make(c.find);
        OBRange range = OBStringFind(text.get(), find.get(), c.options);
        EXPECT_EQ(range.location, c.location) << c.text << " / " << c.find;
        EXPECT_EQ(range.length, c.length) << c.text << " / " << c.find;
    }
    // A null text counts as not found, so callers need no separate check.
    EXPECT_EQ(OBStringFind(nullptr, OBSTR("a"), 0).location, kOBNotFound);
}

TEST_F(StringTest, PrefixAndSuffixCompareBytes)
{
    StringHolder user = Make("users.alice");
    StringHolder config = Make("network.config");
    EXPECT_TRUE(OBStringHasPrefix(user.get(), OBSTR("users.")));
    EXPECT_FALSE(OBStringHasPrefix(user.get(), OBSTR("Users.")));
    // The text is shorter than the prefix, so the lengths have to be compared before the bytes.
    EXPECT_FALSE(OBStringHasPrefix(OBSTR("users"), OBSTR("users.")));
    EXPECT_TRUE(OBStringHasSuffix(config.get(), OBSTR(".config")));
    EXPECT_FALSE(OBStringHasSuffix(config.get(), OBSTR(".info")));
    // For a suffix the same length check matters more, as the comparison would otherwise begin
    // before the text.
    EXPECT_FALSE(OBStringHasSuffix(OBSTR("config"), OBSTR(".config")));
    EXPECT_TRUE(OBStringHasPrefix(user.get(), user.get()));
    // An empty suffix matches any string, unlike an empty search text in OBStringFind.
    EXPECT_TRUE(OBStringHasSuffix(user.get(), OBSTR("")));
    // Null is not an empty string: it has no prefix, not even the empty one.
    EXPECT_FALSE(OBStringHasPrefix(nullptr, OBSTR("")));
    EXPECT_FALSE(OBStringHasSuffix(user.get(), nullptr));
}

/* ---- Constant strings ---- */

OB_CONST_STRING_DEFINE(kTestConstantName, "device.info");

// One literal in one place, so the pointer comparison in the next test does not depend on the
// compiler merging equal literals.
OBStringRef SameLiteral()
{
    return OBSTR("same");
}

TEST_F(StringTest, ConstantStringsAreSharedAndIgnoreRetainAndRelease)
{
    OBStringRef constant = SameLiteral();
    EXPECT_EQ(constant, SameLiteral());
    EXPECT_EQ(OBGetTypeID(constant), OBStringGetTypeID());
    EXPECT_EQ(OBRetain(constant), constant);
    // A hundred releases against a single retain: a counted object would be gone long before the
    // text is read again.
    for (int i = 0; i < 100; i++)
        OBRelease(constant);
    EXPECT_STREQ(OBStringGetCStringPtr(constant, kOBStringEncodingUTF8), "same");
    // A constant defined at namespace scope and one written inside a function must report the same
    // count.
    EXPECT_EQ(OBGetRetainCount(kTestConstantName), OBGetRetainCount(constant));
    EXPECT_EQ(OBStringGetLength(kTestConstantName), 11);

    OBIndex before = total();
    OBStringRef copy = OBStringCreateCopy(nullptr, constant);
    // Copying a constant hands back the same object, and the unchanged total() below shows that no
    // memory was taken for it.
    EXPECT_EQ(copy, constant);
    OBRelease(copy);
    EXPECT_EQ(total(), before);
}

TEST_F(StringTest, CreatedStringIsOneAllocationFromItsAllocator)
{
    OBIndex before = total();
    StringHolder text = Make("some longer text that is not tiny \xE2\x82\xAC");
    // Object and text share one block; a separate text buffer would make this before + 2.
    EXPECT_EQ(total(), before + 1);
    EXPECT_EQ(OBGetAllocator(text.get()), allocator_);
    EXPECT_EQ(OBGetRetainCount(text.get()), 1);

    StringHolder copy(OBStringCreateCopy(nullptr, text.get()));
    EXPECT_TRUE(OBEqual(copy.get(), text.get()));
    // The copy may be the same object with one more reference or a new one, and the expected count
    // follows whichever it is.
    EXPECT_EQ(OBGetRetainCount(text.get()), copy.get() == text.get() ? 2 : 1);

    // Asking for a different allocator rules out sharing, so this has to be a new object with its
    // own text.
    StringHolder elsewhere(OBStringCreateCopy(kOBAllocatorSystemDefault, text.get()));
    EXPECT_NE(elsewhere.get(), text.get());
    EXPECT_EQ(OBGetAllocator(elsewhere.get()), kOBAllocatorSystemDefault);
    EXPECT_TRUE(OBEqual(elsewhere.get(), text.get()));
}

// The description adds no quotes or type name. Null has one as well, the text "(null)".
TEST_F(StringTest, DescriptionOfAStringIsItsText)
{
    StringHolder text = Make("caf\xC3\xA9");
    StringHolder description(OBCopyDescription(text.get()));
    EXPECT_TRUE(OBEqual(description.get(), text.get()));
    StringHolder none(OBCopyDescription(nullptr));
    EXPECT_TRUE(OBEqual(none.get(), OBSTR("(null)")));
}

/* ---- NoCopy buffers ---- */

class NoCopyTest : public StringTest {
protected:
    void SetUp() override
    {
        StringTest::SetUp();
        // A second counting allocator keeps the buffers apart from the string objects, so a test
        // can see exactly when its buffer is freed.
        contents_ = OBTestCreateTestAllocator(kOBAllocatorSystemDefault);
    }
    void TearDown() override
    {
        // Checked before contents_ is released, while it can still be asked. The base class comes
        // last, in the reverse order of SetUp.
        EXPECT_EQ(OBTestAllocatorGetOpenAllocationCount(contents_), 0);
        OBRelease(contents_);
        StringTest::TearDown();
    }
    // The result belongs to the string made from it. The tests that use it never free it
    // themselves, so a buffer left over shows in TearDown.
    char *Buffer(const char *text)
    {
        auto *buffer = static_cast<char *>(OBAllocatorAllocate(contents_, OBIndex(std::strlen(text) + 1), 0));
        std::strcpy(buffer, text);
        return buffer;
    }

    OBAllocatorRef contents_ = nullptr;
};

TEST_F(NoCopyTest, StringUsesTheBufferAndFreesItWithTheDeallocator)
{
    char *buffer = Buffer("/usr/bin/TevSudo");
    OBStringRef string = OBStringCreateWithCStringNoCopy(nullptr, buffer, kOBStringEncodingUTF8, contents_);
    ASSERT_NE(string, nullptr);
    // The same address, not just equal text, shows that nothing was copied.
    EXPECT_EQ(OBStringGetCStringPtr(string, kOBStringEncodingUTF8), buffer);
    EXPECT_EQ(OBStringGetLength(string), 16);
    // Only the buffer counts here; the string object came from the default allocator.
    EXPECT_EQ(OBTestAllocatorGetOpenAllocationCount(contents_), 1);
    OBRelease(string);
    EXPECT_EQ(OBTestAllocatorGetOpenAllocationCount(contents_), 0);
}

// The buffer is handed over even when no string results. A caller who freed it after the failure
// would free it twice.
TEST_F(NoCopyTest, InvalidTextFailsAndStillFreesTheBuffer)
{
    char *buffer = Buffer("bad \xC0\xAF");
    EXPECT_EQ(OBStringCreateWithCStringNoCopy(nullptr, buffer, kOBStringEncodingUTF8, contents_), nullptr);
    EXPECT_EQ(OBTestAllocatorGetOpenAllocationCount(contents_), 0);
}

TEST_F(NoCopyTest, AbsentDeallocatorMeansTheDefaultAllocator)
{
    // Allocated with a null allocator, hence from the same default that the null deallocator below
    // stands for.
    auto *buffer = static_cast<char *>(OBAllocatorAllocate(nullptr, 8, 0));
    std::strcpy(buffer, "ok");
    OBStringRef string = OBStringCreateWithCStringNoCopy(nullptr, buffer, kOBStringEncodingUTF8, nullptr);
    ASSERT_NE(string, nullptr);
    OBRelease(string); /* the fixture's leak check sees the buffer go */
}

TEST_F(NoCopyTest, NullDeallocatorLeavesTheBufferToTheCallerAndCopiesAreIndependent)
{
    char buffer[] = "caller's text";
    // The buffer is an array on the stack, so it must never be freed; kOBAllocatorNull sees to
    // that.
    OBStringRef string = OBStringCreateWithCStringNoCopy(nullptr, buffer, kOBStringEncodingUTF8, kOBAllocatorNull);
    ASSERT_NE(string, nullptr);
    // The original does not own its bytes, so the copy needs its own and cannot just be another
    // reference.
    OBStringRef copy = OBStringCreateCopy(nullptr, string);
    OBRelease(string);
    // Changed only once the original is gone; a copy still pointing into the buffer would now read
    // "Xaller's text".
    buffer[0] = 'X';
    EXPECT_STREQ(OBStringGetCStringPtr(copy, kOBStringEncodingUTF8), "caller's text");
    OBRelease(copy);
    // The rest of the buffer is untouched after both releases.
    EXPECT_EQ(buffer[1], 'a');
}

TEST_F(StringTest, WrongArgumentsGiveNoString)
{
    EXPECT_EQ(OBStringCreateWithCString(nullptr, nullptr, kOBStringEncodingUTF8), nullptr);
    // The text itself is valid, so the refusal comes from the encoding argument alone.
    EXPECT_EQ(OBStringCreateWithCString(nullptr, "x", 0x0600), nullptr);
    EXPECT_EQ(
        OBStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>("x"), -1, kOBStringEncodingUTF8, false),
        nullptr);
    EXPECT_EQ(OBStringCreateCopy(nullptr, nullptr), nullptr);
    EXPECT_EQ(OBStringGetLength(nullptr), 0);
    EXPECT_EQ(OBStringGetCStringPtr(nullptr, kOBStringEncodingUTF8), nullptr);
    // A null pointer is fine as long as the length is 0: the result is an empty string, not a
    // failure.
    StringHolder empty(OBStringCreateWithBytes(nullptr, nullptr, 0, kOBStringEncodingUTF8, false));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(OBStringGetLength(empty.get()), 0);
}

} // namespace

// SPDX-License-Identifier: MIT
/*
 * Bytes of 0x80 and above through every text parser.  char is signed on
 * the PC and unsigned on ARM, so a parser that looks at a plain char (a
 * range check, a table index, a ctype call) behaves differently on the
 * two; these cases must come out the same on both.
 */
#include "LeakCheckedTest.h"

#include <Common/MiscDelay.h>
#include <ObelCoreFoundation/OBHolder.hpp>
#include <ObelCoreFoundation/ObelCoreFoundation.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

OBStringRef CreateString(std::string_view bytes)
{
    return OBStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>(bytes.data()), OBIndex(bytes.size()),
                                   kOBStringEncodingUTF8, false);
}

class ByteValues : public LeakCheckedTest {};

struct UTF8Case {
    const char *name;
    std::string bytes;
    OBIndex characters; /* -1: not well-formed */
};

const UTF8Case kUTF8Cases[] = {
    {"two-byte é", "\xC3\xA9", 1},
    {"three-byte €", "\xE2\x82\xAC", 1},
    {"four-byte U+1F600", "\xF0\x9F\x98\x80", 1},
    {"highest code point", "\xF4\x8F\xBF\xBF", 1},
    {"NBSP then ASCII", "\xC2\xA0x", 2},
    {"stray continuation", "\x80", -1},
    {"stray 0xBF", "\xBF", -1},
    {"overlong slash", "\xC0\xAF", -1},
    {"overlong three-byte", "\xE0\x80\xAF", -1},
    {"surrogate half", "\xED\xA0\x80", -1},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", -1},
    {"cut short", "\xE2\x82", -1},
    {"0xFE", "\xFE", -1},
    {"0xFF", "\xFF", -1},
};

/* Each case at every position of a run of ASCII, so it meets the
 * word-at-a-time scan at every alignment and on both sides of a word. */
TEST_F(ByteValues, UTF8IsJudgedAloneOfPositionAndCharSignedness)
{
    for (const UTF8Case &c : kUTF8Cases) {
        for (size_t before = 0; before < 17; before++) {
            SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(before) + " ASCII bytes");
            std::string text = std::string(before, 'a') + c.bytes + std::string(9, 'z');
            OBHolder<OBStringRef> string(CreateString(text));
            if (c.characters < 0) {
                EXPECT_FALSE(string);
                continue;
            }
            ASSERT_TRUE(string);
            EXPECT_EQ(OBStringGetLength(string.get()), OBIndex(before) + c.characters + 9);
        }
    }
}

TEST_F(ByteValues, NumbersStopAtBytesAbove0x7FAndNeverTakeThemForBlanks)
{
    const struct {
        const char *text;
        int32_t integer;
        double real;
    } cases[] = {
        {"12\xC3\xA9", 12, 12.0},
        {"\xC2\xA0"
         "12",
         0, 0.0}, /* NBSP is no white space here */
        {"-\xC3\xA9"
         "5",
         0, 0.0},
        {"3.5\xE2\x82\xAC", 3, 3.5},
        {"\xEF\xBC\x91", 0, 0.0}, /* fullwidth digit one */
        {" \t+42\xF0\x9F\x98\x80", 42, 42.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        OBHolder<OBStringRef> string(CreateString(c.text));
        ASSERT_TRUE(string);
        EXPECT_EQ(OBStringGetIntValue(string.get()), c.integer);
        EXPECT_EQ(OBStringGetDoubleValue(string.get()), c.real);
    }
}

TEST_F(ByteValues, ComparisonOrdersByCodePointAndFoldsOnlyASCII)
{
    OBHolder<OBStringRef> eAcute(CreateString("\xC3\xA9"));        /* é */
    OBHolder<OBStringRef> capitalEAcute(CreateString("\xC3\x89")); /* É */
    OBHolder<OBStringRef> euro(CreateString("\xE2\x82\xAC"));
    for (OBOptionFlags flags : {OBOptionFlags(0), OBOptionFlags(kOBCompareCaseInsensitive)}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(OBStringCompare(eAcute.get(), OBSTR("z"), flags), kOBCompareGreaterThan);
        EXPECT_EQ(OBStringCompare(OBSTR("Z"), eAcute.get(), flags), kOBCompareLessThan);
        EXPECT_EQ(OBStringCompare(euro.get(), eAcute.get(), flags), kOBCompareGreaterThan);
        EXPECT_EQ(OBStringCompare(capitalEAcute.get(), eAcute.get(), flags), kOBCompareLessThan);
    }
    OBHolder<OBStringRef> text(CreateString("caf\xC3\xA9 \xE2\x82\xAC"
                                            "5"));
    OBRange found = OBStringFind(text.get(), euro.get(), 0);
    EXPECT_EQ(found.location, 5);
    EXPECT_EQ(found.length, 1);
}

TEST_F(ByteValues, FormatPassesHighBytesThrough)
{
    OBHolder<OBStringRef> euro(CreateString("\xE2\x82\xAC"));
    OBHolder<OBStringRef> made(
        OBStringCreateWithFormat(nullptr, nullptr, OBSTR("%s|%@|%c"), "\xC3\xA9", euro.get(), 'x'));
    ASSERT_TRUE(made);
    char buffer[32];
    ASSERT_TRUE(OBStringGetCString(made.get(), buffer, sizeof buffer, kOBStringEncodingUTF8));
    EXPECT_EQ(std::string(buffer), "\xC3\xA9|\xE2\x82\xAC|x");
}

/* Characters 10 and 11 of the serial, read as hexadecimal in the manner of
 * strtol: a byte above 0x7F is neither a digit nor a blank. */
TEST_F(ByteValues, DelayFactorReadsOnlyASCIIHexDigits)
{
    const struct {
        const char *twoCharacters;
        double factor;
    } cases[] = {
        {"ff", 255.0 / 256},
        {"B8", 184.0 / 256},
        {" 7", 7.0 / 256},
        {"1\xC3\xA9", 1.0 / 256},
        {"\xC3\xA9"
         "1",
         0.0},
        {"\xC2\xA0"
         "7",
         0.0},
        {"\xE2\x82\xAC"
         "1",
         0.0},
        {"\xF0\x9F\x98\x80"
         "1",
         0.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.twoCharacters);
        OBHolder<OBStringRef> serial(CreateString(std::string("TEV2-000A1") + c.twoCharacters + "0"));
        ASSERT_TRUE(serial);
        EXPECT_EQ(GetDelayFactorBySerial(serial.get()), c.factor);
    }
}

} // namespace

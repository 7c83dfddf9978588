// SPDX-License-Identifier: MIT
/*
 * Text as the body of a JSON string: what is escaped, what passes, and a
 * room that is too short.
 */
#include <Common/Misc.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Escaped(const std::string &text)
{
    std::string out(MiscJSONEscape(text.data(), text.size(), nullptr, 0), '?');
    EXPECT_EQ(MiscJSONEscape(text.data(), text.size(), out.data(), out.size()), out.size());
    return out;
}

TEST(MiscJSON, EscapesQuotesBackslashesControlsAndDelOnly)
{
    // clang-format off
    const struct {
        const char *name;
        std::string text;
        std::string body;
    } cases[] = {
        {"empty",       "",                       ""},
        {"plain",       "erase held 5 s",         "erase held 5 s"},
        {"quote",       "say \"hi\"",             "say \\\"hi\\\""},
        {"backslash",   "C:\\dir",                "C:\\\\dir"},
        {"NUL",         std::string("a\0b", 3),   "a\\u0000b"},
        {"line breaks", "1\n2\r\t",               "1\\u000a2\\u000d\\u0009"},
        {"last control", "\x1f",                  "\\u001f"},
        {"DEL",         "\x7f",                   "\\u007f"},
        {"UTF-8",       "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC"},
        {"stray bytes", "\x80\xFF",               "\x80\xFF"},
        {"slash",       "a/b",                    "a/b"},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Escaped(c.text), c.body);
    }
}

/* As snprintf: the whole body's length, and never a byte past the room. */
TEST(MiscJSON, AShortRoomGetsAPartAndTheLengthNeeded)
{
    const std::string text = "a\"\n";
    for (size_t room = 0; room <= 9; room++) {
        SCOPED_TRACE(room);
        std::string out(12, '#');
        EXPECT_EQ(MiscJSONEscape(text.data(), text.size(), out.data(), room), 9u);
        EXPECT_EQ(out.substr(0, room), std::string("a\\\"\\u000a").substr(0, room));
        EXPECT_EQ(out.substr(room), std::string(12 - room, '#'));
    }
}

} // namespace

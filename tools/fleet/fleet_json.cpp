// SPDX-License-Identifier: MIT
/*
 * fleet_json.cpp - a small strict JSON reader (RFC 8259) and writer.
 */
#include "fleet_json.h"

#include "page_server.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace FleetWeb {

namespace {

// Turns JSON text into a JsonValue tree by recursive descent, and a tree back into compact text.
// ParseJson makes one reader per text; Value picks a method from the next character, and Object
// and Array call it again with one less depth. The methods share one position that only moves
// forward, so nothing is parsed twice. The first failure ends the whole parse, and its false is
// passed up unchanged. WriteJson goes the other way, visiting the value's current type and calling
// itself for nested items.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool Document(JsonValue *value, int depth)
    {
        // The comma operator skips trailing whitespace before the end test, so "1 " passes and "1
        // 2" fails.
        return Value(value, depth) && (Space(), at_ == text_.size());
    }

private:
    void Space()
    {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            at_++;
    }

    bool Take(char c)
    {
        Space();
        if (at_ < text_.size() && text_[at_] == c) {
            at_++;
            return true;
        }
        return false;
    }

    // Unlike Take, this skips no whitespace. A tail shorter than the word simply compares unequal.
    bool Word(std::string_view word)
    {
        if (text_.substr(at_, word.size()) != word)
            return false;
        at_ += word.size();
        return true;
    }

    // A depth of 0 still admits a scalar or an empty container; [[1]] needs 2, one for each level
    // around the number.
    bool Value(JsonValue *value, int depth)
    {
        Space();
        if (at_ >= text_.size() || depth < 0)
            return false;
        switch (text_[at_]) {
        case '{': return Object(value, depth);
        case '[': return Array(value, depth);
        case '"': {
            std::string text;
            if (!String(&text))
                return false;
            value->value = std::move(text);
            return true;
        }
        // The value is set before the word is checked, so a failed parse may leave it changed;
        // only the returned bool tells.
        case 't': value->value = true; return Word("true");
        case 'f': value->value = false; return Word("false");
        case 'n': value->value = std::monostate{}; return Word("null");
        default: return Number(value);
        }
    }

    bool Object(JsonValue *value, int depth)
    {
        at_++;
        JsonObject object;
        if (!Take('}')) {
            // A comma commits to another member, so {"a":1,} fails when String finds the brace
            // instead of a quote.
            do {
                std::string name;
                JsonValue member;
                // String expects to stand on the quote and skips nothing itself.
                Space();
                if (!String(&name) || !Take(':') || !Value(&member, depth - 1))
                    return false;
                // A repeated name keeps its last value: {"a":1,"a":2} yields 2.
                object.insert_or_assign(std::move(name), std::move(member));
            } while (Take(','));
            if (!Take('}'))
                return false;
        }
        value->value = std::move(object);
        return true;
    }

    bool Array(JsonValue *value, int depth)
    {
        at_++;
        JsonArray array;
        if (!Take(']')) {
            do {
                array.emplace_back();
                // Filled in place; the pointer holds because nested calls never touch this array.
                if (!Value(&array.back(), depth - 1))
                    return false;
            } while (Take(','));
            if (!Take(']'))
                return false;
        }
        value->value = std::move(array);
        return true;
    }

    bool Number(JsonValue *value)
    {
        /* The grammar first (from_chars takes more: "inf", leading zeros). */
        const size_t start = at_;
        auto digits = [this] {
            const size_t from = at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')
                at_++;
            return at_ > from;
        };
        if (at_ < text_.size() && text_[at_] == '-')
            at_++;
        // A leading zero stands alone: "01" stops before the 1, which the caller then refuses as
        // stray text.
        if (at_ < text_.size() && text_[at_] == '0')
            at_++;
        else if (!digits())
            return false;
        // Steps past the point, then needs a digit, so "1." fails.
        if (at_ < text_.size() && text_[at_] == '.' && (at_++, !digits()))
            return false;
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            at_++;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-'))
                at_++;
            if (!digits())
                return false;
        }
        double number = 0;
        const auto [end, error] = std::from_chars(text_.data() + start, text_.data() + at_, number);
        // Refuses numbers too large for a double, such as 1e999.
        if (error != std::errc() || end != text_.data() + at_ || !std::isfinite(number))
            return false;
        value->value = number;
        return true;
    }

    // Appends the code point as one to four bytes: 0xe9 becomes 0xc3 0xa9. Escape passes no
    // surrogates and nothing above 0x10ffff.
    static void Utf8(unsigned code, std::string *out)
    {
        if (code < 0x80) {
            *out += char(code);
        } else if (code < 0x800) {
            *out += char(0xc0 | code >> 6);
            *out += char(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
            *out += char(0xe0 | code >> 12);
            *out += char(0x80 | (code >> 6 & 0x3f));
            *out += char(0x80 | (code & 0x3f));
        } else {
            *out += char(0xf0 | code >> 18);
            *out += char(0x80 | (code >> 12 & 0x3f));
            *out += char(0x80 | (code >> 6 & 0x3f));
            *out += char(0x80 | (code & 0x3f));
        }
    }

    bool Hex4(unsigned *code)
    {
        if (at_ + 4 > text_.size())
            return false;
        const auto [end, error] = std::from_chars(text_.data() + at_, text_.data() + at_ + 4, *code, 16);
        // from_chars stops quietly at a character that isn't hex, so the end must be compared to
        // refuse "12g4".
        if (error != std::errc() || end != text_.data() + at_ + 4)
            return false;
        at_ += 4;
        return true;
    }

    bool Escape(std::string *out)
    {
        if (at_ >= text_.size())
            return false;
        const char c = text_[at_++];
        // The two strings pair up by index: 'n' is at 5 in the first, the newline at 5 in the
        // second.
        static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
        if (const size_t index = kFrom.find(c); index != std::string_view::npos) {
            *out += kTo[index];
            return true;
        }
        unsigned code = 0, low = 0;
        if (c != 'u' || !Hex4(&code))
            return false;
        // A low surrogate can't come first.
        if (code >= 0xdc00 && code < 0xe000)
            return false;
        if (code >= 0xd800 && code < 0xdc00) {
            if (!Word("\\u") || !Hex4(&low) || low < 0xdc00 || low >= 0xe000)
                return false;
            // Each half carries ten bits: d83d and de00 give 0x10000 + 0xf400 + 0x200 = 0x1f600.
            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        }
        Utf8(code, out);
        return true;
    }

    bool String(std::string *out)
    {
        if (at_ >= text_.size() || text_[at_] != '"')
            return false;
        at_++;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"')
                return true;
            // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed,
            // and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\')
                *out += c;
            else if (!Escape(out))
                return false;
        }
        // The text ran out before the closing quote.
        return false;
    }

    // Not a copy, so the text must outlive the reader; parsed strings are copied out of it.
    std::string_view text_;
    // Never passes text_.size(), which Word's substr relies on to not throw.
    size_t at_ = 0;
};

std::string WriteNumber(double number)
{
    // The shortest form that reads back to the same double fits easily; 0.1 is written as "0.1".
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, number);
    return error == std::errc() ? std::string(text, end) : "0";
}

} // namespace

// Null means either no such member or not an object. The result points into this value, so it
// lasts only while the object keeps that member.
const JsonValue *JsonValue::Member(std::string_view name) const
{
    const JsonObject *object = Object();
    if (!object)
        return nullptr;
    const auto found = object->find(name);
    return found == object->end() ? nullptr : &found->second;
}

bool ParseJson(std::string_view text, JsonValue *value, int depth)
{
    return Reader(text).Document(value, depth);
}

std::string WriteJson(const JsonValue &value)
{
    // std::visit compiles only if each type the value can hold has an overload here.
    struct Writer {
        std::string operator()(std::monostate) const { return "null"; }
        std::string operator()(bool flag) const { return flag ? "true" : "false"; }
        std::string operator()(double number) const { return WriteNumber(number); }
        std::string operator()(const std::string &text) const { return PanelWeb::JsonString(text); }
        std::string operator()(const JsonArray &array) const
        {
            std::string out = "[";
            // A length above 1 means an item already follows the bracket, so the first gets no
            // comma.
            for (const JsonValue &item : array)
                out += (out.size() > 1 ? "," : "") + WriteJson(item);
            return out + "]";
        }
        std::string operator()(const JsonObject &object) const
        {
            std::string out = "{";
            for (const auto &[name, item] : object)
                out += (out.size() > 1 ? "," : "") + PanelWeb::JsonString(name) + ":" + WriteJson(item);
            return out + "}";
        }
    };
    return std::visit(Writer{}, value.value);
}

} // namespace FleetWeb

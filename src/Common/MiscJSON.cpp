// SPDX-License-Identifier: MIT
/*
 * MiscJSON.cpp - text as the body of a JSON string.
 */
#include <Common/Misc.h>

// Escapes quotes, backslashes, control bytes and 0x7f for a JSON string, adding neither
// surrounding quotes nor a terminating NUL.
size_t MiscJSONEscape(const char *text, size_t length, char *out, size_t capacity)
{
    static const char kHex[] = "0123456789abcdef";
    size_t needed = 0;
    auto put = [&](char c) {
        if (needed < capacity)
            out[needed] = c;
        // Counts past capacity too, so a result above capacity means the output was cut short.
        needed++;
    };
    for (size_t i = 0; i < length; i++) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            put('\\');
            put(char(c));
        } else if (c < 0x20 || c == 0x7f) {
            const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
            for (char e : escaped)
                put(e);
        } else {
            put(char(c));
        }
    }
    return needed;
}

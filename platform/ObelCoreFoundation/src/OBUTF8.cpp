// SPDX-License-Identifier: MIT
/*
 * OBUTF8.cpp - strict UTF-8 validation.
 *
 * Follows the well-formed byte sequences of Unicode (table 3-7): every
 * code point in its shortest form, no surrogate halves, nothing above
 * U+10FFFF, no sequence cut short.
 */
#include "OBPrivate.h"

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ull;
constexpr uint64_t kLowBits = 0x0101010101010101ull;

bool IsContinuation(uint8_t byte)
{
    return (byte & 0xC0) == 0x80;
}

/* Length of the well-formed sequence at bytes[0..available), 0 if none. */
size_t SequenceLength(const uint8_t *bytes, size_t available)
{
    uint8_t lead = bytes[0];
    size_t length;
    uint8_t secondLow = 0x80, secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            secondLow = 0xA0; /* below: overlong */
        else if (lead == 0xED)
            secondHigh = 0x9F; /* above: surrogates */
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            secondLow = 0x90; /* below: overlong */
        else if (lead == 0xF4)
            secondHigh = 0x8F; /* above: beyond U+10FFFF */
    } else {
        return 0; /* stray continuation byte, C0/C1 overlong lead, F5..FF */
    }
    if (available < length || bytes[1] < secondLow || bytes[1] > secondHigh)
        return 0;
    for (size_t i = 2; i < length; i++) {
        if (!IsContinuation(bytes[i]))
            return 0;
    }
    return length;
}

} // namespace

bool __OBUTF8Validate(const uint8_t *bytes, size_t length, OBIndex *characterCount, bool *hasNul, bool *isASCII)
{
    OBIndex count = 0;
    bool nul = false;
    bool ascii = true;
    size_t i = 0;
    while (i < length) {
        /* Runs of ASCII go eight bytes at a time. */
        if (length - i >= 8) {
            uint64_t word;
            std::memcpy(&word, bytes + i, sizeof word);
            if ((word & kHighBits) == 0) {
                nul = nul || ((word - kLowBits) & ~word & kHighBits) != 0;
                count += 8;
                i += 8;
                continue;
            }
        }
        uint8_t byte = bytes[i];
        if (byte < 0x80) {
            nul = nul || byte == 0;
            count++;
            i++;
            continue;
        }
        size_t sequence = SequenceLength(bytes + i, length - i);
        if (sequence == 0)
            return false;
        ascii = false;
        count++;
        i += sequence;
    }
    if (characterCount != nullptr)
        *characterCount = count;
    if (hasNul != nullptr)
        *hasNul = nul;
    if (isASCII != nullptr)
        *isASCII = ascii;
    return true;
}

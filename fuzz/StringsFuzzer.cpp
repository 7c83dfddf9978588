// SPDX-License-Identifier: MIT
/*
 * Arbitrary bytes as UTF-8 text: decoding, the number parsers, the C and
 * file-system forms, search and comparison.  Text that decodes must encode
 * back to the very same bytes, whichever way it was made.
 */
#include "FuzzSupport.h"

#include <ObelCoreFoundation/OBHolder.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool initialized = (OBInitialize(), true);
    (void)initialized;
    // Comes before the holders, so they release their objects before its destructor counts what is
    // left.
    FuzzLeakCheck leakCheck;
    const std::string bytes(reinterpret_cast<const char *>(data), size);

    OBHolder<OBStringRef> text(FuzzCreateString(bytes));
    OBHolder<OBDataRef> asData(FuzzCreateData(bytes));
    OBHolder<OBStringRef> fromExternal(
        OBStringCreateFromExternalRepresentation(nullptr, asData.get(), kOBStringEncodingUTF8));
    // Both ways of decoding must accept or reject the same bytes. Rejected input is a normal
    // outcome and ends the run here.
    FUZZ_CHECK(bool(text) == bool(fromExternal));
    if (!text)
        return 0;
    FUZZ_CHECK(OBStringCompare(text.get(), fromExternal.get(), 0) == kOBCompareEqualTo);
    FUZZ_CHECK(OBEqual(text.get(), fromExternal.get()));

    OBHolder<OBDataRef> back(OBStringCreateExternalRepresentation(nullptr, text.get(), kOBStringEncodingUTF8, 0));
    // The comparison covers the full length, so zero bytes inside the text count too.
    FUZZ_CHECK(back && FuzzDataBytes(back.get()) == bytes);

    (void)OBStringGetIntValue(text.get());
    (void)OBStringGetDoubleValue(text.get());
    OBIndex length = OBStringGetLength(text.get());
    // No unit of length may come from less than one byte of UTF-8.
    FUZZ_CHECK(length >= 0 && size_t(length) <= size);

    char small[16];
    bool fits = OBStringGetCString(text.get(), small, sizeof small, kOBStringEncodingUTF8);
    if (fits)
        FUZZ_CHECK(std::strlen(small) < sizeof small);
    // A direct pointer is optional. When one is given, the text must hold no zero byte, since a C
    // string would end there and lose the rest.
    if (const char *cString = OBStringGetCStringPtr(text.get(), kOBStringEncodingUTF8))
        FUZZ_CHECK(std::memchr(bytes.data(), 0, size) == nullptr && bytes == cString);
    char path[64];
    (void)OBStringGetFileSystemRepresentation(text.get(), path, sizeof path);
    (void)OBStringGetMaximumSizeOfFileSystemRepresentation(text.get());

    /* Pieces of the text: substrings, prefix, suffix, search, case-blind compare. */
    OBIndex half = length / 2;
    // The halves meet without gap or overlap: length 5 gives ranges (0, 2) and (2, 3). Both must
    // be created even when empty, as the head is for length 1.
    OBHolder<OBStringRef> head(OBStringCreateWithSubstring(nullptr, text.get(), OBRangeMake(0, half)));
    OBHolder<OBStringRef> tail(OBStringCreateWithSubstring(nullptr, text.get(), OBRangeMake(half, length - half)));
    FUZZ_CHECK(head && tail);
    FUZZ_CHECK(OBStringHasPrefix(text.get(), head.get()));
    FUZZ_CHECK(OBStringHasSuffix(text.get(), tail.get()));
    // The tail occurs at half, so the first match lies there or earlier: "abab" has half 2 and
    // tail "ab", found at 0. The tail is empty only when the whole text is, and then any search
    // result is accepted.
    OBRange found = OBStringFind(text.get(), tail.get(), kOBCompareCaseInsensitive);
    FUZZ_CHECK(length - half == 0 || (found.location != kOBNotFound && found.location <= half));
    (void)OBStringCompare(head.get(), tail.get(), kOBCompareCaseInsensitive);

    OBHolder<OBStringRef> description(OBCopyDescription(text.get()));
    FUZZ_CHECK(bool(description));
    return 0;
}

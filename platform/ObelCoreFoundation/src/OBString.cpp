// SPDX-License-Identifier: MIT
/*
 * OBString.cpp - immutable strings held as NUL-terminated UTF-8.
 *
 * A created string is one allocation: the public header, a private
 * character count, then (unless made with NoCopy) the text itself.
 * Constant strings (OBSTR) are the bare public header in read-only
 * memory; what a created string caches is computed for them on demand.
 */
#include "OBPrivate.h"

#include <cstdlib>
#include <locale.h>

namespace {

/* Private flag bits beside _kOBStringFlagConstant. */
constexpr uint32_t kFlagCounted = 0x2; /* a StringInstance: characterCount is valid */
// Every character is one byte, so character indexes and byte offsets are the same.
constexpr uint32_t kFlagASCII = 0x4;
// The text contains U+0000 and so cannot be given out as a C string.
constexpr uint32_t kFlagHasNul = 0x8;

// Only a string with kFlagCounted may be cast to this type. A constant string ends with its public
// header, and reading characterCount there would run past it.
struct StringInstance {
    __OBString string;
    OBIndex characterCount;
    /* the text follows for strings that own it inline */
};

/* What the functions below need to know of a string. */
struct Text {
    // Borrowed from the string, so usable only while that string lives.
    const char *bytes;
    OBIndex byteLength;
    OBIndex characterCount;
    bool ascii;
    bool hasNul;
};

bool IsString(OBTypeRef object)
{
    return __OBIsKind(object, _kOBStringTypeID);
}

// Continuation bytes have 10 as their top two bits. In C3 A9, the UTF-8 form of U+00E9, A9 & C0
// gives 80 and matches, while C3 & C0 gives C0 and does not.
bool IsContinuation(char byte)
{
    return (static_cast<uint8_t>(byte) & 0xC0) == 0x80;
}

// Counts the bytes that start a character, so a character here is one code point: the three bytes
// C3 A9 21 count as 2.
OBIndex CountCharacters(const char *bytes, OBIndex length)
{
    OBIndex count = 0;
    for (OBIndex i = 0; i < length; i++)
        count += IsContinuation(bytes[i]) ? 0 : 1;
    return count;
}

// Created strings answer from their cached values; a constant string is scanned in full on each
// call, so callers should fetch this once and keep it.
Text TextOf(OBStringRef string)
{
    Text text{__OBStringBytes(string), string->_byteLength, 0, false, false};
    if (string->_flags & kFlagCounted) {
        text.characterCount = reinterpret_cast<const StringInstance *>(string)->characterCount;
        text.ascii = (string->_flags & kFlagASCII) != 0;
        text.hasNul = (string->_flags & kFlagHasNul) != 0;
        return text;
    }
    text.characterCount = CountCharacters(text.bytes, text.byteLength);
    // A character outside ASCII takes at least two bytes, so the two numbers match only for pure
    // ASCII.
    text.ascii = text.characterCount == text.byteLength;
    text.hasNul = std::memchr(text.bytes, 0, size_t(text.byteLength)) != nullptr;
    return text;
}

/* Whether the text holds U+0000; unlike TextOf, counts no characters. */
bool HasNul(OBStringRef string)
{
    if (string->_flags & kFlagCounted)
        return (string->_flags & kFlagHasNul) != 0;
    return std::memchr(__OBStringBytes(string), 0, size_t(string->_byteLength)) != nullptr;
}

/* Byte offset of character `index` (index <= characterCount). */
OBIndex ByteOffsetOfCharacter(const Text &text, OBIndex index)
{
    if (text.ascii)
        return index;
    OBIndex offset = 0;
    for (OBIndex seen = 0; offset < text.byteLength; offset++) {
        // The counter moves only on bytes that start a character. For 61 C3 A9 62 and index 2,
        // offsets 0 and 1 count as characters 0 and 1, offset 2 is skipped, and offset 3 is
        // returned.
        if (!IsContinuation(text.bytes[offset]) && seen++ == index)
            return offset;
    }
    // Reached when index equals the character count: the answer is the end of the text.
    return offset;
}

/* A new string that owns a copy of the bytes; NULL unless valid UTF-8. */
OBStringRef CreateInline(OBAllocatorRef allocator, const uint8_t *bytes, OBIndex length)
{
    // Null bytes are fine for an empty string. The upper limit keeps length + 1 below from
    // overflowing and leaves headroom for the structure in front of the text.
    if (length < 0 || (bytes == nullptr && length > 0) || length > INTPTR_MAX - 64)
        return nullptr;
    OBIndex count;
    bool hasNul, ascii;
    // The validating pass also supplies the character count and both flags, which are then cached
    // for the string's life.
    if (!__OBUTF8Validate(bytes, size_t(length), &count, &hasNul, &ascii))
        return nullptr;
    auto *instance =
        static_cast<StringInstance *>(const_cast<void *>(__OBCreateInstance(allocator, _kOBStringTypeID, length + 1)));
    if (instance == nullptr)
        return nullptr;
    // The text starts right behind the structure, in the extra bytes requested above.
    char *storage = reinterpret_cast<char *>(instance + 1);
    if (length > 0)
        std::memcpy(storage, bytes, size_t(length));
    storage[length] = '\0';
    // kFlagCounted promises that characterCount and the other two flags are valid, so all of them
    // must be set together.
    instance->string._flags = kFlagCounted | (ascii ? kFlagASCII : 0) | (hasNul ? kFlagHasNul : 0);
    instance->string._byteLength = length;
    instance->string._bytes = storage;
    instance->characterCount = count;
    return &instance->string;
}

bool IsUTF8(OBStringEncoding encoding)
{
    return encoding == kOBStringEncodingUTF8;
}

/* The C-string form into a caller's buffer: text and terminator, or "". */
bool CopyCString(OBStringRef string, char *buffer, OBIndex bufferSize)
{
    if (buffer == nullptr || bufferSize <= 0)
        return false;
    // Emptied first, so that each later failure leaves the caller with "" and not with old
    // contents.
    buffer[0] = '\0';
    if (!IsString(string))
        return false;
    Text text = TextOf(string);
    // The terminator needs a byte too: a text of 5 bytes fits a buffer of 6 but not one of 5. A
    // text that does not fit is refused, not cut short.
    if (text.hasNul || text.byteLength >= bufferSize)
        return false;
    std::memcpy(buffer, text.bytes, size_t(text.byteLength) + 1);
    return true;
}

// Changes only A to Z. Bytes of multi-byte characters are 0x80 or above and pass through, so
// folding cannot damage UTF-8.
uint8_t FoldASCII(uint8_t byte)
{
    return byte >= 'A' && byte <= 'Z' ? uint8_t(byte - 'A' + 'a') : byte;
}

int CompareBytes(const char *a, const char *b, size_t length, bool foldCase)
{
    if (!foldCase)
        return std::memcmp(a, b, length);
    // Bytes are compared as unsigned, as memcmp does, so folded and plain order agree on text
    // outside ASCII. With folding "Zoo" comes after "apple"; without it, 5A sorts before 61 and
    // "Zoo" comes first.
    for (size_t i = 0; i < length; i++) {
        uint8_t x = FoldASCII(static_cast<uint8_t>(a[i]));
        uint8_t y = FoldASCII(static_cast<uint8_t>(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

bool IsSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Made on first use and kept for the life of the process. It is null if newlocale failed, which
// the caller has to check.
locale_t CLocale()
{
    static locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return locale;
}

/* ---- The string class ---- */

void StringFinalize(OBTypeRef object)
{
    auto *string = static_cast<const __OBString *>(object);
    // No deallocator means the text lies inside the object and goes with it; only NoCopy strings
    // have a separate buffer to give back.
    if (string->_deallocator == nullptr)
        return;
    OBAllocatorDeallocate(string->_deallocator, const_cast<char *>(string->_bytes));
    OBRelease(string->_deallocator);
}

// Compares bytes without Unicode normalization, so U+00E9 and "e" followed by U+0301 are different
// strings. Equal lengths are checked first, which keeps memcmp within both texts.
bool StringEqual(OBTypeRef a, OBTypeRef b)
{
    auto *x = static_cast<const __OBString *>(a);
    auto *y = static_cast<const __OBString *>(b);
    return x->_byteLength == y->_byteLength &&
           std::memcmp(__OBStringBytes(x), __OBStringBytes(y), size_t(x->_byteLength)) == 0;
}

OBHashCode StringHash(OBTypeRef object)
{
    /* FNV-1a over the UTF-8 bytes: equal texts hash alike. */
    auto *string = static_cast<const __OBString *>(object);
    uint64_t hash = 0xcbf29ce484222325ull;
    for (OBIndex i = 0; i < string->_byteLength; i++) {
        // The cast matters: where char is signed, a byte above 0x7F would otherwise be
        // sign-extended and change the upper bits of the hash.
        hash ^= static_cast<uint8_t>(__OBStringBytes(string)[i]);
        hash *= 0x100000001b3ull;
    }
    return OBHashCode(hash);
}

// A string describes itself. Being immutable it can be shared, and the retain gives the caller the
// reference that a copy function owes.
OBStringRef StringCopyDescription(OBTypeRef object)
{
    return static_cast<OBStringRef>(OBRetain(object));
}

const OBRuntimeClass kStringClass = {
    0, "OBString", sizeof(StringInstance), nullptr, StringFinalize, StringEqual, StringHash, StringCopyDescription,
};

} // namespace

OB_REGISTER_BUILTIN_CLASS(_kOBStringTypeID, kStringClass);

OBTypeID OBStringGetTypeID(void)
{
    return _kOBStringTypeID;
}

/* ---- Creation ---- */

OBStringRef OBStringCreateWithCString(OBAllocatorRef allocator, const char *cStr, OBStringEncoding encoding)
{
    if (cStr == nullptr || !IsUTF8(encoding))
        return nullptr;
    return CreateInline(allocator, reinterpret_cast<const uint8_t *>(cStr), OBIndex(std::strlen(cStr)));
}

/* A UTF-8 external representation is the bytes themselves; a leading
 * U+FEFF is kept as text so that a string survives the round trip. */
OBStringRef OBStringCreateWithBytes(OBAllocatorRef allocator, const uint8_t *bytes, OBIndex numBytes,
                                    OBStringEncoding encoding, bool)
{
    if (!IsUTF8(encoding))
        return nullptr;
    return CreateInline(allocator, bytes, numBytes);
}

// Takes over cStr, which must be memory that contentsDeallocator can free. With kOBAllocatorNull
// the buffer stays the caller's and must outlive the string.
OBStringRef OBStringCreateWithCStringNoCopy(OBAllocatorRef allocator, const char *cStr, OBStringEncoding encoding,
                                            OBAllocatorRef contentsDeallocator)
{
    if (cStr == nullptr)
        return nullptr;
    // Resolved now and stored in the string, so a later change of the default allocator does not
    // alter where the buffer is freed.
    OBAllocatorRef deallocator = __OBResolveAllocator(contentsDeallocator);
    size_t length = std::strlen(cStr);
    OBIndex count;
    bool ascii;
    StringInstance *instance = nullptr;
    // No U+0000 check is requested, because strlen has already ended the text at the first one. No
    // extra bytes are needed either, as the text stays in the caller's buffer.
    if (IsUTF8(encoding) && __OBUTF8Validate(reinterpret_cast<const uint8_t *>(cStr), length, &count, nullptr, &ascii))
        instance =
            static_cast<StringInstance *>(const_cast<void *>(__OBCreateInstance(allocator, _kOBStringTypeID, 0)));
    if (instance == nullptr) {
        /* The buffer was handed over: it is ours to free even on failure. */
        OBAllocatorDeallocate(deallocator, const_cast<char *>(cStr));
        return nullptr;
    }
    instance->string._flags = kFlagCounted | (ascii ? kFlagASCII : 0);
    instance->string._byteLength = OBIndex(length);
    instance->string._bytes = cStr;
    instance->string._deallocator = static_cast<OBAllocatorRef>(OBRetain(deallocator));
    instance->characterCount = count;
    return &instance->string;
}

OBStringRef OBStringCreateCopy(OBAllocatorRef allocator, OBStringRef string)
{
    if (!IsString(string))
        return nullptr;
    if (string->_flags & _kOBStringFlagConstant)
        return string;
    /* An immutable string owning its text can be shared; a NoCopy one is
     * copied, since its buffer's life may be the caller's business. */
    if (string->_deallocator == nullptr && __OBResolveAllocator(allocator) == OBGetAllocator(string))
        return static_cast<OBStringRef>(OBRetain(string));
    // The copy holds its text inline, so it no longer depends on the original's buffer.
    return CreateInline(allocator, reinterpret_cast<const uint8_t *>(__OBStringBytes(string)), string->_byteLength);
}

OBStringRef OBStringCreateWithSubstring(OBAllocatorRef allocator, OBStringRef string, OBRange range)
{
    if (!IsString(string))
        return nullptr;
    Text text = TextOf(string);
    // The range counts characters, not bytes. Subtracting avoids an overflow in location + length:
    // with 5 characters, location 3 and length 3 fail because 3 > 2, while location 5 and length 0
    // give an empty string.
    if (range.location < 0 || range.length < 0 || range.location > text.characterCount ||
        range.length > text.characterCount - range.location)
        return nullptr;
    OBIndex start = ByteOffsetOfCharacter(text, range.location);
    // The end is searched for from the start offset, not from the beginning again. For 61 C3 A9 62
    // and the range {1, 2}, start is 1, the second search gives 3, and bytes 1 to 3 are copied.
    OBIndex end =
        text.ascii ? range.location + range.length
                   : start + ByteOffsetOfCharacter(Text{text.bytes + start, text.byteLength - start, 0, false, false},
                                                   range.length);
    return CreateInline(allocator, reinterpret_cast<const uint8_t *>(text.bytes + start), end - start);
}

OBStringRef OBStringCreateWithFormat(OBAllocatorRef allocator, OBTypeRef formatOptions, OBStringRef format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    OBStringRef result = OBStringCreateWithFormatAndArguments(allocator, formatOptions, format, arguments);
    va_end(arguments);
    return result;
}

// Returns null if format is not a string, if the buffer failed or if the result is not valid
// UTF-8. The options are ignored, and ending the argument list is left to the caller.
OBStringRef OBStringCreateWithFormatAndArguments(OBAllocatorRef allocator, OBTypeRef, OBStringRef format,
                                                 va_list arguments)
{
    if (!IsString(format))
        return nullptr;
    char stack[256];
    __OBTextBuffer buffer;
    __OBTextBufferInit(&buffer, stack, sizeof stack);
    __OBFormatAppend(&buffer, __OBStringBytes(format), size_t(format->_byteLength), arguments);
    OBStringRef result = buffer.failed ? nullptr
                                       : CreateInline(allocator, reinterpret_cast<const uint8_t *>(buffer.bytes),
                                                      OBIndex(buffer.length));
    __OBTextBufferFree(&buffer);
    return result;
}

OBStringRef OBStringCreateFromExternalRepresentation(OBAllocatorRef allocator, const struct __OBData *data,
                                                     OBStringEncoding encoding)
{
    if (!__OBIsKind(data, _kOBDataTypeID))
        return nullptr;
    return OBStringCreateWithBytes(allocator, OBDataGetBytePtr(data), OBDataGetLength(data), encoding, true);
}

const struct __OBData *OBStringCreateExternalRepresentation(OBAllocatorRef allocator, OBStringRef string,
                                                            OBStringEncoding encoding, uint8_t)
{
    /* UTF-8 holds every character: the loss byte is never needed. */
    if (!IsString(string) || !IsUTF8(encoding))
        return nullptr;
    // The data holds only the text bytes, without the terminator.
    return OBDataCreate(allocator, reinterpret_cast<const uint8_t *>(__OBStringBytes(string)), string->_byteLength);
}

/* ---- Access ---- */

OBIndex OBStringGetLength(OBStringRef string)
{
    return IsString(string) ? TextOf(string).characterCount : 0;
}

bool OBStringGetCString(OBStringRef string, char *buffer, OBIndex bufferSize, OBStringEncoding encoding)
{
    if (!IsUTF8(encoding)) {
        // CopyCString is not reached for another encoding, so the buffer is emptied here to keep
        // the same result on failure.
        if (buffer != nullptr && bufferSize > 0)
            buffer[0] = '\0';
        return false;
    }
    return CopyCString(string, buffer, bufferSize);
}

// The pointer belongs to the string and is valid only while it lives. Text with U+0000 gives null,
// because a C reader would stop at that byte.
const char *OBStringGetCStringPtr(OBStringRef string, OBStringEncoding encoding)
{
    if (!IsString(string) || !IsUTF8(encoding) || HasNul(string))
        return nullptr;
    return __OBStringBytes(string);
}

// Allows U+0000 in the text, so callers must go by the length. That length is always written:
// outLength must not be null.
const char *OBStringGetUTF8Bytes(OBStringRef string, OBIndex *outLength)
{
    if (!IsString(string)) {
        *outLength = 0;
        return nullptr;
    }
    *outLength = string->_byteLength;
    return __OBStringBytes(string);
}

OBIndex OBStringGetMaximumSizeForEncoding(OBIndex length, OBStringEncoding encoding)
{
    // UTF-8 needs at most 4 bytes for a character, so 10 characters give 40. The limit keeps the
    // product from overflowing, and the terminator is not included.
    if (!IsUTF8(encoding) || length < 0 || length > INTPTR_MAX / 4)
        return kOBNotFound;
    return length * 4;
}

// Counts the terminator, so a buffer of this size is just enough for
// OBStringGetFileSystemRepresentation.
OBIndex OBStringGetMaximumSizeOfFileSystemRepresentation(OBStringRef string)
{
    return IsString(string) ? string->_byteLength + 1 : OBIndex(kOBNotFound);
}

/* A path cannot hold U+0000: such a string has no file-system form. */
bool OBStringGetFileSystemRepresentation(OBStringRef string, char *buffer, OBIndex maxBufLen)
{
    return CopyCString(string, buffer, maxBufLen);
}

/* ---- Numbers ---- */

int32_t OBStringGetIntValue(OBStringRef string)
{
    // Reads white space, one optional sign and then digits, ending at the first other character: "
    // -42abc" gives -42, and a text without a leading number gives 0.
    if (!IsString(string))
        return 0;
    const char *p = __OBStringBytes(string);
    const char *end = p + string->_byteLength;
    while (p < end && IsSpace(*p))
        p++;
    bool negative = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+'))
        p++;
    /* Accumulate the magnitude, stopping once it is past every limit. */
    int64_t magnitude = 0;
    for (; p < end && *p >= '0' && *p <= '9'; p++) {
        // The limit is 2147483648, the magnitude of INT32_MIN. One more digit on top of that still
        // fits easily in 64 bits, and any further digits are skipped, so "99999999999" ends up as
        // INT32_MAX.
        if (magnitude <= int64_t(INT32_MAX) + 1)
            magnitude = magnitude * 10 + (*p - '0');
    }
    int64_t value = negative ? -magnitude : magnitude;
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return int32_t(value);
}

double OBStringGetDoubleValue(OBStringRef string)
{
    if (!IsString(string))
        return 0.0;
    const char *p = __OBStringBytes(string); /* NUL-terminated: strtod stops there at the latest */
    while (IsSpace(*p))
        p++;
    // Looks past the sign for the hexadecimal check. Reading digits[1] stays within the text and
    // its terminator, since it happens only when digits[0] is '0'.
    const char *digits = p + ((*p == '-' || *p == '+') ? 1 : 0);
    /* strtod would read "0x1p3" as hexadecimal; decimal reading stops after the "0". */
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        return *p == '-' ? -0.0 : 0.0;
    // The fixed locale keeps '.' as the decimal point whatever locale the process has set.
    locale_t locale = CLocale();
    if (locale == (locale_t)0)
        return 0.0;
    return strtod_l(p, nullptr, locale);
}

/* ---- Comparison and search ---- */

OBComparisonResult OBStringCompare(OBStringRef a, OBStringRef b, OBOptionFlags compareOptions)
{
    // Gives an order even for arguments that are not strings: they sort before every string and
    // equal each other.
    if (!IsString(a) || !IsString(b)) {
        if (IsString(a) == IsString(b))
            return kOBCompareEqualTo;
        return IsString(a) ? kOBCompareGreaterThan : kOBCompareLessThan;
    }
    /* Byte order of UTF-8 is code point order. */
    bool foldCase = (compareOptions & kOBCompareCaseInsensitive) != 0;
    // Only the shared length is compared; if that part is equal the shorter text comes first, so
    // "car" sorts before "cart".
    OBIndex common = a->_byteLength < b->_byteLength ? a->_byteLength : b->_byteLength;
    int order = CompareBytes(__OBStringBytes(a), __OBStringBytes(b), size_t(common), foldCase);
    if (order == 0)
        order = a->_byteLength < b->_byteLength ? -1 : (a->_byteLength > b->_byteLength ? 1 : 0);
    return order < 0 ? kOBCompareLessThan : (order > 0 ? kOBCompareGreaterThan : kOBCompareEqualTo);
}

// Searches by bytes but answers in characters. In 61 C3 A9 62, looking for "b" matches at byte 3
// and returns location 2, length 1. An empty search string is never found.
OBRange OBStringFind(OBStringRef string, OBStringRef stringToFind, OBOptionFlags compareOptions)
{
    OBRange notFound = OBRangeMake(kOBNotFound, 0);
    if (!IsString(string) || !IsString(stringToFind) || stringToFind->_byteLength == 0)
        return notFound;
    bool foldCase = (compareOptions & kOBCompareCaseInsensitive) != 0;
    OBIndex needle = stringToFind->_byteLength;
    /* A match of well-formed UTF-8 always starts on a character boundary. */
    for (OBIndex at = 0; at + needle <= string->_byteLength; at++) {
        if (CompareBytes(__OBStringBytes(string) + at, __OBStringBytes(stringToFind), size_t(needle), foldCase) == 0)
            return OBRangeMake(CountCharacters(__OBStringBytes(string), at), TextOf(stringToFind).characterCount);
    }
    return notFound;
}

// Case always matters here, and an empty prefix fits every string. The length check keeps memcmp
// inside the longer text.
bool OBStringHasPrefix(OBStringRef string, OBStringRef prefix)
{
    if (!IsString(string) || !IsString(prefix) || prefix->_byteLength > string->_byteLength)
        return false;
    return std::memcmp(__OBStringBytes(string), __OBStringBytes(prefix), size_t(prefix->_byteLength)) == 0;
}

bool OBStringHasSuffix(OBStringRef string, OBStringRef suffix)
{
    if (!IsString(string) || !IsString(suffix) || suffix->_byteLength > string->_byteLength)
        return false;
    // Compares the last bytes of the string: for "hello" and "lo" it starts at 5 - 2 = 3.
    return std::memcmp(__OBStringBytes(string) + string->_byteLength - suffix->_byteLength, __OBStringBytes(suffix),
                       size_t(suffix->_byteLength)) == 0;
}

// SPDX-License-Identifier: MIT
/*
 * OBFormat.cpp - printf-style formatting with "%@" for objects, and the
 * growable text buffer it writes into.
 *
 * Each standard directive is parsed, its argument fetched with the type
 * its length modifier names, and the C library formats that one value
 * from a rebuilt one-directive format.  "%n" takes its pointer and writes
 * nothing: formats may come from outside and must never write memory.
 */
#include "OBPrivate.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <type_traits>

/* ---- Text buffer ---- */

namespace {

/* Makes room for `extra` more bytes and a terminator. */
bool Reserve(__OBTextBuffer *buffer, size_t extra)
{
    // Failure sticks: once an append has failed, later ones do nothing, so callers can check
    // failed once at the end.
    if (buffer->failed)
        return false;
    // Keeping the length within a quarter of the address range means that neither the sum nor the
    // doubling below can wrap around.
    if (extra > SIZE_MAX / 4 - buffer->length) {
        buffer->failed = true;
        return false;
    }
    size_t needed = buffer->length + extra + 1;
    if (needed <= buffer->capacity)
        return true;
    // With a capacity of 64, a length of 60 and 10 more bytes, 71 are needed and 128 are taken.
    size_t capacity = std::max({needed, buffer->capacity * 2, size_t(64)});
    // The caller's stack buffer must not go to realloc, so leaving it takes a fresh block. Any
    // pointer into the old bytes is stale from here on.
    char *grown = static_cast<char *>(buffer->onHeap ? std::realloc(buffer->bytes, capacity) : std::malloc(capacity));
    if (grown == nullptr) {
        // The old bytes stay in place and owned, so __OBTextBufferFree still has the right block
        // to free.
        buffer->failed = true;
        return false;
    }
    // realloc has already carried the text over; only the move off the stack needs a copy.
    if (!buffer->onHeap && buffer->length > 0)
        std::memcpy(grown, buffer->bytes, buffer->length);
    grown[buffer->length] = '\0';
    buffer->bytes = grown;
    buffer->capacity = capacity;
    buffer->onHeap = true;
    return true;
}

void Terminate(__OBTextBuffer *buffer)
{
    if (buffer->bytes != nullptr)
        buffer->bytes[buffer->length] = '\0';
}

} // namespace

void __OBTextBufferInit(__OBTextBuffer *buffer, char *stackBuffer, size_t stackSize)
{
    // Without a usable stack buffer the text starts with no memory at all, and the first append
    // allocates it. A given one must outlive its use here, because bytes points straight at it.
    bool usable = stackBuffer != nullptr && stackSize > 0;
    buffer->bytes = usable ? stackBuffer : nullptr;
    buffer->length = 0;
    buffer->capacity = usable ? stackSize : 0;
    buffer->onHeap = false;
    buffer->failed = false;
    Terminate(buffer);
}

void __OBTextBufferAppend(__OBTextBuffer *buffer, const char *bytes, size_t length)
{
    if (length == 0 || !Reserve(buffer, length))
        return;
    std::memcpy(buffer->bytes + buffer->length, bytes, length);
    buffer->length += length;
    Terminate(buffer);
}

void __OBTextBufferFree(__OBTextBuffer *buffer)
{
    // A stack buffer belongs to the caller and is only let go of. The failed flag keeps its value,
    // so the outcome can still be read afterwards.
    if (buffer->onHeap)
        std::free(buffer->bytes);
    buffer->bytes = nullptr;
    buffer->length = 0;
    buffer->capacity = 0;
    buffer->onHeap = false;
}

/* ---- Directives ---- */

namespace {

/* Widths and precisions beyond this make the format fail rather than
 * let an outside format ask for gigabytes of padding. */
constexpr int kMaxField = 1 << 16;

// The argument type that a length modifier names. The va_arg type is chosen from it, so a wrong
// choice would misread this argument and possibly those after it.
enum class Size { Default, Char, Short, Long, LongLong, IntMax, SizeT, PtrDiff, LongDouble };

struct Directive {
    char flags[8]; /* NUL-terminated, each flag once */
    bool leftAlign;
    int width;     /* -1: none */
    int precision; /* -1: none */
    Size size;
    char conversion;
};

bool IsFlag(char c)
{
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

void AddFlag(Directive *d, char flag)
{
    size_t count = std::strlen(d->flags);
    // Repeats are dropped, so the six flags IsFlag knows and the terminator fit in the 8 bytes
    // however many the format holds.
    if (std::strchr(d->flags, flag) == nullptr && count + 1 < sizeof d->flags) {
        d->flags[count] = flag;
        d->flags[count + 1] = '\0';
    }
    if (flag == '-')
        d->leftAlign = true;
}

/* Reads digits into *value; true unless the number exceeds kMaxField. */
bool ReadNumber(const char **p, const char *end, int *value)
{
    long number = 0;
    for (; *p < end && IsDigit(**p); (*p)++) {
        // Digits beyond the limit are skipped but still consumed, so the number cannot overflow.
        // "70000" stops growing at 70000, is stored as 65537 and reported as too large.
        if (number <= kMaxField)
            number = number * 10 + (**p - '0');
    }
    *value = int(std::min(number, long(kMaxField) + 1));
    return number <= kMaxField;
}

Size ReadSize(const char **p, const char *end)
{
    if (*p >= end)
        return Size::Default;
    char c = **p;
    // The next character is looked at only if it lies before the end, as the format need not be
    // terminated.
    bool doubled = *p + 1 < end && (*p)[1] == c;
    Size size = Size::Default;
    switch (c) {
    case 'h': size = doubled ? Size::Char : Size::Short; break;
    case 'l': size = doubled ? Size::LongLong : Size::Long; break;
    case 'q': size = Size::LongLong; break;
    case 'j': size = Size::IntMax; break;
    case 'z': size = Size::SizeT; break;
    case 't': size = Size::PtrDiff; break;
    case 'L': size = Size::LongDouble; break;
    default: return Size::Default;
    }
    *p += (doubled && (c == 'h' || c == 'l')) ? 2 : 1;
    return size;
}

/* Parses the directive after its '%'; `*` arguments are taken here.
 * Returns the conversion character, or nullptr when the format ends first.
 * *valid is false when a width or precision is beyond kMaxField. */
const char *ParseDirective(const char *p, const char *end, va_list *arguments, Directive *d, bool *valid)
{
    *d = Directive{{0}, false, -1, -1, Size::Default, 0};
    *valid = true;
    for (; p < end && IsFlag(*p); p++)
        AddFlag(d, *p);
    if (p < end && *p == '*') {
        p++;
        // The width argument comes before the precision and the value, so it has to be fetched
        // here, in the order of the format.
        int width = va_arg(*arguments, int);
        if (width < 0) {
            AddFlag(d, '-'); /* a negative width left-aligns */
            // INT_MIN has no positive counterpart in an int; INT_MAX stands in and is then refused
            // as beyond kMaxField.
            width = width == INT_MIN ? INT_MAX : -width;
        }
        *valid = width <= kMaxField;
        d->width = std::min(width, kMaxField);
    } else if (p < end && IsDigit(*p)) {
        *valid = ReadNumber(&p, end, &d->width);
    }
    if (p < end && *p == '.') {
        p++;
        if (p < end && *p == '*') {
            p++;
            int precision = va_arg(*arguments, int);
            d->precision = precision < 0 ? -1 : std::min(precision, kMaxField); /* negative: as if none */
            *valid = *valid && precision <= kMaxField;
        } else {
            // A dot without digits means precision 0, as in "%.f", which differs from having none.
            d->precision = 0;
            *valid = ReadNumber(&p, end, &d->precision) && *valid;
        }
    }
    d->size = ReadSize(&p, end);
    // No conversion character is left, for instance in "%-5l" at the end of the format.
    if (p >= end)
        return nullptr;
    d->conversion = *p;
    return p;
}

/* "%" flags width .precision size conversion, for one value. */
void Rebuild(const Directive &d, const char *size, char *out, size_t outSize)
{
    char width[16] = "", precision[16] = "";
    // A width of -1 leaves the text empty, so the directive gets no number there.
    if (d.width >= 0)
        std::snprintf(width, sizeof width, "%d", d.width);
    if (d.precision >= 0)
        std::snprintf(precision, sizeof precision, ".%d", d.precision);
    std::snprintf(out, outSize, "%%%s%s%s%s%c", d.flags, width, precision, size, d.conversion);
}

/* snprintf straight into the buffer, growing it once if the text is longer. */
template <typename... Values>
void AppendPrintf(__OBTextBuffer *buffer, const char *format, Values... values)
{
    // A first guess; Reserve adds one byte for the terminator. If the text turns out to be 100
    // long, the second round reserves 100 and has at least 101 available, which is sure to fit.
    // The values are plain copies and not a va_list, so they can be formatted twice.
    size_t room = 64;
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!Reserve(buffer, room))
            return;
        size_t available = buffer->capacity - buffer->length;
        int written = std::snprintf(buffer->bytes + buffer->length, available, format, values...);
        if (written < 0) { /* e.g. a wide character with no multibyte form */
            Terminate(buffer);
            return;
        }
        // A result equal to the space available was cut, since the terminator needs a byte too.
        // The length has not moved, so the next round overwrites the cut text.
        if (size_t(written) < available) {
            buffer->length += size_t(written);
            return;
        }
        room = size_t(written);
    }
}

template <typename T>
void AppendValue(__OBTextBuffer *buffer, const Directive &d, const char *size, T value)
{
    char format[64];
    Rebuild(d, size, format, sizeof format);
    AppendPrintf(buffer, format, value);
}

template <typename Signed>
void AppendInteger(__OBTextBuffer *buffer, const Directive &d, const char *size, va_list *arguments)
{
    // Signed and unsigned conversions fetch their own type, so that the argument matches the
    // rebuilt directive.
    bool isSigned = d.conversion == 'd' || d.conversion == 'i';
    using Unsigned = std::make_unsigned_t<Signed>;
    if (isSigned)
        AppendValue(buffer, d, size, va_arg(*arguments, Signed));
    else
        AppendValue(buffer, d, size, va_arg(*arguments, Unsigned));
}

void FormatInteger(__OBTextBuffer *buffer, const Directive &d, va_list *arguments)
{
    switch (d.size) {
    /* char and short arrive promoted to int; the C library narrows them. */
    case Size::Char: AppendInteger<int>(buffer, d, "hh", arguments); break;
    case Size::Short: AppendInteger<int>(buffer, d, "h", arguments); break;
    case Size::Long: AppendInteger<long>(buffer, d, "l", arguments); break;
    case Size::LongLong:
    // An "L" before an integer conversion is treated like "ll", so "%Ld" prints a long long.
    case Size::LongDouble: AppendInteger<long long>(buffer, d, "ll", arguments); break;
    case Size::IntMax: AppendInteger<intmax_t>(buffer, d, "j", arguments); break;
    case Size::SizeT: AppendInteger<std::make_signed_t<size_t>>(buffer, d, "z", arguments); break;
    case Size::PtrDiff: AppendInteger<ptrdiff_t>(buffer, d, "t", arguments); break;
    case Size::Default: AppendInteger<int>(buffer, d, "", arguments); break;
    }
}

void FormatFloat(__OBTextBuffer *buffer, const Directive &d, va_list *arguments)
{
    // A float argument arrives promoted to double, and other modifiers are dropped: "%lf" is
    // rebuilt as "%f".
    if (d.size == Size::LongDouble)
        AppendValue(buffer, d, "L", va_arg(*arguments, long double));
    else
        AppendValue(buffer, d, "", va_arg(*arguments, double));
}

void FormatCharacter(__OBTextBuffer *buffer, const Directive &d, va_list *arguments)
{
    if (d.size == Size::Long)
        AppendValue(buffer, d, "l", va_arg(*arguments, wint_t));
    else
        AppendValue(buffer, d, "", va_arg(*arguments, int));
}

void FormatCString(__OBTextBuffer *buffer, const Directive &d, va_list *arguments)
{
    if (d.size == Size::Long) {
        const wchar_t *text = va_arg(*arguments, const wchar_t *);
        AppendValue(buffer, d, "l", text != nullptr ? text : L"(null)");
    } else {
        const char *text = va_arg(*arguments, const char *);
        AppendValue(buffer, d, "", text != nullptr ? text : "(null)");
    }
}

bool IsContinuation(char byte)
{
    // In UTF-8 the bytes after the first of a character have 10 as their top two bits; counting
    // the other bytes counts the characters.
    return (static_cast<uint8_t>(byte) & 0xC0) == 0x80;
}

/* Bytes of the first `characters` characters of the text. */
size_t PrefixBytes(const char *text, size_t length, size_t characters)
{
    size_t seen = 0;
    for (size_t i = 0; i < length; i++) {
        // The cut falls where the character after the last wanted one begins. For "aéb" (4 bytes)
        // and 2 characters, the third one starts at byte 3, so 3 is returned.
        if (!IsContinuation(text[i]) && seen++ == characters)
            return i;
    }
    return length;
}

size_t CountCharacters(const char *text, size_t length)
{
    size_t count = 0;
    for (size_t i = 0; i < length; i++)
        count += IsContinuation(text[i]) ? 0 : 1;
    return count;
}

/* "%@": like "%s", with width and precision counted in characters so
 * that a cut never splits one. */
void FormatObject(__OBTextBuffer *buffer, const Directive &d, va_list *arguments)
{
    OBTypeRef object = va_arg(*arguments, OBTypeRef);
    // An offset rather than a pointer, because appending the description may move the buffer.
    size_t start = buffer->length;
    __OBAppendDescription(buffer, object);
    if (buffer->failed)
        return;
    size_t length = buffer->length - start;
    if (d.precision >= 0) {
        // The whole description is already in the buffer; the precision only lowers the length to
        // a character boundary.
        length = PrefixBytes(buffer->bytes + start, length, size_t(d.precision));
        buffer->length = start + length;
        Terminate(buffer);
    }
    size_t characters = CountCharacters(buffer->bytes + start, length);
    if (d.width < 0 || size_t(d.width) <= characters)
        return;
    // Padding is one byte per missing character: "%5@" with "é" adds 4 spaces, giving 5 characters
    // in 6 bytes.
    size_t padding = size_t(d.width) - characters;
    if (!Reserve(buffer, padding))
        return;
    // The pointer is taken only after Reserve, which may have moved the bytes.
    char *text = buffer->bytes + start;
    if (d.leftAlign) {
        std::memset(text + length, ' ', padding);
    } else {
        // Source and target overlap when the text is longer than the padding, so this has to be
        // memmove.
        std::memmove(text + padding, text, length);
        std::memset(text, ' ', padding);
    }
    buffer->length += padding;
    Terminate(buffer);
}

void FormatDirective(__OBTextBuffer *buffer, const Directive &d, va_list *arguments, const char *directive,
                     size_t directiveLength)
{
    switch (d.conversion) {
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X': FormatInteger(buffer, d, arguments); break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A': FormatFloat(buffer, d, arguments); break;
    case 'c': FormatCharacter(buffer, d, arguments); break;
    case 's': FormatCString(buffer, d, arguments); break;
    case 'p': AppendValue(buffer, d, "", va_arg(*arguments, void *)); break;
    // The pointer is still taken, or a following directive would read it as its own argument.
    case 'n':
        (void)va_arg(*arguments, void *); /* never written through */
        break;
    // Flags, width and precision have no effect here: "%5%" gives a single "%".
    case '%': __OBTextBufferAppend(buffer, "%", 1); break;
    case '@': FormatObject(buffer, d, arguments); break;
    // An unknown conversion is copied as it stands, "%y" as "%y", and no value is fetched for it.
    default: __OBTextBufferAppend(buffer, directive, directiveLength); break;
    }
}

} // namespace

void __OBFormatAppend(__OBTextBuffer *buffer, const char *format, size_t formatLength, va_list arguments)
{
    if (format == nullptr)
        return;
    va_list args;
    // The helpers take a pointer to the list, and where va_list is an array type the address of a
    // parameter has the wrong type; a local copy does not. The copy also leaves the caller's list
    // where it was.
    va_copy(args, arguments);
    const char *p = format;
    const char *end = format + formatLength;
    while (p < end && !buffer->failed) {
        // The search is bounded by the length, so the format needs no terminator.
        auto *percent = static_cast<const char *>(std::memchr(p, '%', size_t(end - p)));
        if (percent == nullptr) {
            __OBTextBufferAppend(buffer, p, size_t(end - p));
            break;
        }
        __OBTextBufferAppend(buffer, p, size_t(percent - p));
        Directive directive;
        bool valid;
        const char *conversion = ParseDirective(percent + 1, end, &args, &directive, &valid);
        if (conversion == nullptr) { /* the format ends inside a directive */
            // The unfinished directive is kept as text, so "50%" comes out whole.
            __OBTextBufferAppend(buffer, percent, size_t(end - percent));
            break;
        }
        // Checked before any value is formatted, so an oversized width never reaches the C
        // library.
        if (!valid) {
            buffer->failed = true;
            break;
        }
        FormatDirective(buffer, directive, &args, percent, size_t(conversion + 1 - percent));
        p = conversion + 1;
    }
    va_end(args);
}

/* ---- Descriptions ---- */

void __OBAppendDescription(__OBTextBuffer *buffer, OBTypeRef object)
{
    if (object == nullptr) {
        __OBTextBufferAppend(buffer, "(null)", 6);
        return;
    }
    // Strings are appended directly from their own bytes, with no intermediate copy.
    if (__OBIsKind(object, _kOBStringTypeID)) {
        auto string = static_cast<OBStringRef>(object);
        __OBTextBufferAppend(buffer, __OBStringBytes(string), size_t(string->_byteLength));
        return;
    }
    OBTypeID typeID = OBGetTypeID(object);
    const OBRuntimeClass *cls = __OBRuntimeGetClass(typeID);
    if (cls != nullptr && cls->copyDescription != nullptr) {
        OBStringRef description = cls->copyDescription(object);
        // The result is remembered because the description may be gone once it is released.
        bool usable = __OBIsKind(description, _kOBStringTypeID);
        if (usable)
            __OBTextBufferAppend(buffer, __OBStringBytes(description), size_t(description->_byteLength));
        OBRelease(description);
        if (usable)
            return;
    }
    // Reached when the class offers no description or its function returned something other than a
    // string.
    AppendPrintf(buffer, "<%s %p>", _OBTypeGetClassName(typeID), object);
}

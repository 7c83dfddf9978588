// SPDX-License-Identifier: MIT
/*
 * The formatter with formats made from the input and arguments that match
 * their directives: objects of every kind for "%@" (text of any bytes,
 * data, numbers, booleans, null, nested arrays, errors, none at all),
 * integers of every length modifier, doubles including NaN and the
 * infinities, C strings, each with arbitrary flags, widths and precisions.
 */
#include "FuzzSupport.h"

#include <ObelCoreFoundation/OBHolder.hpp>

#include <array>
#include <cstdarg>
#include <vector>

namespace {

// MakeFormat stops adding directives at this number and FormatValues passes exactly this many
// arguments. A directive takes one argument, because widths and precisions are written as digits
// and never as '*', so no format can read past the list.
constexpr int kArguments = 8;

/* A literal run without '%', then maybe one directive with `conversions`. */
std::string MakeFormat(FuzzInput &in, const char *lengthModifier, const char *conversions)
{
    std::string format;
    int directives = 0;
    // Each round takes at least the length byte of the literal, so the loop ends. The size is
    // tested only between rounds, so the finished format can be longer than 400.
    while (!in.empty() && format.size() < 400) {
        std::string literal = in.bytes();
        // Doubling '%' keeps literal text from forming a directive, which would take an argument
        // of the wrong type or one too many.
        for (char c : literal)
            format += c == '%' ? std::string("%%") : std::string(1, c);
        if (directives == kArguments || in.empty())
            continue;
        uint8_t shape = in.byte();
        format += '%';
        // Bits 0 to 4 of shape pick flags, bit 5 a width and bit 6 a precision. For example, shape
        // 0x65, then bytes 50, 3 and 0 with modifier "l" and conversions "diouxX", gives "%-
        // 10.3ld".
        static const char kFlags[] = "-+ #0";
        for (int i = 0; i < 5; i++)
            if (shape & (1 << i))
                format += kFlags[i];
        if (shape & 0x20)
            format += std::to_string(in.byte() % 40);
        if (shape & 0x40)
            format += "." + std::to_string(in.byte() % 40);
        format += lengthModifier;
        size_t choices = std::strlen(conversions);
        format += conversions[in.byte() % choices];
        directives++;
    }
    return format;
}

// The caller owns the result, which may be NULL, and releases it. Constants are retained too, so
// that one rule covers every kind.
OBTypeRef CreateObject(FuzzInput &in, int depth)
{
    switch (in.byte() % 9) {
    case 0: return FuzzCreateString(in.bytes()); /* NULL for bytes that are not UTF-8 */
    case 1: return FuzzCreateData(in.bytes());
    case 2: {
        int64_t value = in.value<int64_t>();
        return OBNumberCreate(nullptr, kOBNumberSInt64Type, &value);
    }
    case 3: {
        double value = in.value<double>();
        return OBNumberCreate(nullptr, kOBNumberFloat64Type, &value);
    }
    case 4: return OBRetain(in.byte() & 1 ? kOBBooleanTrue : kOBBooleanFalse);
    case 5: return OBRetain(kOBNull);
    case 6: {
        OBMutableArrayRef array = OBArrayCreateMutable(nullptr, 0, &kOBTypeArrayCallBacks);
        // Bounds the recursion: arrays at depths 0 to 2 hold up to three elements, while one at
        // depth 3 is always empty.
        int count = depth < 3 ? in.byte() % 4 : 0;
        for (int i = 0; i < count; i++) {
            // The array retains what it is given, so the holder drops the reference from creation.
            // NULL elements are left out.
            OBHolder<OBTypeRef> element(CreateObject(in, depth + 1));
            if (element)
                OBArrayAppendValue(array, element.get());
        }
        return array;
    }
    case 7: {
        OBHolder<OBStringRef> description(FuzzCreateString(in.bytes()));
        const void *keys[] = {kOBErrorDescriptionKey};
        const void *values[] = {description.get()};
        // With no description the count is 0, so the NULL in values is not used.
        return OBErrorCreateWithUserInfoKeysAndValues(nullptr, kOBErrorDomainPOSIX, in.value<int32_t>(), keys, values,
                                                      description ? 1 : 0);
    }
    default: return nullptr;
    }
}

// The format comes by pointer because va_start must not be given a parameter of reference type.
OBStringRef Format(const std::string *format, ...)
{
    OBHolder<OBStringRef> formatString(FuzzCreateString(*format));
    if (!formatString)
        return nullptr;
    va_list arguments;
    va_start(arguments, format);
    OBStringRef result = OBStringCreateWithFormatAndArguments(nullptr, nullptr, formatString.get(), arguments);
    va_end(arguments);
    return result;
}

// T must be the type that the directives read after default argument promotion, since nothing
// checks it across the variadic call.
template <typename T>
void FormatValues(const std::string &format, const std::array<T, kArguments> &v)
{
    OBHolder<OBStringRef> result(Format(&format, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]));
    (void)result;
}

template <typename T>
void FormatIntegers(FuzzInput &in, const char *modifier)
{
    std::array<T, kArguments> values;
    for (T &value : values)
        value = in.value<T>();
    // 'c' is offered only without a modifier, where T is int, the type it takes.
    FormatValues(MakeFormat(in, modifier, *modifier == '\0' ? "diouxXc" : "diouxX"), values);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool initialized = (OBInitialize(), true);
    (void)initialized;
    // Declared before anything that allocates, so its destructor runs last and aborts if an object
    // is still open.
    FuzzLeakCheck leakCheck;
    FuzzInput in(data, size);

    switch (in.byte() % 11) {
    case 0: {
        std::array<OBTypeRef, kArguments> objects;
        for (OBTypeRef &object : objects)
            object = CreateObject(in, 0);
        std::string format = MakeFormat(in, "", "@");
        FormatValues(format, objects);
        // The format call borrows the objects, so they are released only after it, and before
        // leakCheck looks. NULL entries are accepted.
        for (OBTypeRef object : objects)
            OBRelease(object);
        break;
    }
    case 1: {
        std::array<double, kArguments> values;
        for (double &value : values)
            value = in.value<double>();
        FormatValues(MakeFormat(in, "", "eEfFgGaA"), values);
        break;
    }
    case 2: {
        std::array<std::string, kArguments> texts;
        std::array<const char *, kArguments> pointers;
        for (int i = 0; i < kArguments; i++) {
            texts[i] = in.bytes();
            // The pointers stay valid because texts is not changed afterwards and outlives the
            // call. An embedded zero byte ends the C string early.
            pointers[i] = texts[i].c_str();
        }
        FormatValues(MakeFormat(in, "", "s"), pointers);
        break;
    }
    case 3: FormatIntegers<int>(in, ""); break;
    case 4: FormatIntegers<int>(in, "hh"); break;
    // "hh" and "h" still take int arguments, as narrower integers are promoted to int in a
    // variadic call.
    case 5: FormatIntegers<int>(in, "h"); break;
    case 6: FormatIntegers<long>(in, "l"); break;
    case 7: FormatIntegers<long long>(in, "ll"); break;
    case 8: FormatIntegers<intmax_t>(in, "j"); break;
    case 9: FormatIntegers<ssize_t>(in, "z"); break;
    default: FormatIntegers<ptrdiff_t>(in, "t"); break;
    }
    return 0;
}

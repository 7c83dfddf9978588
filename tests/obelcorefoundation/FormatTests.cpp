// SPDX-License-Identifier: MIT
/* OBStringCreateWithFormat: the printf directives against the C library,
 * "%@" for objects, and formats that must not do harm. */
#include <ObelCoreFoundation/OBTest.h>
#include <ObelCoreFoundation/ObelCoreFoundation.h>

#include <ObelCoreFoundation/OBHolder.hpp>
#include <gtest/gtest.h>

#include "LeakCheckedTest.h"

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

using StringHolder = OBHolder<OBStringRef>;

// Checks the formatter by sending format strings and arguments through OBStringCreateWithFormat
// and comparing the resulting bytes. Directives that C defines are run through snprintf as well,
// so the C library supplies the expected text. Where C leaves the behaviour undefined or has no
// such directive, the expected text is written out. Format gives the result as bytes, and
// FormatFails tells a null result from an empty string.
class FormatTest : public LeakCheckedTest {
protected:
};

// Copies by the length of the external representation, so NUL bytes inside the string survive. A
// null string gives a marker text, so a refused format shows as a mismatch.
std::string BytesOf(OBStringRef string)
{
    if (string == nullptr)
        return "<no string>";
    OBDataRef data = OBStringCreateExternalRepresentation(nullptr, string, kOBStringEncodingUTF8, 0);
    std::string bytes(reinterpret_cast<const char *>(OBDataGetBytePtr(data)), size_t(OBDataGetLength(data)));
    OBRelease(data);
    return bytes;
}

// Arguments are taken by value and passed on as variable arguments, so the usual promotions apply
// just as in a direct call: char becomes int and float becomes double. The holders release both
// strings once the bytes have been copied.
template <typename... Args>
std::string Format(const char *format, Args... args)
{
    StringHolder formatString(OBStringCreateWithCString(nullptr, format, kOBStringEncodingUTF8));
    StringHolder result(OBStringCreateWithFormat(nullptr, nullptr, formatString.get(), args...));
    return BytesOf(result.get());
}

// Looks at the null result itself, because an empty string is a valid outcome of a format such as
// "%n".
template <typename... Args>
bool FormatFails(const char *format, Args... args)
{
    StringHolder formatString(OBStringCreateWithCString(nullptr, format, kOBStringEncodingUTF8));
    StringHolder result(OBStringCreateWithFormat(nullptr, nullptr, formatString.get(), args...));
    return result == nullptr;
}

/* The same directive through snprintf and through the library. */
#define EXPECT_LIKE_PRINTF(format, ...)                                                       \
    do {                                                                                      \
        char expected[2048];                                                                  \
        std::snprintf(expected, sizeof expected, format, __VA_ARGS__);                        \
        EXPECT_EQ(Format(format, __VA_ARGS__), std::string(expected)) << "format " << format; \
    } while (0)

TEST_F(FormatTest, IntegersMatchPrintf)
{
    EXPECT_LIKE_PRINTF("%d", 42);
    EXPECT_LIKE_PRINTF("%d|%d", INT_MIN, INT_MAX);
    EXPECT_LIKE_PRINTF("[%5d]", 42);
    EXPECT_LIKE_PRINTF("[%-5d]", 42);
    EXPECT_LIKE_PRINTF("[%05d]", -42);
    EXPECT_LIKE_PRINTF("[%+d] [% d] [%+05d]", 7, 7, -7);
    EXPECT_LIKE_PRINTF("[%.3d] [%8.3d] [%-8.3d]", 7, -7, 7);
    // Precision 0 with the value 0 prints no digits at all, so the result is "[]".
    EXPECT_LIKE_PRINTF("[%.0d]", 0);
    EXPECT_LIKE_PRINTF("[%*d]", 8, 42);
    EXPECT_LIKE_PRINTF("[%-*d]", 8, 42);
    // A negative width from the argument list means left alignment: -6 with 42 gives "[42    ]".
    EXPECT_LIKE_PRINTF("[%*d]", -6, 42);
    EXPECT_LIKE_PRINTF("[%.*d]", 4, 7);
    // A negative precision from the argument list counts as none given, so the result is "[7]".
    EXPECT_LIKE_PRINTF("[%.*d]", -1, 7);
    // Precision 4 first makes "-0007", and width 7 then adds two spaces in front.
    EXPECT_LIKE_PRINTF("[%*.*d]", 7, 4, -7);
    EXPECT_LIKE_PRINTF("%i %u", -3, 4000000000u);
    EXPECT_LIKE_PRINTF("%o %#o %x %#x %X %#X %#x", 8u, 8u, 255u, 255u, 255u, 255u, 0u);
    EXPECT_LIKE_PRINTF("[%#10x] [%-#10o] [%#.5x]", 255u, 8u, 17u);
    // The value is cut down to the size the modifier names: 300 becomes 44, 257 becomes 1 and -1
    // becomes ff.
    EXPECT_LIKE_PRINTF("%hhd %hhu %hhx", 300, 257, -1);
    // 70000 - 65536 leaves 4464 for both directives.
    EXPECT_LIKE_PRINTF("%hd %hu", 70000, 70000);
    EXPECT_LIKE_PRINTF("%ld %lu %lx", LONG_MIN, ULONG_MAX, 0xdeadbeefUL);
    EXPECT_LIKE_PRINTF("%lld %llu %llx", LLONG_MIN, ULLONG_MAX, 0x123456789abcdefULL);
    EXPECT_LIKE_PRINTF("%jd %ju", INTMAX_MIN, UINTMAX_MAX);
    EXPECT_LIKE_PRINTF("%zu %zd %zx", SIZE_MAX, ssize_t(-1), size_t(4096));
    EXPECT_LIKE_PRINTF("%td %tx", ptrdiff_t(-5), ptrdiff_t(255));
    EXPECT_LIKE_PRINTF("%" PRId64 " %" PRIu32 " %" PRIx16, INT64_MIN, UINT32_MAX, uint16_t(0xabcd));
    // The modifier q is not part of standard C, so the expected text is written out here.
    EXPECT_EQ(Format("%qd %qu", -5LL, 5ULL), "-5 5");
}

TEST_F(FormatTest, FloatingPointMatchesPrintf)
{
    EXPECT_LIKE_PRINTF("%f %F", 3.14159, 2.5);
    EXPECT_LIKE_PRINTF("[%.2f] [%10.3f] [%-10.1f] [%010.2f]", 3.14159, 3.14159, -3.14159, -3.5);
    // Halves round to the even neighbour in the default rounding mode, so 2.5 gives "2" and 3.5
    // gives "4"; the # flag keeps the point in "2.".
    EXPECT_LIKE_PRINTF("%.0f %.0f %#.0f", 2.5, 3.5, 2.0);
    EXPECT_LIKE_PRINTF("%e %+E %.3e", 12345.678, 0.000123, 0.0);
    EXPECT_LIKE_PRINTF("%g %G %#g %g", 0.0001, 1e20, 1.0, 123456789.0);
    EXPECT_LIKE_PRINTF("%a %A %.2a", 1.0, -0.5, 3.0);
    // Where long double is wider than double, 1e600 is finite, and passing it through a double on
    // the way would print infinity.
    EXPECT_LIKE_PRINTF("%Lf %Le %.20Lg", 1.5L, 1e300L * 1e300L, 1.0L / 3);
    EXPECT_LIKE_PRINTF("%f %F %e %f", INFINITY, -INFINITY, NAN, -0.0);
    EXPECT_LIKE_PRINTF("[%*.*f]", 12, 4, 2.0 / 3);
    EXPECT_LIKE_PRINTF("%lf", 0.25); /* l is allowed and means nothing for floats */
    // The result has 602 characters: 301 digits, the point and 300 decimals. The macro's buffer of
    // 2048 has room for it.
    EXPECT_LIKE_PRINTF("%.300f", 1e300);
}

TEST_F(FormatTest, CharactersStringsAndPointersMatchPrintf)
{
    EXPECT_LIKE_PRINTF("%c [%5c] [%-3c]", 'x', 'y', 'z');
    EXPECT_LIKE_PRINTF("%s [%8s] [%-8s] [%.2s] [%8.2s]", "hi", "hi", "hi", "hello", "hello");
    EXPECT_LIKE_PRINTF("[%*.*s]", 6, 3, "abcdef");
    EXPECT_LIKE_PRINTF("%p %p", reinterpret_cast<void *>(0x1234), static_cast<void *>(nullptr));
    // Only ASCII is used, so the C library can convert the wide characters in the plain C locale
    // too.
    EXPECT_LIKE_PRINTF("%lc%ls", wint_t('A'), L"bc");
    EXPECT_LIKE_PRINTF("%s", std::string(1000, 'q').c_str());
    EXPECT_LIKE_PRINTF("[%300s]", "wide");
    EXPECT_LIKE_PRINTF("%s %d %s %f %c %x", "mixed", -1, "args", 1.25, 'k', 0xbeefu);
}

TEST_F(FormatTest, PercentAndNullCString)
{
    EXPECT_EQ(Format("100%%"), "100%");
    EXPECT_EQ(Format("%%d %d%%", 5), "%d 5%");
    // A null pointer for %s is undefined in C, so snprintf cannot serve as the reference here.
    EXPECT_EQ(Format("%s", static_cast<const char *>(nullptr)), "(null)");
    EXPECT_EQ(Format("[%8s]", static_cast<const char *>(nullptr)), "[  (null)]");
    EXPECT_EQ(Format("no directives"), "no directives");
    EXPECT_EQ(Format(""), "");
}

TEST_F(FormatTest, ObjectDirectiveWritesTheDescription)
{
    StringHolder created(OBStringCreateWithCString(nullptr, "caf\xC3\xA9", kOBStringEncodingUTF8));
    EXPECT_EQ(Format("%@", OBSTR("abc")), "abc");
    EXPECT_EQ(Format("session.%@", created.get()), "session.caf\xC3\xA9");
    EXPECT_EQ(Format("%@", static_cast<OBTypeRef>(nullptr)), "(null)");
    EXPECT_EQ(Format("%@.salt and %d", OBSTR("users.bob"), 3), "users.bob.salt and 3");
    // Flags, width and precision work for objects as they do for %s, and "%*@" takes its width,
    // here 4, from the argument before the object.
    EXPECT_EQ(Format("[%5@] [%-5@] [%.2@] [%*@]", OBSTR("abc"), OBSTR("abc"), OBSTR("abc"), 4, OBSTR("x")),
              "[  abc] [abc  ] [ab] [   x]");
    EXPECT_EQ(Format("[%8@]", static_cast<OBTypeRef>(nullptr)), "[  (null)]");
}

TEST_F(FormatTest, ObjectWidthAndPrecisionCountCharacters)
{
    // Three characters in six bytes (2 + 3 + 1), so counting bytes instead of characters gives
    // different results below. For width 5 two spaces are due; by bytes there would be none.
    OBStringRef text = OBSTR("\xC3\xA9\xE2\x82\xAC"
                             "x"); /* é € x */
    EXPECT_EQ(Format("[%.2@]", text), "[\xC3\xA9\xE2\x82\xAC]");
    EXPECT_EQ(Format("[%5@]", text), "[  \xC3\xA9\xE2\x82\xAC"
                                     "x]");
    // Precision cuts first and width pads what is left: one character, then three spaces.
    EXPECT_EQ(Format("[%-4.1@]", text), "[\xC3\xA9   ]");
    EXPECT_EQ(Format("[%.9@]", text), "[\xC3\xA9\xE2\x82\xAC"
                                      "x]");
    EXPECT_EQ(Format("[%.0@]", text), "[]");
}

struct Thing {
    OBRuntimeBase base;
};
int gDescriptions;

OBStringRef ThingDescription(OBTypeRef)
{
    gDescriptions++;
    return OBStringCreateWithCString(nullptr, "<thing #1>", kOBStringEncodingUTF8);
}

const OBRuntimeClass kDescribedThing = {
    0, "DescribedThing", sizeof(Thing), nullptr, nullptr, nullptr, nullptr, ThingDescription,
};
// The last slot is null, so this class has no description of its own and gets the form with name
// and address.
const OBRuntimeClass kPlainThing = {0, "PlainThing", sizeof(Thing), nullptr, nullptr, nullptr, nullptr, nullptr};

TEST_F(FormatTest, OtherObjectsUseTheirClassDescriptionOrNameAndAddress)
{
    // The statics register each class once per process, even when the test is repeated.
    static OBTypeID described = _OBTypeRegisterClass(&kDescribedThing);
    static OBTypeID plain = _OBTypeRegisterClass(&kPlainThing);
    OBTypeRef a = _OBTypeCreateInstance(nullptr, described);
    OBTypeRef b = _OBTypeCreateInstance(nullptr, plain);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Format("got %@.", a), "got <thing #1>.");
    char expected[64];
    // The address is known only at run time, so the expected text is put together from the
    // instance itself.
    std::snprintf(expected, sizeof expected, "<PlainThing %p>", b);
    EXPECT_EQ(Format("%@", b), expected);
    StringHolder description(OBCopyDescription(b));
    EXPECT_EQ(BytesOf(description.get()), expected);
    OBRelease(a);
    OBRelease(b);
}

TEST_F(FormatTest, CountDirectiveNeverWrites)
{
    int target = 12345;
    signed char small = 99;
    long long wide = 77;
    // The pointer is taken from the arguments but nothing is stored through it, which is why the
    // null pointer further down is harmless as well.
    EXPECT_EQ(Format("ab%ncd", &target), "abcd");
    EXPECT_EQ(target, 12345);
    EXPECT_EQ(Format("%hhn%lln%d", &small, &wide, 7), "7"); /* the pointers are consumed in order */
    EXPECT_EQ(small, 99);
    EXPECT_EQ(wide, 77);
    EXPECT_EQ(Format("%n", static_cast<int *>(nullptr)), "");
}

TEST_F(FormatTest, UnknownAndUnfinishedDirectivesAreCopiedLiterally)
{
    // An unknown directive takes no argument, so the 3 is still there for %d.
    EXPECT_EQ(Format("%y %d", 3), "%y 3");
    EXPECT_EQ(Format("[%-5k]", 0), "[%-5k]");
    EXPECT_EQ(Format("50%"), "50%");
    EXPECT_EQ(Format("abc%-08.3l"), "abc%-08.3l");
}

TEST_F(FormatTest, OversizedFieldsFailInsteadOfAllocatingWithoutBound)
{
    EXPECT_TRUE(FormatFails("%100000000d", 1));
    EXPECT_TRUE(FormatFails("%.100000000f", 1.0));
    EXPECT_TRUE(FormatFails("%*d", INT_MAX, 1));
    // The negative width asks for left alignment in a field of 2^31 characters, a number that does
    // not fit an int; it has to be refused like INT_MAX.
    EXPECT_TRUE(FormatFails("%*d", INT_MIN, 1));
    EXPECT_EQ(Format("%.*d", INT_MIN, 5), "5"); /* a negative precision means none */
}

TEST_F(FormatTest, ResultMustBeValidUTF8ButMayHoldNul)
{
    // The byte E9 opens a three-byte sequence in UTF-8 and nothing follows it, so the whole result
    // is refused.
    EXPECT_TRUE(FormatFails("%s", "latin1 \xE9"));
    EXPECT_EQ(Format("a%cb", 0), std::string("a\0b", 3));
    // The format itself holds a NUL, so it is made from 4 counted bytes; as a C string it would
    // end after the x and lose its directive.
    StringHolder format(
        OBStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>("x\0%d"), 4, kOBStringEncodingUTF8, false));
    StringHolder result(OBStringCreateWithFormat(nullptr, nullptr, format.get(), 5));
    EXPECT_EQ(BytesOf(result.get()), std::string("x\0"
                                                 "5",
                                                 3));
}

OBStringRef FormatThroughVaList(OBStringRef format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // The allocator is named explicitly so that the test can check that the result belongs to it.
    OBStringRef result = OBStringCreateWithFormatAndArguments(kOBAllocatorSystemDefault, nullptr, format, arguments);
    va_end(arguments);
    return result;
}

TEST_F(FormatTest, ArgumentListFormAndAllocator)
{
    StringHolder result(FormatThroughVaList(OBSTR("%@-%d-%s"), OBSTR("a"), 2, "c"));
    EXPECT_EQ(BytesOf(result.get()), "a-2-c");
    EXPECT_EQ(OBGetAllocator(result.get()), kOBAllocatorSystemDefault);
    // A null format gives null, whatever arguments follow.
    EXPECT_EQ(OBStringCreateWithFormat(nullptr, nullptr, nullptr, 1), nullptr);
}

TEST_F(FormatTest, LongResultsGrowBeyondTheStackBuffer)
{
    // Ten pieces of 700 characters with a digit after each make 7010 bytes. The digits follow the
    // finished %s directives and are plain text.
    std::string piece(700, 'z');
    std::string expected;
    for (int i = 0; i < 10; i++)
        expected += piece + std::to_string(i);
    EXPECT_EQ(Format("%s0%s1%s2%s3%s4%s5%s6%s7%s8%s9", piece.c_str(), piece.c_str(), piece.c_str(), piece.c_str(),
                     piece.c_str(), piece.c_str(), piece.c_str(), piece.c_str(), piece.c_str(), piece.c_str()),
              expected);
}

} // namespace

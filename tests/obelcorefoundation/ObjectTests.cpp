// SPDX-License-Identifier: MIT
/* Objects, allocators, the test allocator, pools, data, numbers, arrays and errors. */
#include <ObelCoreFoundation/OBTest.h>
#include <ObelCoreFoundation/ObelCoreFoundation.h>

#include <gtest/gtest.h>

#include "LeakCheckedTest.h"

#include <climits>
#include <cstring>
#include <string>

namespace {

using ObjectTest = LeakCheckedTest;

// Exercises the base object layer: class registration, retain and release, allocators, autorelease
// pools, data, numbers, arrays, dictionaries and errors. Most tests use a fixture whose allocator_
// is what a null allocator argument resolves to, and open() counts its outstanding allocations, so
// a lost or doubled release shows up as a wrong count. Two small classes feed the registration
// test, one whose init succeeds and one whose init refuses. The first reports through gCounters,
// which the test resets before it creates an instance.
struct Counters {
    int init = 0;
    int finalize = 0;
};
// Global because the class callbacks receive nothing but the object and have no other place to
// report to.
Counters gCounters;

// The runtime header comes first, so one pointer serves both as a generic OBTypeRef and as a
// Widget. The class record gives the size of the whole struct, header included.
struct Widget {
    OBRuntimeBase base;
    int value;
};

// Runs inside _OBTypeCreateInstance, and true lets the creation go ahead. The object arrives
// const, hence the cast. The test reads the 7 back to see that init worked on the memory the
// caller received.
bool WidgetInit(OBTypeRef object)
{
    gCounters.init++;
    const_cast<Widget *>(static_cast<const Widget *>(object))->value = 7;
    return true;
}

void WidgetFinalize(OBTypeRef)
{
    gCounters.finalize++;
}

// Registration takes the address of this record, so it is a constant that lasts as long as the
// program.
const OBRuntimeClass kWidgetClass = {
    0, "Widget", sizeof(Widget), WidgetInit, WidgetFinalize, nullptr, nullptr, nullptr,
};

// Refuses every instance; creation must then answer null and not hand out a half-made object.
bool FailingInit(OBTypeRef)
{
    return false;
}

const OBRuntimeClass kFailingClass = {0, "Failing", sizeof(Widget), FailingInit, nullptr, nullptr, nullptr, nullptr};

} // namespace

TEST_F(ObjectTest, SystemClassesRegisterOnceAndLiveOnTheirAllocator)
{
    OBTypeID widget = _OBTypeRegisterClass(&kWidgetClass);
    ASSERT_GE(widget, OBTypeID(_kOBFirstClassTypeID));
    EXPECT_STREQ(_OBTypeGetClassName(widget), "Widget");

    // Reset here so that the counts below belong to this one object alone.
    gCounters = {};
    auto object = static_cast<const Widget *>(_OBTypeCreateInstance(nullptr, widget));
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(OBGetTypeID(object), widget);
    EXPECT_EQ(object->value, 7);
    EXPECT_EQ(gCounters.init, 1);
    EXPECT_EQ(OBGetAllocator(object), allocator_);
    EXPECT_GE(open(), 1);

    // This pair takes the count from 1 to 2 and back to 1, so finalize must not run yet; the next
    // release goes to 0 and runs it once.
    OBRetain(object);
    OBRelease(object);
    EXPECT_EQ(gCounters.finalize, 0);
    OBRelease(object);
    EXPECT_EQ(gCounters.finalize, 1);

    OBTypeID failing = _OBTypeRegisterClass(&kFailingClass);
    EXPECT_EQ(_OBTypeCreateInstance(nullptr, failing), nullptr);
}

TEST_F(ObjectTest, NullIsHarmlessEverywhere)
{
    OBRelease(nullptr);
    EXPECT_EQ(OBRetain(nullptr), nullptr);
    EXPECT_EQ(OBGetTypeID(nullptr), OBTypeID(0));
    // Null does not even equal itself here, unlike with ==. kOBNull is a real object and differs
    // from a null pointer too.
    EXPECT_FALSE(OBEqual(nullptr, nullptr));
    EXPECT_FALSE(OBEqual(kOBNull, nullptr));
    EXPECT_EQ(OBDataGetLength(nullptr), 0);
    EXPECT_EQ(OBArrayGetCount(nullptr), 0);
}

TEST_F(ObjectTest, ConstantsIgnoreRetainAndRelease)
{
    // Three releases without a retain would use up an ordinary object; the constants must still
    // answer afterwards.
    for (int i = 0; i < 3; i++) {
        OBRelease(kOBBooleanTrue);
        OBRelease(kOBNull);
        OBRelease(kOBAllocatorSystemDefault);
    }
    EXPECT_TRUE(OBBooleanGetValue(kOBBooleanTrue));
    EXPECT_FALSE(OBBooleanGetValue(kOBBooleanFalse));
    EXPECT_EQ(OBGetTypeID(kOBNull), OBNullGetTypeID());
}

// A plain TEST, because it makes its own counting allocator and leaves allocations open on
// purpose.
TEST(TestAllocator, CountsAndReportsOpenAllocations)
{
    OBAllocatorRef allocator = OBTestCreateTestAllocator(kOBAllocatorSystemDefault);
    const uint8_t bytes[] = {1, 2, 3};
    OBDataRef kept = OBDataCreate(allocator, bytes, 3);
    void *raw = OBAllocatorAllocate(allocator, 40, 0);
    // One object and one raw block: the data object takes a single allocation, its three bytes
    // included.
    EXPECT_EQ(OBTestAllocatorGetOpenAllocationCount(allocator), 2);

    testing::internal::CaptureStderr();
    // The check returns the number still open and writes its report to standard error, so the
    // capture has to be running before the call.
    EXPECT_EQ(OBTestAllocatorCheckOpenAllocations(0, allocator), 2);
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("OBTestAllocator: 2 open allocations\n"), std::string::npos) << report;
    EXPECT_NE(report.find("OBData"), std::string::npos) << report;
    EXPECT_NE(report.find("40 bytes"), std::string::npos) << report;

    OBRelease(kept);
    OBAllocatorDeallocate(allocator, raw);
    testing::internal::CaptureStderr();
    EXPECT_EQ(OBTestAllocatorCheckOpenAllocations(0, allocator), 0);
    // With nothing open the check prints nothing at all.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    OBRelease(allocator);
}

TEST_F(ObjectTest, ReallocateKeepsBytesAndAccount)
{
    auto *p = static_cast<char *>(OBAllocatorAllocate(nullptr, 8, 0));
    // Eight bytes are the seven letters and the terminating zero, which the string comparison
    // needs after the block has grown.
    std::memcpy(p, "abcdefg", 8);
    // The block may move, so p must take the result. The allocator has to book it as the same
    // allocation: open() stays 1, not 2 or 0.
    p = static_cast<char *>(OBAllocatorReallocate(nullptr, p, 4096, 0));
    EXPECT_STREQ(p, "abcdefg");
    EXPECT_EQ(open(), 1);
    OBAllocatorDeallocate(nullptr, p);
}

TEST_F(ObjectTest, AutoreleasePoolReleasesOnDrainInnerPoolsFirst)
{
    const uint8_t byte = 1;
    OBAutoreleasePoolRef outer = OBAutoreleasePoolCreate();
    // The pool takes over the creation reference, so no pointer is kept. Two pools and two objects
    // give an open() of 2, so the pools are not charged to this allocator.
    OBAutorelease(OBDataCreate(nullptr, &byte, 1));
    OBAutoreleasePoolRef inner = OBAutoreleasePoolCreate();
    OBAutorelease(OBDataCreate(nullptr, &byte, 1));
    EXPECT_EQ(open(), 2);
    OBAutoreleasePoolDrain(inner);
    EXPECT_EQ(open(), 1);
    // With the inner pool gone, outer is the current one again and takes this object.
    OBAutorelease(OBDataCreate(nullptr, &byte, 1));
    OBAutoreleasePoolCreate(); /* left undrained: the outer drain ends it too */
    // Releases the first and the third object, the two that outer still holds.
    OBAutoreleasePoolDrain(outer);
    EXPECT_EQ(open(), 0);
}

TEST_F(ObjectTest, AssertionFailuresAreReportedAndReturn)
{
    testing::internal::CaptureStderr();
    // The fourth argument is the outcome of the condition: false is reported, true prints nothing.
    // The failed one must return too, or the second call would not be reached.
    _OBAssert("fn", "src/file", 12, false, "x != NULL");
    _OBAssert("fn", "src/file", 13, true, "fine");
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("x != NULL"), std::string::npos);
    EXPECT_NE(text.find("fn"), std::string::npos);
    EXPECT_NE(text.find("src/file"), std::string::npos);
    EXPECT_NE(text.find("12"), std::string::npos);
    EXPECT_EQ(text.find("fine"), std::string::npos);
}

/* ---- Data ---- */

TEST_F(ObjectTest, DataHoldsBytesExactlyAndComparesByValue)
{
    // Zero bytes at the start and in the middle would cut the content short if it were handled as
    // a C string.
    const uint8_t bytes[] = {0x00, 0xFF, 0x00, 0x80};
    OBDataRef a = OBDataCreate(nullptr, bytes, 4);
    OBDataRef b = OBDataCreateCopy(nullptr, a);
    // The same bytes but one fewer: lengths 3 and 4 differ, so a matching prefix must not count as
    // equal.
    OBDataRef c = OBDataCreate(nullptr, bytes, 3);
    EXPECT_EQ(OBDataGetLength(a), 4);
    EXPECT_EQ(std::memcmp(OBDataGetBytePtr(a), bytes, 4), 0);
    EXPECT_TRUE(OBEqual(a, b));
    EXPECT_FALSE(OBEqual(a, c));
    uint8_t middle[2];
    // The range is a location and a length, not a start and an end: (1, 2) copies bytes 1 and 2,
    // 0xFF and 0x00.
    OBDataGetBytes(a, OBRangeMake(1, 2), middle);
    EXPECT_EQ(middle[0], 0xFF);
    EXPECT_EQ(middle[1], 0x00);
    // No bytes and length 0 give an empty object, which is different from the null of a failed
    // creation.
    OBDataRef empty = OBDataCreate(nullptr, nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(OBDataGetLength(empty), 0);
    for (OBDataRef data : {a, b, c, empty})
        OBRelease(data);
}

TEST_F(ObjectTest, GrowableDataAppendsGrowsAndCuts)
{
    // Capacity 0 sets no limit: the loop appends 10 + 180 + 2700 = 2890 bytes, so the buffer has
    // to grow.
    OBMutableDataRef data = OBDataCreateMutable(nullptr, 0);
    std::string expected;
    for (int i = 0; i < 1000; i++) {
        std::string piece = std::to_string(i);
        OBDataAppendBytes(data, reinterpret_cast<const uint8_t *>(piece.data()), OBIndex(piece.size()));
        expected += piece;
    }
    // Stops on a wrong length, because the memcmp below reads expected.size() bytes from the
    // object.
    ASSERT_EQ(OBDataGetLength(data), OBIndex(expected.size()));
    EXPECT_EQ(std::memcmp(OBDataGetBytePtr(data), expected.data(), expected.size()), 0);

    OBDataSetLength(data, 3);
    EXPECT_EQ(OBDataGetLength(data), 3);
    // Growing after the cut must fill with zeros. Byte 5 held the digit 5 before the cut, so old
    // content showing through would be noticed.
    OBDataSetLength(data, 6);
    EXPECT_EQ(OBDataGetBytePtr(data)[5], 0);
    OBMutableDataRef copy = OBDataCreateMutableCopy(nullptr, 0, data);
    EXPECT_TRUE(OBEqual(copy, data));
    OBRelease(copy);
    OBRelease(data);
}

TEST_F(ObjectTest, ImmutableDataRefusesChanges)
{
    const uint8_t byte = 9;
    OBDataRef data = OBDataCreate(nullptr, &byte, 1);
    testing::internal::CaptureStderr();
    // The cast only satisfies the compiler; the object is still immutable. Whatever the refusal
    // prints is captured and dropped, and the unchanged length is what counts.
    OBDataAppendBytes(const_cast<OBMutableDataRef>(data), &byte, 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(OBDataGetLength(data), 1);
    OBRelease(data);
}

/* ---- Numbers ---- */

struct NumberCase {
    // Only Float64 is told apart below; a row with another type is built as a 64-bit integer.
    OBNumberType type;
    double value; /* what the number was made from (as double) */
    int32_t as32; /* its 32-bit reading */
    bool exact32; /* whether that reading is exact */
};

class NumberConversion : public ObjectTest, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(NumberConversion, ReadsAs32BitSaturatingAndTellsExactness)
{
    const NumberCase &c = GetParam();
    OBNumberRef number;
    if (c.type == kOBNumberFloat64Type) {
        number = OBNumberCreate(nullptr, c.type, &c.value);
    } else {
        // The integer rows are whole numbers no larger than 3e9, which a double holds exactly, so
        // the cast loses nothing.
        int64_t value = int64_t(c.value);
        number = OBNumberCreate(nullptr, kOBNumberSInt64Type, &value);
    }
    // No row expects -1, so a call that left the output untouched could not pass.
    int32_t as32 = -1;
    // The return value tells exactness, not whether something was stored: 3e9 answers false and
    // still stores INT32_MAX.
    EXPECT_EQ(OBNumberGetValue(number, kOBNumberSInt32Type, &as32), c.exact32);
    EXPECT_EQ(as32, c.as32);
    OBRelease(number);
}

// Values out of range clamp to the nearest limit, and fractions are cut toward zero, so -2.5 gives
// -2 and not -3. 7.0 counts as exact although it is a float.
INSTANTIATE_TEST_SUITE_P(Table, NumberConversion,
                         ::testing::Values(NumberCase{kOBNumberSInt64Type, 42, 42, true},
                                           NumberCase{kOBNumberSInt64Type, -7, -7, true},
                                           NumberCase{kOBNumberSInt64Type, 3e9, INT32_MAX, false},
                                           NumberCase{kOBNumberSInt64Type, -3e9, INT32_MIN, false},
                                           NumberCase{kOBNumberFloat64Type, 2.5, 2, false},
                                           NumberCase{kOBNumberFloat64Type, -2.5, -2, false},
                                           NumberCase{kOBNumberFloat64Type, 7.0, 7, true},
                                           NumberCase{kOBNumberFloat64Type, 1e20, INT32_MAX, false}));

TEST_F(ObjectTest, NumbersKeepTheirTypeAndValue)
{
    int32_t i32 = -123;
    // 2 to the power of 40 does not fit in 32 bits, so a value narrowed on the way would come back
    // wrong.
    int64_t i64 = INT64_C(1) << 40;
    double d = 0.1;
    long l = 5;
    OBNumberRef a = OBNumberCreate(nullptr, kOBNumberSInt32Type, &i32);
    OBNumberRef b = OBNumberCreate(nullptr, kOBNumberSInt64Type, &i64);
    OBNumberRef c = OBNumberCreate(nullptr, kOBNumberFloat64Type, &d);
    OBNumberRef e = OBNumberCreate(nullptr, kOBNumberLongType, &l);
    EXPECT_EQ(OBNumberGetType(a), kOBNumberSInt32Type);
    EXPECT_FALSE(OBNumberIsFloatType(a));
    EXPECT_TRUE(OBNumberIsFloatType(c));
    int64_t back64 = 0;
    EXPECT_TRUE(OBNumberGetValue(b, kOBNumberSInt64Type, &back64));
    EXPECT_EQ(back64, i64);
    double backD = 0;
    EXPECT_TRUE(OBNumberGetValue(c, kOBNumberFloat64Type, &backD));
    EXPECT_EQ(backD, 0.1);
    long backL = 0;
    EXPECT_TRUE(OBNumberGetValue(e, kOBNumberLongType, &backL));
    EXPECT_EQ(backL, 5);
    // back64 was read from b, so this number must equal b and not a.
    OBNumberRef a2 = OBNumberCreate(nullptr, kOBNumberSInt64Type, &back64);
    EXPECT_FALSE(OBEqual(a, b));
    EXPECT_TRUE(OBEqual(b, a2));
    for (OBNumberRef n : {a, b, c, e, a2})
        OBRelease(n);
}

/* ---- Arrays and dictionaries ---- */

TEST_F(ObjectTest, ArraysRetainTheirValuesAndReleaseThemOnce)
{
    const uint8_t byte = 1;
    OBDataRef value = OBDataCreate(nullptr, &byte, 1);
    OBMutableArrayRef array = OBArrayCreateMutable(nullptr, 0, &kOBTypeArrayCallBacks);
    for (int i = 0; i < 100; i++)
        OBArrayAppendValue(array, value);
    EXPECT_EQ(OBArrayGetCount(array), 100);
    // One reference from creation and one for each of the 100 slots, even though they all hold the
    // same object.
    EXPECT_EQ(OBGetRetainCount(value), 101);
    EXPECT_EQ(OBArrayGetValueAtIndex(array, 99), value);
    // Index 100 is one past the end; like -1 it answers null.
    EXPECT_EQ(OBArrayGetValueAtIndex(array, 100), nullptr);
    EXPECT_EQ(OBArrayGetValueAtIndex(array, -1), nullptr);
    OBArrayRemoveValueAtIndex(array, 0);
    EXPECT_EQ(OBGetRetainCount(value), 100);

    const void *values[] = {value, kOBNull};
    OBArrayRef fixed = OBArrayCreate(nullptr, values, 2, &kOBTypeArrayCallBacks);
    EXPECT_EQ(OBArrayGetCount(fixed), 2);
    EXPECT_EQ(OBArrayGetValueAtIndex(fixed, 1), kOBNull);

    // The count is 101 here: creation, 99 slots and one in fixed. The two releases give back 99
    // and 1, which leaves 1.
    OBRelease(array);
    OBRelease(fixed);
    EXPECT_EQ(OBGetRetainCount(value), 1);
    OBRelease(value);
}

TEST_F(ObjectTest, DictionaryFindsValuesByEqualKeys)
{
    const void *keys[] = {OBSTR("a"), OBSTR("b")};
    int32_t one = 1;
    OBNumberRef number = OBNumberCreate(nullptr, kOBNumberSInt32Type, &one);
    const void *values[] = {number, kOBBooleanTrue};
    OBDictionaryRef dictionary = OBDictionaryCreate(nullptr, keys, values, 2);
    // The dictionary holds its own reference by now, so the pointer is still good for the
    // comparison below.
    OBRelease(number);
    // A separate object with the text of a stored key, so the lookup has to go by equality.
    OBStringRef key = OBStringCreateWithCString(nullptr, "a", kOBStringEncodingUTF8);
    EXPECT_EQ(OBDictionaryGetValue(dictionary, key), number);
    EXPECT_EQ(OBDictionaryGetValue(dictionary, OBSTR("b")), kOBBooleanTrue);
    EXPECT_EQ(OBDictionaryGetValue(dictionary, OBSTR("c")), nullptr);
    EXPECT_EQ(OBDictionaryGetCount(dictionary), 2);
    OBRelease(key);
    OBRelease(dictionary);
}

/* ---- Errors ---- */

TEST_F(ObjectTest, ErrorsCarryDomainCodeAndDescription)
{
    const void *keys[] = {kOBErrorDescriptionKey};
    const void *values[] = {OBSTR("Unable to lock file")};
    // Keys and values pair up by index, and the last argument is the number of pairs. A code of 0
    // still gives an error object.
    OBErrorRef error = OBErrorCreateWithUserInfoKeysAndValues(nullptr, kOBErrorDomainPOSIX, 0, keys, values, 1);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(OBGetTypeID(error), OBErrorGetTypeID());
    EXPECT_TRUE(OBEqual(OBErrorGetDomain(error), kOBErrorDomainPOSIX));
    EXPECT_EQ(OBErrorGetCode(error), 0);
    // The description is the text from the user info. Copy functions hand over a reference, hence
    // the releases at the end; the domain from the Get function is not released.
    OBStringRef description = OBErrorCopyDescription(error);
    EXPECT_TRUE(OBEqual(description, OBSTR("Unable to lock file")));
    OBDictionaryRef info = OBErrorCopyUserInfo(error);
    EXPECT_EQ(OBDictionaryGetCount(info), 1);

    OBStringRef shown = OBCopyDescription(error);
    char text[256];
    ASSERT_TRUE(OBStringGetCString(shown, text, sizeof text, kOBStringEncodingUTF8));
    EXPECT_NE(std::string(text).find("Unable to lock file"), std::string::npos) << text;
    for (OBTypeRef object : {(OBTypeRef)error, (OBTypeRef)description, (OBTypeRef)info, (OBTypeRef)shown})
        OBRelease(object);
}

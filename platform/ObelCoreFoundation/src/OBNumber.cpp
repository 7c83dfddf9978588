// SPDX-License-Identifier: MIT
/*
 * OBNumber.cpp - numbers, the two booleans and the null object.
 *
 * A number keeps the type it was made with; integers are held as 64-bit,
 * floating-point values as double.
 */
#include "OBPrivate.h"

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>

// Boxes C numbers, booleans and null as runtime objects and converts numbers back to a requested C
// type. OBNumberCreate widens the caller's value into one union member and sets isFloat, which
// equality, description and OBNumberGetValue consult before they touch the union. Reading goes
// through the Store helpers, which write the converted value and report whether it survived
// unchanged. Booleans and null are static objects, exported by pointer and never allocated here.
struct __OBNumber {
    OBRuntimeBase base;
    int32_t type;
    // Tells which union member holds the value: d when true, i when false.
    bool isFloat;
    union {
        int64_t i;
        double d;
    } value;
};

struct __OBBoolean {
    OBRuntimeBase base;
    bool value;
};

struct __OBNull {
    OBRuntimeBase base;
};

namespace {

// Sets isFloat at creation and picks the branch when reading. The switch in OBNumberCreate chooses
// the union member separately, so a floating-point type added here has to be loaded into d there.
bool IsFloatType(int32_t type)
{
    return type == kOBNumberFloat32Type || type == kOBNumberFloat64Type || type == kOBNumberFloatType ||
           type == kOBNumberDoubleType;
}

bool NumberEqual(OBTypeRef a, OBTypeRef b)
{
    auto *x = static_cast<const __OBNumber *>(a);
    auto *y = static_cast<const __OBNumber *>(b);
    // Two integers are compared as integers because doubles would merge large neighbours:
    // 9007199254740993 and 9007199254740992 become the same double. A mixed pair does go through
    // double, so there these two count as equal. NaN equals nothing, itself included.
    if (!x->isFloat && !y->isFloat)
        return x->value.i == y->value.i;
    double dx = x->isFloat ? x->value.d : double(x->value.i);
    double dy = y->isFloat ? y->value.d : double(y->value.i);
    return dx == dy;
}

OBStringRef NumberCopyDescription(OBTypeRef object)
{
    auto *number = static_cast<const __OBNumber *>(object);
    char text[40];
    // 17 significant digits are enough to read the same double back, at the price of output such
    // as 0.10000000000000001 for 0.1. Either form fits in 40 bytes.
    int length = number->isFloat ? std::snprintf(text, sizeof text, "%.17g", number->value.d)
                                 : std::snprintf(text, sizeof text, "%" PRId64, number->value.i);
    return OBStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>(text), length, kOBStringEncodingUTF8,
                                   false);
}

const OBRuntimeClass kNumberClass = {
    0, "OBNumber", sizeof(__OBNumber), nullptr, nullptr, NumberEqual, nullptr, NumberCopyDescription,
};

OBStringRef BooleanCopyDescription(OBTypeRef object)
{
    return static_cast<const __OBBoolean *>(object)->value ? OBSTR("true") : OBSTR("false");
}

const OBRuntimeClass kBooleanClass = {
    0, "OBBoolean", sizeof(__OBBoolean), nullptr, nullptr, nullptr, nullptr, BooleanCopyDescription,
};

OBStringRef NullCopyDescription(OBTypeRef)
{
    return OBSTR("<null>");
}

const OBRuntimeClass kNullClass = {
    0, "OBNull", sizeof(__OBNull), nullptr, nullptr, nullptr, nullptr, NullCopyDescription,
};

// These objects bypass __OBCreateInstance, so their headers are filled in by hand, with the type
// IDs that the classes are registered under below.
const __OBBoolean gTrue = {{_kOBBooleanTypeID, kOBRuntimeConstantRC, nullptr}, true};
const __OBBoolean gFalse = {{_kOBBooleanTypeID, kOBRuntimeConstantRC, nullptr}, false};
const __OBNull gNull = {{_kOBNullTypeID, kOBRuntimeConstantRC, nullptr}};

// Narrows to T, clamping at its limits, and returns whether the value fitted: 300 into int8_t
// stores 127 and returns false.
template <typename T>
bool StoreInteger(int64_t value, void *out)
{
    T stored;
    // Negative values too small for T are caught here. The next test compares as unsigned, where
    // -5 would look huge, hence its check for value > 0.
    if (value < int64_t(std::numeric_limits<T>::min()))
        stored = std::numeric_limits<T>::min();
    else if (uint64_t(value) > uint64_t(std::numeric_limits<T>::max()) && value > 0)
        stored = std::numeric_limits<T>::max();
    else
        stored = T(value);
    std::memcpy(out, &stored, sizeof stored);
    return int64_t(stored) == value;
}

/* Truncates toward zero and saturates; NaN gives 0. */
int64_t DoubleToInt64(double value)
{
    if (std::isnan(value))
        return 0;
    // The literal rounds to 2^63 as a double, one more than INT64_MAX, so equality must saturate
    // too; converting it would be undefined. Infinities also end in these two tests.
    if (value >= 9223372036854775807.0)
        return INT64_MAX;
    if (value <= -9223372036854775808.0)
        return INT64_MIN;
    return int64_t(value);
}

// Returns whether T holds the value exactly: as float, 0.5 does and 0.1 does not. NaN differs from
// itself, so it needs its own test to count as preserved.
template <typename T>
bool StoreFloat(double value, void *out)
{
    T stored = T(value);
    std::memcpy(out, &stored, sizeof stored);
    return double(stored) == value || (std::isnan(value) && std::isnan(double(stored)));
}

} // namespace

OB_REGISTER_BUILTIN_CLASS(_kOBNumberTypeID, kNumberClass);
OB_REGISTER_BUILTIN_CLASS(_kOBBooleanTypeID, kBooleanClass);
OB_REGISTER_BUILTIN_CLASS(_kOBNullTypeID, kNullClass);

const OBBooleanRef kOBBooleanTrue = &gTrue;
const OBBooleanRef kOBBooleanFalse = &gFalse;
const OBNullRef kOBNull = &gNull;

OBTypeID OBNumberGetTypeID(void)
{
    return _kOBNumberTypeID;
}

OBTypeID OBBooleanGetTypeID(void)
{
    return _kOBBooleanTypeID;
}

OBTypeID OBNullGetTypeID(void)
{
    return _kOBNullTypeID;
}

// Null and objects of another kind also give false.
bool OBBooleanGetValue(OBBooleanRef boolean)
{
    return __OBIsKind(boolean, _kOBBooleanTypeID) && boolean->value;
}

// numberType decides how many bytes are read from valuePtr, so it must match what the caller's
// pointer refers to.
OBNumberRef OBNumberCreate(OBAllocatorRef allocator, OBNumberType numberType, const void *valuePtr)
{
    if (valuePtr == nullptr || numberType < kOBNumberSInt8Type || numberType > kOBNumberMaxType)
        return nullptr;
    auto *number =
        const_cast<__OBNumber *>(static_cast<const __OBNumber *>(__OBCreateInstance(allocator, _kOBNumberTypeID, 0)));
    if (number == nullptr)
        return nullptr;
    number->type = numberType;
    number->isFloat = IsFloatType(numberType);
    // The argument only supplies the type to read. Copying with memcpy means valuePtr need not be
    // aligned for it.
    auto load = [valuePtr](auto sample) {
        decltype(sample) value;
        std::memcpy(&value, valuePtr, sizeof value);
        return value;
    };
    switch (numberType) {
    case kOBNumberSInt8Type: number->value.i = load(int8_t()); break;
    case kOBNumberSInt16Type: number->value.i = load(int16_t()); break;
    case kOBNumberSInt32Type: number->value.i = load(int32_t()); break;
    case kOBNumberSInt64Type: number->value.i = load(int64_t()); break;
    case kOBNumberCharType: number->value.i = load(char()); break;
    case kOBNumberShortType: number->value.i = load(short()); break;
    case kOBNumberIntType: number->value.i = load(int()); break;
    case kOBNumberLongType: number->value.i = load(long()); break;
    case kOBNumberLongLongType: number->value.i = load((long long)0); break;
    case kOBNumberOBIndexType: number->value.i = load(OBIndex()); break;
    case kOBNumberFloat32Type:
    case kOBNumberFloatType: number->value.d = load(float()); break;
    default: number->value.d = load(double()); break;
    }
    return number;
}

OBNumberType OBNumberGetType(OBNumberRef number)
{
    return __OBIsKind(number, _kOBNumberTypeID) ? OBNumberType(number->type) : OBNumberType(0);
}

bool OBNumberIsFloatType(OBNumberRef number)
{
    return __OBIsKind(number, _kOBNumberTypeID) && number->isFloat;
}

// A false result does not mean valuePtr was left alone: an inexact conversion still writes the
// nearest or truncated value. Only a wrong object, a null pointer or an unhandled type returns
// before writing.
bool OBNumberGetValue(OBNumberRef number, OBNumberType numberType, void *valuePtr)
{
    if (!__OBIsKind(number, _kOBNumberTypeID) || valuePtr == nullptr)
        return false;
    if (IsFloatType(numberType)) {
        double value = number->isFloat ? number->value.d : double(number->value.i);
        bool exact = number->isFloat || int64_t(value) == number->value.i;
        // The store comes first in the expression so that it happens even when exact is already
        // false.
        if (numberType == kOBNumberFloat32Type || numberType == kOBNumberFloatType)
            return StoreFloat<float>(value, valuePtr) && exact;
        return StoreFloat<double>(value, valuePtr) && exact;
    }
    // A fraction is cut off here and noticed by converting back: 2.7 becomes 2, and 2.0 differs
    // from 2.7, so exact is false.
    int64_t value = number->isFloat ? DoubleToInt64(number->value.d) : number->value.i;
    bool exact = !number->isFloat || double(value) == number->value.d;
    bool stored;
    switch (numberType) {
    case kOBNumberSInt8Type: stored = StoreInteger<int8_t>(value, valuePtr); break;
    case kOBNumberSInt16Type: stored = StoreInteger<int16_t>(value, valuePtr); break;
    case kOBNumberSInt32Type: stored = StoreInteger<int32_t>(value, valuePtr); break;
    case kOBNumberSInt64Type: stored = StoreInteger<int64_t>(value, valuePtr); break;
    case kOBNumberCharType: stored = StoreInteger<char>(value, valuePtr); break;
    case kOBNumberShortType: stored = StoreInteger<short>(value, valuePtr); break;
    case kOBNumberIntType: stored = StoreInteger<int>(value, valuePtr); break;
    case kOBNumberLongType: stored = StoreInteger<long>(value, valuePtr); break;
    case kOBNumberLongLongType: stored = StoreInteger<long long>(value, valuePtr); break;
    case kOBNumberOBIndexType: stored = StoreInteger<OBIndex>(value, valuePtr); break;
    default: return false;
    }
    // Both steps can lose something: read as int8_t, 2.5 fails on exact and 300.0 fails on stored.
    return stored && exact;
}

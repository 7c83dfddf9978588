// SPDX-License-Identifier: MIT
/*
 * The per-device delay factor read from the serial number.
 */
#include <Common/MiscDelay.h>
#include <ObelCoreFoundation/OBHolder.hpp>
#include <ObelCoreFoundation/OBTest.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// The factor is the value of the two hexadecimal digits after the first ten characters, divided by
// 256: "TEV2000000AB" gives 0xAB = 171, so 171/256.
struct SerialCase {
    const char *name;
    const char *serial; /* nullptr: no serial */
    double factor;
};

// GoogleTest uses this to show a row by name in failure messages; without it the row would be
// printed as raw bytes.
std::ostream &operator<<(std::ostream &out, const SerialCase &c)
{
    return out << c.name;
}

// clang-format off
const SerialCase kSerialCases[] = {
    {"NoSerial", nullptr, 0},
    {"Empty", "", 0},
    {"TenCharacters", "0123456789", 0},
    {"ElevenCharacters", "0123456789A", 0},
    {"Digits80", "TEV2000000800001", 0.5},
    {"Exactly12", "TEV200000080", 0.5},
    {"UpperAB", "TEV2000000AB", 171.0 / 256},
    {"LowerAb", "TEV2000000aB", 171.0 / 256},
    {"FF", "TEV2000000FF", 255.0 / 256},
    {"Zero", "TEV200000000", 0},
    {"StopsAtNonDigit5G", "TEV20000005G", 5.0 / 256},
    {"NonDigitFirstG5", "TEV2000000G5", 0},
    {"MinusSign", "TEV2000000-5", -5.0 / 256},
    {"PlusSign", "TEV2000000+C", 12.0 / 256},
    {"LeadingBlank", "TEV2000000 7", 7.0 / 256},
    {"LeadingTab", "TEV2000000\t7", 7.0 / 256},
    {"TwoBlanks", "TEV2000000  ", 0},
    {"SignAlone", "TEV2000000- ", 0},
    {"HexPrefixWithoutDigits", "TEV20000000x", 0},
    /* Characters, not bytes: ten two-byte characters before the digits. */
    {"CountsCharacters", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" "AB", 171.0 / 256},
    /* Two two-byte characters fit the buffer but hold no digit. */
    {"WideCharactersNoDigit", "TEV2000000\xC3\xA9\xC3\xA9", 0},
    /* Two three-byte characters do not fit: no value. */
    {"TooWideForBuffer", "TEV2000000\xE2\x82\xAC\xE2\x82\xAC", 0},
};
// clang-format on

class DelayFactorBySerial : public ::testing::TestWithParam<SerialCase> {
protected:
    void SetUp() override
    {
        OBInitialize();
        previous_ = OBAllocatorGetDefault();
        OBRetain(previous_);
        allocator_ = OBTestCreateTestAllocator(kOBAllocatorSystemDefault);
        OBAllocatorSetDefault(allocator_);
        threshold_ = OBLogGetThreshold();
        OBLogSetThreshold(0); /* the default: the computation's verbose lines stay quiet */
    }
    void TearDown() override
    {
        OBLogSetThreshold(threshold_);
        OBAllocatorSetDefault(previous_);
        OBRelease(previous_);
        EXPECT_EQ(OBTestAllocatorGetOpenAllocationCount(allocator_), 0);
        OBRelease(allocator_);
    }

    OBAllocatorRef allocator_ = nullptr;
    OBAllocatorRef previous_ = nullptr;
    int32_t threshold_ = 0;
};

TEST_P(DelayFactorBySerial, ReadsCharactersTenAndElevenAsHex)
{
    const SerialCase &c = GetParam();
    OBStringRef serial =
        c.serial != nullptr ? OBStringCreateWithCString(nullptr, c.serial, kOBStringEncodingUTF8) : nullptr;
    // A failed conversion would also give null, which the computation answers with 0 and which
    // would wrongly satisfy the rows that expect 0.
    if (c.serial != nullptr) {
        ASSERT_NE(serial, nullptr);
    }
    EXPECT_DOUBLE_EQ(GetDelayFactorBySerial(serial), c.factor);
    OBRelease(serial);
}

// Row names become part of the test names, so they must be unique and consist of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Serials, DelayFactorBySerial, ::testing::ValuesIn(kSerialCases),
                         [](const auto &info) { return std::string(info.param.name); });

/* Runs the computation with log lines going into a pipe; returns them. */
std::string LogOfDelayFactor(OBStringRef serial, int32_t threshold)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "(no pipe)";
    int32_t previousThreshold = OBLogGetThreshold();
    OBLogSetThreshold(threshold);
    OBLogSetDescriptor(fds[1]);
    // Nothing reads the pipe until the computation is over, so its log lines must fit into the
    // pipe's buffer or the write would block.
    GetDelayFactorBySerial(serial);
    OBLogSetDescriptor(STDERR_FILENO);
    OBLogSetThreshold(previousThreshold);
    // With the write end still open, the loop below would wait for more input instead of seeing
    // end of file.
    close(fds[1]);
    std::string text;
    char buffer[1024];
    ssize_t count;
    // Zero means end of file and a negative count an error; both end the loop with the text
    // gathered so far.
    while ((count = read(fds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, size_t(count));
    close(fds[0]);
    return text;
}

/* A verbose line: shown where a program lowered the threshold below its
 * default, quiet at the default. */
TEST(DelayFactorLog, TellsTheDigitsAndTheFactorAsAVerboseLine)
{
    OBInitialize();
    OBHolder<OBStringRef> serial(OBStringCreateWithCString(nullptr, "TEV200000080", kOBStringEncodingUTF8));
    std::string log = LogOfDelayFactor(serial.get(), -1);
    EXPECT_NE(log.find("calculating delay from mac ... 80\n"), std::string::npos) << log;
    EXPECT_NE(log.find("calculated IP address offset: mac...0x80 (=128/256) -> 0.500000\n"), std::string::npos) << log;
    EXPECT_EQ(LogOfDelayFactor(serial.get(), 0), "");
}

} // namespace

// SPDX-License-Identifier: MIT
/*
 * PanelTests.cpp - the panel access (indicator lines, button) and the LED
 * bar, driven through the simulated board.
 */
#include "PanelTestSupport.h"
#include "Tev2UI.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>

#include <cstring>

namespace {

// Drives button_led_card_update() and led_bar_update() on the simulated board and checks their
// results, their stderr text, the recorded device calls and the state the board ends in. Faults,
// button state and recorder settings have to be set before the call they should affect. The
// fixture resets board, panel state and recorder before a test, so failure runs and call logs
// start empty; after it, the fixture checks that nothing stayed open or mapped. The expected
// strings must match the recorder's text character for character, so a change to its formats has
// to be made here too.
const char *const kLineAccesses = "reg 0x%03x = %#010x";

// Builds the recorder's text for one register write: RegisterWrite(0x644, 0x00400000) gives "reg
// 0x644 = 0x00400000". The offset counts from the start of the mapped page, not from the
// controller's first register.
std::string RegisterWrite(unsigned pageOffset, uint32_t mask)
{
    return PanelFormat(kLineAccesses, pageOffset, mask);
}

// Same layout as perror(): message, colon, the strerror() text and a newline. Going through
// strerror() keeps the expectation independent of the C library's wording.
std::string ErrorLine(const char *message, int error)
{
    return std::string(message) + ": " + strerror(error) + "\n";
}

/* ---- Panel access: indicator lines and button ---- */

using PanelAccessTest = PanelBoardTest;

// Pins the complete call log, so an added, dropped or reordered access fails even if the final
// line levels come out right.
TEST_F(PanelAccessTest, OneCallMakesTheWholeSequenceInOrder)
{
    PanelSimulatorSetButtonPressed(true);

    EXPECT_EQ(button_led_card_update(1), 1);

    const uint32_t line22 = 0x00400000, line23 = 0x00800000, line24 = 0x01000000;
    EXPECT_EQ(
        recorder.calls,
        (std::vector<std::string>{
            PanelFormat("open /dev/mem %#x", O_RDWR | O_SYNC), "map fd 4096 0xfffff000", RegisterWrite(0x644, line22),
            RegisterWrite(0x660, line22), RegisterWrite(0x630, line22), RegisterWrite(0x610, line22),
            RegisterWrite(0x600, line22), RegisterWrite(0x644, line23), RegisterWrite(0x660, line23),
            RegisterWrite(0x634, line23), RegisterWrite(0x610, line23), RegisterWrite(0x600, line23),
            RegisterWrite(0x644, line24), RegisterWrite(0x660, line24), RegisterWrite(0x614, line24),
            RegisterWrite(0x600, line24), "reg 0x63c read", "unmap page 4096", "close fd"}));
}

// A status word and the levels expected on the two indicator lines: line22 is bit 0 of the status,
// line23 is bit 1.
struct StatusCase {
    uint32_t status;
    int line22;
    int line23;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter in failure
// output; without it the struct would be dumped as raw bytes.
void PrintTo(const StatusCase &c, std::ostream *os)
{
    *os << PanelFormat("status %#x", c.status);
}

class PanelStatusTest : public PanelBoardTest, public testing::WithParamInterface<StatusCase> {};

TEST_P(PanelStatusTest, DrivesTheIndicatorLinesFromBitsZeroAndOne)
{
    const StatusCase &c = GetParam();

    button_led_card_update(c.status);

    EXPECT_EQ(PanelSimulatorLineLevel(kPanelLineIndicator0), c.line22);
    EXPECT_EQ(PanelSimulatorLineLevel(kPanelLineIndicator1), c.line23);
    /* The button line stays an input, whatever the status. */
    EXPECT_EQ(PanelSimulatorLineLevel(kPanelLineButton), kPanelSimLevelNotDriven);
    /* One level register per output line: set for a high line, clear for a low one. */
    std::vector<std::string> levelWrites;
    // rfind(prefix, 0) == 0 is a starts-with test. Only the two level registers are kept, so this
    // check doesn't depend on the rest of the sequence.
    for (const std::string &access : recorder.registerAccesses())
        if (access.rfind("reg 0x630", 0) == 0 || access.rfind("reg 0x634", 0) == 0)
            levelWrites.push_back(access);
    EXPECT_EQ(levelWrites, (std::vector<std::string>{RegisterWrite(c.line22 ? 0x630 : 0x634, 0x00400000),
                                                     RegisterWrite(c.line23 ? 0x630 : 0x634, 0x00800000)}));
}

INSTANTIATE_TEST_SUITE_P(Statuses, PanelStatusTest,
                         testing::Values(StatusCase{0, 0, 0}, StatusCase{1, 1, 0}, StatusCase{2, 0, 1},
                                         StatusCase{3, 1, 1}, StatusCase{4, 0, 0}, StatusCase{5, 1, 0},
                                         StatusCase{0xFFFFFFFE, 0, 1}, StatusCase{0x80000003, 1, 1},
                                         StatusCase{0x00C00000, 0, 0}),
                         [](const testing::TestParamInfo<StatusCase> &info) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique, hence the fixed-width hex without a prefix.
                             return PanelFormat("Status%08X", info.param.status);
                         });

// Both lines go high first, so the zeros at the end can only come from the second call actively
// driving them low.
TEST_F(PanelAccessTest, ALaterCallChangesTheLevelsOfLinesAlreadyDriven)
{
    button_led_card_update(3);
    button_led_card_update(0);

    EXPECT_EQ(PanelSimulatorLineLevel(kPanelLineIndicator0), 0);
    EXPECT_EQ(PanelSimulatorLineLevel(kPanelLineIndicator1), 0);
}

// Both button states are tried under each status, so a status bit leaking into the result would
// show up as a wrong 0 or 1.
TEST_F(PanelAccessTest, ResultFollowsTheButtonLineWhateverTheStatus)
{
    for (uint32_t status : {0u, 1u, 2u, 3u, 0xFFFFFFFFu}) {
        PanelSimulatorSetButtonPressed(true);
        EXPECT_EQ(button_led_card_update(status), 1) << "status " << status;
        PanelSimulatorSetButtonPressed(false);
        EXPECT_EQ(button_led_card_update(status), 0) << "status " << status;
    }
}

TEST_F(PanelAccessTest, ButtonLineReadsHighWithItsInternalPullUpDisabled)
{
    /* The call turns the chip's pull-up off; the board's own pull-up
     * keeps a released button high. */
    EXPECT_EQ(button_led_card_update(0), 0);
    EXPECT_EQ(PanelSimulatorPinLevel(kPanelLineButton), 1);
    // A set bit in pusr means the pull-up is disabled, so the high level read above must come from
    // the board.
    EXPECT_NE(PanelSimulatorBoard()->pio.pusr & (1u << kPanelLineButton), 0u);
}

TEST_F(PanelAccessTest, LeavesOtherLinesOfTheControllerAlone)
{
    button_led_card_update(3);

    // Bits 22, 23 and 24 together: 0x00400000 | 0x00800000 | 0x01000000. After the power-up reset,
    // a bit outside this mask in the registers below would mean another line was touched.
    const uint32_t panelLines = 0x01C00000;
    const PanelSimPIO &pio = PanelSimulatorBoard()->pio;
    EXPECT_EQ(pio.psr & ~panelLines, 0u);
    EXPECT_EQ(pio.osr & ~panelLines, 0u);
    EXPECT_EQ(pio.odsr & ~panelLines, 0u);
    EXPECT_EQ(pio.pusr & ~panelLines, 0u);
}

TEST_F(PanelAccessTest, WithoutDevMemTheFirstCallReportsAndNoCallTouchesALine)
{
    // A working call first drives both lines high. The failing calls ask for status 0, so lines
    // that are still high at the end prove that nothing was written.
    button_led_card_update(3);
    PanelSimulatorSetFault(kPanelSimFaultOpenMem, ENOENT);
    // Drops the accesses of the successful call, so that the log holds only those of the failing
    // ones.
    recorder.calls.clear();

    for (int call = 0; call < 3; call++) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(button_led_card_update(0), -1);
        // Only the first failure of a run prints; repeats of the same failure return -1 silently.
        // Capturing anew on each pass ties the text to its call.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), call == 0 ? ErrorLine("Unable to open /dev/mem", ENOENT) : "")
            << "call " << call;
    }

    EXPECT_TRUE(recorder.registerAccesses().empty());
    EXPECT_EQ(PanelSimulatorLineLevel(kPanelLineIndicator0), 1);
    EXPECT_EQ(PanelSimulatorLineLevel(kPanelLineIndicator1), 1);
}

TEST_F(PanelAccessTest, AFailedMapIsReportedAndTheFileClosed)
{
    PanelSimulatorSetFault(kPanelSimFaultMapMem, EPERM);

    testing::internal::CaptureStderr();
    EXPECT_EQ(button_led_card_update(1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ErrorLine("Unable to map /dev/mem", EPERM));

    // There is no unmap, since no mapping was made, but the descriptor opened before the failure
    // still has to be closed.
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{PanelFormat("open /dev/mem %#x", O_RDWR | O_SYNC),
                                                        "map fd 4096 0xfffff000", "close fd"}));
    EXPECT_EQ(PanelSimulatorLineLevel(kPanelLineIndicator0), kPanelSimLevelNotDriven);
}

TEST_F(PanelAccessTest, WorksAgainOnceTheDeviceIsBackAndSaysSoOnce)
{
    PanelSimulatorSetFault(kPanelSimFaultOpenMem, ENOENT);
    testing::internal::CaptureStderr();
    EXPECT_EQ(button_led_card_update(1), -1);
    EXPECT_EQ(button_led_card_update(1), -1);
    // Ends the first capture and discards its text, so that the next one holds only what the
    // recovered calls print.
    testing::internal::GetCapturedStderr();

    // An errno of 0 removes the fault.
    PanelSimulatorSetFault(kPanelSimFaultOpenMem, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(button_led_card_update(1), 0);
    EXPECT_EQ(button_led_card_update(1), 0);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(PanelSimulatorLineLevel(kPanelLineIndicator0), 1);
    // Only the end of the line is compared, as a prefix closing with "]" comes before it. The
    // count is 2 because both failed calls belong to the run, including the silent one.
    EXPECT_TRUE(said.ends_with("]: /dev/mem answers again after 2 failures\n")) << said;
    // The first newline being the last character means exactly one line was printed, so the second
    // good call added nothing.
    EXPECT_EQ(said.find('\n'), said.size() - 1) << "said once: " << said;
}

/* Another step failing, or another errno, is another kind of failure:
 * said at once, not folded into the run's count. */
TEST_F(PanelAccessTest, AFailureOfAnotherKindIsSaidAtOnce)
{
    testing::internal::CaptureStderr();
    PanelSimulatorSetFault(kPanelSimFaultOpenMem, ENOENT);
    button_led_card_update(1);
    button_led_card_update(1);
    PanelSimulatorSetFault(kPanelSimFaultOpenMem, EACCES);
    button_led_card_update(1);
    // The open fault has to go before the map fault can show, because a failed open ends the call
    // before it maps. The open succeeding again is not announced, as the call as a whole still
    // fails.
    PanelSimulatorSetFault(kPanelSimFaultOpenMem, 0);
    PanelSimulatorSetFault(kPanelSimFaultMapMem, EPERM);
    button_led_card_update(1);
    button_led_card_update(1);
    // Five failing calls give three lines: the second ENOENT and the second EPERM are repeats and
    // stay silent.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ErrorLine("Unable to open /dev/mem", ENOENT) +
                                                          ErrorLine("Unable to open /dev/mem", EACCES) +
                                                          ErrorLine("Unable to map /dev/mem", EPERM));
}

// call & 3 cycles through the four indicator combinations. The result stays 0 because the button
// is never pressed, so any other value is a failure.
TEST_F(PanelAccessTest, ManyCallsKeepNothingOpen)
{
    /* The simulated system has only a few descriptors and mappings, so a
     * leak would make later calls fail. */
    for (int call = 0; call < 100; call++)
        ASSERT_EQ(button_led_card_update(call & 3), 0) << "call " << call;
}

/* ---- LED bar ---- */

struct BarCase {
    // The bar is active low: a 0 bit lights its segment. litSegments is therefore the inverse of
    // the low ten bits, while secondMessage holds the byte 14, then the low and the high byte of
    // the pattern. For 0x12345678 the low half 0x5678 is sent as "78 56"; its low ten bits are
    // 0x278, and 0x3FF - 0x278 = 0x187.
    int32_t pattern;
    const char *secondMessage;
    uint16_t litSegments;
};

void PrintTo(const BarCase &c, std::ostream *os)
{
    *os << PanelFormat("pattern %#x", static_cast<uint32_t>(c.pattern));
}

class LEDBarPatternTest : public PanelBoardTest, public testing::WithParamInterface<BarCase> {};

TEST_P(LEDBarPatternTest, WritesDirectionsThenLatchesOfTheLow16Bits)
{
    const BarCase &c = GetParam();

    // The result is the byte count of the last write: one leading byte plus two data bytes.
    EXPECT_EQ(led_bar_update(c.pattern), 3);

    EXPECT_EQ(recorder.calls,
              (std::vector<std::string>{PanelFormat("open /dev/i2c-0 %#x", O_RDWR),
                                        PanelFormat("ioctl fd %#x 0x20", I2C_SLAVE), "write fd 00 00 00",
                                        std::string("write fd ") + c.secondMessage, "close fd"}));
    EXPECT_EQ(PanelSimulatorLitSegments(), c.litSegments);
}

INSTANTIATE_TEST_SUITE_P(Patterns, LEDBarPatternTest,
                         testing::Values(BarCase{-1, "14 ff ff", 0x000}, BarCase{0, "14 00 00", 0x3FF},
                                         BarCase{0x3FF, "14 ff 03", 0x000},
                                         BarCase{static_cast<int32_t>(0xFFFFFC00), "14 00 fc", 0x3FF},
                                         BarCase{0x7FAB01F0, "14 f0 01", 0x20F},
                                         BarCase{0x12345678, "14 78 56", 0x187}),
                         [](const testing::TestParamInfo<BarCase> &info) {
                             // The cast to unsigned gives negative patterns a plain hex name, such
                             // as PatternFFFFFFFF for -1.
                             return PanelFormat("Pattern%08X", static_cast<uint32_t>(info.param.pattern));
                         });

// Shares the parameterized fixture, but a TEST_F has no parameter, so GetParam() must not be
// called here.
TEST_F(LEDBarPatternTest, AllOnesDarkensEverySegmentAfterAnyPattern)
{
    led_bar_update(0);
    ASSERT_EQ(PanelSimulatorLitSegments(), 0x3FF);

    led_bar_update(-1);

    for (unsigned segment = 0; segment < kPanelSegmentCount; segment++)
        EXPECT_FALSE(PanelSimulatorSegmentLit(segment)) << "segment " << segment;
    // Covers all 16 outputs, including those above the ten that have segments.
    EXPECT_EQ(PanelSimulatorExpanderOutput(), 0xFFFF);
}

TEST_F(LEDBarPatternTest, BitsAboveFifteenNeverReachTheExpander)
{
    led_bar_update(0x0000AAAA);
    uint16_t expected = PanelSimulatorExpanderOutput();
    // A copy, since the log is cleared before each call below. Logs of separate calls compare
    // equal because the recorder writes "fd" instead of the descriptor's number.
    std::vector<std::string> expectedCalls = recorder.calls;

    for (int32_t high : {0x00010000, 0x7FFF0000, static_cast<int32_t>(0x80000000), static_cast<int32_t>(0xFFFF0000)}) {
        recorder.calls.clear();
        led_bar_update(high | 0xAAAA);
        EXPECT_EQ(recorder.calls, expectedCalls) << std::hex << high;
        EXPECT_EQ(PanelSimulatorExpanderOutput(), expected) << std::hex << high;
    }
}

using LEDBarFailureTest = PanelBoardTest;

TEST_F(LEDBarFailureTest, WithoutTheBusReturnsZeroAndOnlyReports)
{
    PanelSimulatorSetFault(kPanelSimFaultOpenI2C, ENOENT);

    testing::internal::CaptureStderr();
    // A failed open gives 0, unlike the later steps, which give -1.
    EXPECT_EQ(led_bar_update(0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ErrorLine("Unable to open I2C device", ENOENT));

    EXPECT_EQ(recorder.calls, (std::vector<std::string>{PanelFormat("open /dev/i2c-0 %#x", O_RDWR)}));
    // Pattern 0 would light the whole bar, so no lit segment means the expander was never reached.
    EXPECT_EQ(PanelSimulatorLitSegments(), 0);
}

TEST_F(LEDBarFailureTest, AFailedAddressIsReportedAndReturned)
{
    PanelSimulatorSetFault(kPanelSimFaultSetAddress, EBUSY);

    testing::internal::CaptureStderr();
    EXPECT_EQ(led_bar_update(0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ErrorLine("Unable to set I2C slave address", EBUSY));

    // No write may follow a failed address selection, yet the descriptor is still closed.
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{PanelFormat("open /dev/i2c-0 %#x", O_RDWR),
                                                        PanelFormat("ioctl fd %#x 0x20", I2C_SLAVE), "close fd"}));
}

TEST_F(LEDBarFailureTest, NothingAnsweringAtTheAddressFailsTheFirstWrite)
{
    // Moves the simulated expander away from 0x20. Selecting the address still succeeds, so the
    // missing device only shows at the first write, and the second message is not sent.
    PanelSimulatorSetExpanderAddress(0);

    testing::internal::CaptureStderr();
    EXPECT_EQ(led_bar_update(0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ErrorLine("Unable to write to I2C device", ENXIO));

    EXPECT_EQ(recorder.calls,
              (std::vector<std::string>{PanelFormat("open /dev/i2c-0 %#x", O_RDWR),
                                        PanelFormat("ioctl fd %#x 0x20", I2C_SLAVE), "write fd 00 00 00", "close fd"}));
}

TEST_F(LEDBarFailureTest, AFailedWriteOfTheBusIsReported)
{
    PanelSimulatorSetFault(kPanelSimFaultWriteI2C, EREMOTEIO);

    testing::internal::CaptureStderr();
    EXPECT_EQ(led_bar_update(0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ErrorLine("Unable to write to I2C device", EREMOTEIO));
    EXPECT_EQ(recorder.calls.back(), "close fd");
}

TEST_F(LEDBarFailureTest, AFailedSecondMessageLeavesTheLatchesAsTheyWere)
{
    led_bar_update(0x3F0);
    // Restarts the write count, which the call above has already moved to 2. It must come before
    // failWrite is set, because install() replaces the whole recorder and would wipe the setting.
    recorder.install();
    recorder.failWrite = 2;
    recorder.failWriteErrno = EREMOTEIO;

    testing::internal::CaptureStderr();
    EXPECT_EQ(led_bar_update(0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ErrorLine("Unable to write to I2C device", EREMOTEIO));

    EXPECT_EQ(recorder.calls, (std::vector<std::string>{PanelFormat("open /dev/i2c-0 %#x", O_RDWR),
                                                        PanelFormat("ioctl fd %#x 0x20", I2C_SLAVE),
                                                        "write fd 00 00 00", "write fd 14 00 00", "close fd"}));
    // Still the inverse of 0x3F0. The recorder fails the second write without passing it to the
    // board; had it arrived, pattern 0 would have given 0x3FF.
    EXPECT_EQ(PanelSimulatorLitSegments(), 0x00F);
}

TEST_F(LEDBarFailureTest, AShortWriteIsNotAFailure)
{
    // Only the reported count changes; the board still receives the full messages.
    recorder.shortWrite = 1;

    testing::internal::CaptureStderr();
    // The short count is handed back as it is, with nothing printed.
    EXPECT_EQ(led_bar_update(0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Open, ioctl, two writes and close: a short first write doesn't stop the second.
    EXPECT_EQ(recorder.calls.size(), 5u);
}

} // namespace

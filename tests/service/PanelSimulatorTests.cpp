// SPDX-License-Identifier: MIT
/*
 * PanelSimulatorTests.cpp - the simulated board behaves like the chips it
 * stands for, so that what the panel tests see on it means something.
 */
#include "PanelTestSupport.h"
#include "Tev2UI.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// Drives the simulated board through the PanelIO function table, with raw register writes and bus
// messages, and reads the effect back through registers or the PanelSimulator query functions. A
// test first calls mapPIO() or openBus(); both keep their descriptor in fd, so a test uses one or
// the other. The later file-backed tests go through led_bar_update() and button_led_card_update()
// instead and look at the same board through a second shared mapping.
class PanelSimulatorTest : public PanelBoardTest {
protected:
    const PanelIO *io = PanelSimulatorGetIO();
    int fd = -1;
    void *page = MAP_FAILED;

    // MAP_FAILED and -1 mark what is not held, so this also works when a test stopped halfway
    // through its setup. The page is unmapped before its descriptor is closed.
    void TearDown() override
    {
        if (page != MAP_FAILED)
            io->unmapDevice(page, 4096);
        if (fd >= 0)
            io->closeDevice(fd);
        PanelBoardTest::TearDown();
    }

    void mapPIO()
    {
        fd = io->openDevice("/dev/mem", O_RDWR | O_SYNC);
        ASSERT_GE(fd, 0);
        // A mapping offset has to be page-aligned, so the whole page is mapped and reg() adds the
        // 0x600 at which the registers start.
        page = io->mapDevice(fd, 4096, 0xFFFFF000u);
        ASSERT_NE(page, MAP_FAILED);
    }

    volatile uint32_t *reg(size_t offset)
    {
        // The sum is done on a char pointer so that offsets count bytes: ODSR (0x38) lies at 0x638
        // in the page, not at the 0x38th word.
        return reinterpret_cast<volatile uint32_t *>(static_cast<char *>(page) + 0x600 + offset);
    }
    void pioWrite(size_t offset, uint32_t mask) { io->writeRegister(reg(offset), mask); }
    uint32_t pioRead(size_t offset) { return io->readRegister(reg(offset)); }

    void openBus()
    {
        fd = io->openDevice("/dev/i2c-0", O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(io->setSlaveAddress(fd, I2C_SLAVE, 0x20), 0);
    }

    // The first byte selects a register and the rest fill it and those after it: {0x14, 0x0F,
    // 0xFC} puts 0x0F in 0x14 and 0xFC in 0x15. A short write fails the test.
    void busWrite(std::initializer_list<uint8_t> bytes)
    {
        std::vector<uint8_t> message(bytes);
        ASSERT_EQ(io->writeDevice(fd, message.data(), message.size()), static_cast<ssize_t>(message.size()));
    }
};

// Byte offsets, mostly in threes: one register sets bits, one clears them, one shows the result.
// The pull-ups run the other way round: PUDR sets bits in PUSR, so a 1 there means the pull-up is
// off.
enum : size_t {
    PER = 0x00,
    PDR = 0x04,
    PSR = 0x08,
    OER = 0x10,
    ODR = 0x14,
    OSR = 0x18,
    SODR = 0x30,
    CODR = 0x34,
    ODSR = 0x38,
    PDSR = 0x3C,
    IER = 0x40,
    IDR = 0x44,
    IMR = 0x48,
    PUDR = 0x60,
    PUER = 0x64,
    PUSR = 0x68,
};
const uint32_t kLine22 = 1u << 22;

/* ---- PIO controller ---- */

TEST_F(PanelSimulatorTest, ALineDrivesOnlyWhilePIOControlledAndAnOutput)
{
    mapPIO();

    // The level is latched before the line can drive, so the 1 seen after PER comes from this
    // write alone.
    pioWrite(SODR, kLine22);
    EXPECT_EQ(PanelSimulatorLineLevel(22), kPanelSimLevelNotDriven) << "level set, not yet an output";
    pioWrite(OER, kLine22);
    EXPECT_EQ(PanelSimulatorLineLevel(22), kPanelSimLevelNotDriven) << "output, but still a peripheral's";
    pioWrite(PER, kLine22);
    EXPECT_EQ(PanelSimulatorLineLevel(22), 1);
    pioWrite(CODR, kLine22);
    EXPECT_EQ(PanelSimulatorLineLevel(22), 0);
    pioWrite(PDR, kLine22);
    EXPECT_EQ(PanelSimulatorLineLevel(22), kPanelSimLevelNotDriven);
    // Taking the line back from the peripheral first means that only the missing output direction
    // can explain the last result.
    pioWrite(PER, kLine22);
    pioWrite(ODR, kLine22);
    EXPECT_EQ(PanelSimulatorLineLevel(22), kPanelSimLevelNotDriven);
}

TEST_F(PanelSimulatorTest, WritesActOnlyOnTheLinesOfTheMask)
{
    mapPIO();

    pioWrite(PER, kLine22 | 1u);
    pioWrite(OER, 1u << 5);
    pioWrite(SODR, 0xF0);
    // Clears bits 4 and 5 of the 0xF0 just set, which leaves 0xC0 in ODSR.
    pioWrite(CODR, 0x30);
    pioWrite(PUDR, kLine22);
    // A mask of 0 must change nothing; if it were stored as a value, the PUSR bit set just before
    // would be lost.
    pioWrite(PUER, 0);
    pioWrite(IER, 0x3);
    pioWrite(IDR, 0x1);

    EXPECT_EQ(pioRead(PSR), kLine22 | 1u);
    EXPECT_EQ(pioRead(OSR), 1u << 5);
    EXPECT_EQ(pioRead(ODSR), 0xC0u);
    EXPECT_EQ(pioRead(PUSR), kLine22);
    EXPECT_EQ(pioRead(IMR), 0x2u);
}

TEST_F(PanelSimulatorTest, PinLevelsShowDrivenOutputsAndOutsideLevelsOfInputs)
{
    mapPIO();
    const uint32_t line24 = 1u << 24, line23 = 1u << 23;
    pioWrite(PER, kLine22 | line23 | line24);
    pioWrite(OER, kLine22 | line23);
    pioWrite(CODR, kLine22);
    pioWrite(SODR, line23);
    pioWrite(PUDR, kLine22 | line23 | line24);
    pioWrite(ODR, line24);

    EXPECT_EQ(pioRead(PDSR) & (kLine22 | line23 | line24), line23 | line24);
    PanelSimulatorSetButtonPressed(true);
    EXPECT_EQ(pioRead(PDSR) & (kLine22 | line23 | line24), line23);
    /* A line with its own pull-up on reads high while nothing drives it. */
    EXPECT_NE(pioRead(PDSR) & 1u, 0u);
    pioWrite(PUDR, 1u);
    EXPECT_EQ(pioRead(PDSR) & 1u, 0u);
}

TEST_F(PanelSimulatorTest, OnlyThePIOPageOfDevMemCanBeMapped)
{
    fd = io->openDevice("/dev/mem", O_RDWR | O_SYNC);
    ASSERT_GE(fd, 0);

    // The last two are the page just below the right one, and the right one with bit 32 set, which
    // would pass if the offset were cut to 32 bits.
    for (uint64_t offset : {uint64_t{0}, uint64_t{0x7FFFF000}, uint64_t{0xFFFFE000}, uint64_t{0x1FFFFF000}}) {
        // Cleared each time round, so an EINVAL left by the previous offset cannot satisfy the
        // check.
        errno = 0;
        EXPECT_EQ(io->mapDevice(fd, 4096, offset), MAP_FAILED) << std::hex << offset;
        EXPECT_EQ(errno, EINVAL) << std::hex << offset;
    }
    EXPECT_EQ(PanelSimulatorMappingCount(), 0);
}

TEST_F(PanelSimulatorTest, DeviceFilesBehaveLikeTheirKinds)
{
    errno = 0;
    EXPECT_EQ(io->openDevice("/dev/i2c-1", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(io->openDevice("/dev/mem0", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);

    int readOnly = io->openDevice("/dev/mem", O_RDONLY);
    ASSERT_GE(readOnly, 0);
    EXPECT_EQ(io->mapDevice(readOnly, 4096, 0xFFFFF000u), MAP_FAILED);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(io->setSlaveAddress(readOnly, I2C_SLAVE, 0x20), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(io->closeDevice(readOnly), 0);
    EXPECT_EQ(io->closeDevice(readOnly), -1);
    EXPECT_EQ(errno, EBADF);

    int bus = io->openDevice("/dev/i2c-0", O_RDWR);
    ASSERT_GE(bus, 0);
    EXPECT_EQ(io->mapDevice(bus, 4096, 0xFFFFF000u), MAP_FAILED);
    EXPECT_EQ(errno, ENODEV);
    // Bus addresses have 7 bits, so 0x80 is the first one out of range. The refused call leaves no
    // address set, which the write below relies on.
    EXPECT_EQ(io->setSlaveAddress(bus, I2C_SLAVE, 0x80), -1);
    EXPECT_EQ(errno, EINVAL);
    const uint8_t message[3] = {0x14, 0, 0};
    EXPECT_EQ(io->writeDevice(bus, message, 3), -1) << "no address set yet";
    EXPECT_EQ(errno, ENXIO);
    io->closeDevice(bus);
}

TEST_F(PanelSimulatorTest, AccessesAfterUnmapReachNothing)
{
    mapPIO();
    // Taken while the page is still mapped, because reg() computes from page.
    volatile uint32_t *per = reg(PER);
    ASSERT_EQ(io->unmapDevice(page, 4096), 0);
    // Keeps TearDown() from unmapping the page a second time.
    page = MAP_FAILED;
    uint64_t before = PanelSimulatorStrayAccessCount();

    io->writeRegister(per, kLine22);

    EXPECT_EQ(PanelSimulatorStrayAccessCount(), before + 1);
    EXPECT_EQ(PanelSimulatorBoard()->pio.psr, 0u);
    // Moves the fixture's starting count past the stray access made here on purpose.
    strayAccessesBefore = PanelSimulatorStrayAccessCount();
}

/* ---- MCP23017 ---- */

TEST_F(PanelSimulatorTest, ExpanderStartsWithEveryLineAnInput)
{
    openBus();

    busWrite({0x14, 0x00, 0x00});

    /* Latches are written but no line drives yet: the bar stays dark. */
    EXPECT_EQ(PanelSimulatorExpanderOutput(), 0xFFFF);
    EXPECT_EQ(PanelSimulatorLitSegments(), 0);
    busWrite({0x00, 0xF0, 0xFF});
    EXPECT_EQ(PanelSimulatorExpanderOutput(), 0xFFF0);
    EXPECT_EQ(PanelSimulatorLitSegments(), 0x00F);
}

TEST_F(PanelSimulatorTest, ExpanderAdvancesTheRegisterAfterEachByteAndWraps)
{
    openBus();

    /* From OLATB on: OLATB, then around to IODIRA and IODIRB. */
    busWrite({0x15, 0xFE, 0x00, 0x00});
    EXPECT_EQ(PanelSimulatorExpanderOutput(), 0xFE00);
    /* One long write from OLATA sets both latches. */
    busWrite({0x14, 0x0F});
    busWrite({0x14, 0x0F, 0xFC});
    EXPECT_EQ(PanelSimulatorExpanderOutput(), 0xFC0F);
    /* A write to a port goes to its latch. */
    busWrite({0x12, 0xAA, 0x55});
    EXPECT_EQ(PanelSimulatorExpanderOutput(), 0x55AA);
    // Low bits are lit: the lowest ten bits of 0x55AA are 0x1AA, and their inverse within 0x3FF is
    // 0x255.
    EXPECT_EQ(PanelSimulatorLitSegments(), 0x255);
}

TEST_F(PanelSimulatorTest, ASegmentShowsItsLatchOnlyWhileItsLineIsAnOutput)
{
    openBus();
    busWrite({0x00, 0x00, 0x00});
    busWrite({0x14, 0x00, 0x00});
    ASSERT_EQ(PanelSimulatorLitSegments(), 0x3FF);

    busWrite({0x01, 0xFF});

    EXPECT_EQ(PanelSimulatorLitSegments(), 0x0FF);
    EXPECT_TRUE(PanelSimulatorSegmentLit(7));
    EXPECT_FALSE(PanelSimulatorSegmentLit(8));
    EXPECT_FALSE(PanelSimulatorSegmentLit(10)) << "the bar has ten segments";
}

TEST_F(PanelSimulatorTest, ResetBringsEveryChipBackToPowerOn)
{
    led_bar_update(0);
    button_led_card_update(3);
    PanelSimulatorSetButtonPressed(true);
    PanelSimulatorSetFault(kPanelSimFaultOpenMem, ENOENT);

    PanelSimulatorReset();

    EXPECT_EQ(PanelSimulatorLitSegments(), 0);
    EXPECT_EQ(PanelSimulatorLineLevel(22), kPanelSimLevelNotDriven);
    // A 0 shows both that the button is released and that the fault on opening the memory device
    // is gone. It comes last because the update drives the lines again.
    EXPECT_EQ(button_led_card_update(0), 0);
}

/* ---- A board shared through a file ---- */

class PanelSimulatorFileTest : public PanelBoardTest {
protected:
    std::string path;

    void SetUp() override
    {
        PanelBoardTest::SetUp();
        // mkstemp() writes the chosen name into this array, so it cannot be a string literal. The
        // file starts out empty, and attaching has to accept that.
        char name[] = "/tmp/panel-board-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path = name;
    }

    void TearDown() override
    {
        PanelSimulatorDetachFile();
        unlink(path.c_str());
        PanelBoardTest::TearDown();
    }

    /* The board as a panel view in another process sees it. */
    static PanelSimBoard *mapView(const std::string &path)
    {
        int fd = open(path.c_str(), O_RDWR);
        // MAP_SHARED makes writes on either side visible to the other, and the mapping stays valid
        // after the descriptor is closed.
        void *view = mmap(NULL, sizeof(PanelSimBoard), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        return view == MAP_FAILED ? nullptr : static_cast<PanelSimBoard *>(view);
    }
};

TEST_F(PanelSimulatorFileTest, AnotherMappingSeesTheBoardAndCanPressTheButton)
{
    ASSERT_TRUE(PanelSimulatorAttachFile(path.c_str()));
    // Mapped only after attaching: the file is empty until then, and touching a page beyond its
    // end raises SIGBUS.
    PanelSimBoard *view = mapView(path);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->magic, kPanelSimBoardMagic);

    led_bar_update(0x3F0);
    button_led_card_update(2);
    EXPECT_EQ(view->expander.registers[kPanelExpanderOLATA], 0xF0);
    EXPECT_EQ(view->pio.odsr & (3u << 22), 2u << 22);

    view->buttonPressed = 1;
    EXPECT_EQ(button_led_card_update(2), 1);
    munmap(view, sizeof *view);
}

TEST_F(PanelSimulatorFileTest, ABoardInAFileOutlivesItsProcessAndTheLocalBoardStaysApart)
{
    ASSERT_TRUE(PanelSimulatorAttachFile(path.c_str()));
    // A 0 bit lights a segment, so 0 lights all ten, seen as 0x3FF once the file is attached
    // again.
    led_bar_update(0);
    PanelSimulatorDetachFile();
    EXPECT_EQ(PanelSimulatorLitSegments(), 0) << "the local board was not written";

    ASSERT_TRUE(PanelSimulatorAttachFile(path.c_str()));
    EXPECT_EQ(PanelSimulatorLitSegments(), 0x3FF);
}

TEST_F(PanelSimulatorFileTest, AFileHoldingSomethingElseIsRefused)
{
    int fd = open(path.c_str(), O_WRONLY);
    // Exactly as long as a board, so the refusal must come from the content and not from the size.
    std::string other(sizeof(PanelSimBoard), 'x');
    ASSERT_EQ(write(fd, other.data(), other.size()), static_cast<ssize_t>(other.size()));
    close(fd);

    errno = 0;
    EXPECT_FALSE(PanelSimulatorAttachFile(path.c_str()));
    EXPECT_EQ(errno, EPROTO);
    EXPECT_FALSE(PanelSimulatorAttachFile("/nonexistent-dir/board"));
    // errno needs no clearing here: what the refusal above left is EPROTO, which cannot pass for
    // ENOENT.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(PanelSimulatorBoard()->magic, kPanelSimBoardMagic) << "the local board is still in use";
}

} // namespace

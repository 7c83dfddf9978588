// SPDX-License-Identifier: MIT
/*
 * The panel's register page as the 32-bit device reaches it: the page lies
 * at 0xFFFFF000, above 2 GiB, so its offset must reach mmap unsigned and
 * 64 bits wide (never sign-extended from 32 bits); every register access
 * is one aligned 32-bit word inside the mapped page.
 */
#include "PanelIO.h"
#include "Tev2UI.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace {

constexpr uint64_t kPIOPage = 0xFFFFF000u;
constexpr size_t kPageSize = 4096;
// Lies inside the 0x600 to 0x700 range that the last test allows, and is a multiple of 4.
constexpr uintptr_t kPDSROffset = 0x63C;
constexpr uint32_t kButtonLine = 0x01000000u;

struct SeamRecord {
    std::vector<uint64_t> mapOffsets;
    std::vector<size_t> mapLengths;
    std::vector<uintptr_t> accessOffsets; /* from the start of the page */
};

SeamRecord gRecord;
// Page alignment makes an offset that is a multiple of 4 mean an address that is one too.
alignas(4096) uint8_t gPage[kPageSize];

uintptr_t OffsetInPage(volatile uint32_t *reg)
{
    return reinterpret_cast<uintptr_t>(reg) - reinterpret_cast<uintptr_t>(gPage);
}

int Open(const char *, int)
{
    return 1000;
}
// Returns the same buffer for each mapping, so offsets from separate updates share one base.
void *Map(int, size_t length, uint64_t offset)
{
    gRecord.mapOffsets.push_back(offset);
    gRecord.mapLengths.push_back(length);
    return gPage;
}
int Unmap(void *, size_t)
{
    return 0;
}
// The value is dropped, so gPage is never changed through here.
void Write(volatile uint32_t *reg, uint32_t)
{
    gRecord.accessOffsets.push_back(OffsetInPage(reg));
}
uint32_t Read(volatile uint32_t *reg)
{
    gRecord.accessOffsets.push_back(OffsetInPage(reg));
    // Only this register reads as non-zero, with the button line's bit set.
    return OffsetInPage(reg) == kPDSROffset ? kButtonLine : 0;
}
int SetSlave(int, unsigned long, unsigned long)
{
    return 0;
}
ssize_t WriteBus(int, const void *, size_t count)
{
    return ssize_t(count);
}
int Close(int)
{
    return 0;
}

const PanelIO kRecordingIO = {Open, Map, Unmap, Write, Read, SetSlave, WriteBus, Close};

class PanelSeam : public ::testing::Test {
protected:
    void SetUp() override
    {
        gRecord = SeamRecord();
        PanelIOSet(&kRecordingIO);
    }
    void TearDown() override { PanelIOSet(nullptr); }
};

TEST(FileOffsets, OffTIs64Bits)
{
    EXPECT_EQ(sizeof(off_t), 8u);
    // 0xFFFFF000 is 4294963200; in a signed 32-bit type it would become -4096 and fail here.
    EXPECT_GT(off_t(kPIOPage), off_t(0));
}

TEST_F(PanelSeam, ThePageOffsetReachesMmapAs0xFFFFF000Unsigned)
{
    for (uint32_t status = 0; status < 4; status++)
        button_led_card_update(status);
    // One mapping per update is expected; the assertion also keeps the indexing below in bounds.
    ASSERT_EQ(gRecord.mapOffsets.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        // A sign-extended offset would show up as 0xFFFFFFFFFFFFF000.
        EXPECT_EQ(gRecord.mapOffsets[i], uint64_t(0xFFFFF000u)) << std::hex << gRecord.mapOffsets[i];
        EXPECT_EQ(gRecord.mapLengths[i], kPageSize);
    }
}

TEST_F(PanelSeam, EveryRegisterAccessIsAnAlignedWordOfTheControllersBlock)
{
    button_led_card_update(3);
    // Without any recorded access the loop would pass having checked nothing.
    ASSERT_FALSE(gRecord.accessOffsets.empty());
    for (uintptr_t offset : gRecord.accessOffsets) {
        EXPECT_EQ(offset % 4, 0u) << std::hex << offset;
        EXPECT_GE(offset, 0x600u) << std::hex << offset;
        // The last word allowed starts at 0x6FC, as 0x6FC + 4 is 0x700.
        EXPECT_LE(offset + 4, 0x700u) << std::hex << offset;
    }
}

} // namespace

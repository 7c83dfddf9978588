// SPDX-License-Identifier: MIT
/*
 * The device executable's panel back end, alone in this program (nothing
 * here reaches /dev/mem): its mapping takes a 64-bit file offset.  A sparse
 * file stands in for physical memory, with marks in the page at 0xFFFFF000
 * where the PIO controller's registers lie; on a 32-bit system an offset
 * squeezed into a 32-bit off_t turns negative and maps nothing.
 */
#include "PanelIO.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr uint64_t kPIOPage = 0xFFFFF000u;
constexpr size_t kPageSize = 4096;
constexpr uint64_t kPDSR = 0x63C; /* pin data status, in the page */
constexpr uint64_t kSODR = 0x630; /* set output data */

class PanelDeviceMapping : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *base = std::getenv("TMPDIR");
        path_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tev-physmem-XXXXXX";
        fd_ = mkstemp(path_.data());
        ASSERT_GE(fd_, 0);
        /* Up to the end of the 4 GiB space, holes but for what is written. */
        ASSERT_EQ(ftruncate(fd_, off_t(kPIOPage + kPageSize)), 0);
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            close(fd_);
        unlink(path_.c_str());
    }

    void put(uint64_t at, uint32_t value) { ASSERT_EQ(pwrite(fd_, &value, 4, off_t(at)), 4); }
    uint32_t get(uint64_t at)
    {
        uint32_t value = 0;
        EXPECT_EQ(pread(fd_, &value, 4, off_t(at)), 4);
        return value;
    }

    std::string path_;
    int fd_ = -1;
};

TEST_F(PanelDeviceMapping, MapsThePageAt0xFFFFF000AndReachesItsRegisters)
{
    put(kPIOPage + kPDSR, 0x01C00000u);

    const PanelIO *io = PanelIOGetDefault();
    void *page = io->mapDevice(fd_, kPageSize, kPIOPage);
    ASSERT_NE(page, MAP_FAILED) << "mmap at 0xFFFFF000: " << strerror(errno);
    auto *bytes = static_cast<uint8_t *>(page);
    EXPECT_EQ(io->readRegister(reinterpret_cast<volatile uint32_t *>(bytes + kPDSR)), 0x01C00000u);
    io->writeRegister(reinterpret_cast<volatile uint32_t *>(bytes + kSODR), 0x00400000u);
    EXPECT_EQ(io->unmapDevice(page, kPageSize), 0);

    EXPECT_EQ(get(kPIOPage + kSODR), 0x00400000u);
}

} // namespace

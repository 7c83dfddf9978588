// SPDX-License-Identifier: MIT
/*
 * PanelDevice.cpp - the real devices behind the panel code: plain system
 * calls and volatile register accesses.  Linked only into the device
 * executable.
 */
#include "PanelIO.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

// Passes each panel operation straight to one system call or register access, leaving errno for
// the caller to log. The page address 0xFFFFF000 exceeds 0x7FFFFFFF, the largest signed 32-bit
// offset, so a narrower off_t could not hold it.
static_assert(sizeof(off_t) == 8, "the panel page lies above 2 GiB: build with 64-bit file offsets");

namespace {

int __PanelDeviceOpen(const char *path, int flags)
{
    return open(path, flags);
}

void *__PanelDeviceMap(int fd, size_t length, uint64_t offset)
{
    // Shared, because stores to a private mapping would change a copy and not the registers.
    return mmap(NULL, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
}

int __PanelDeviceUnmap(void *address, size_t length)
{
    return munmap(address, length);
}

// Volatile keeps every store and their order; driveOutput relies on the level being set before the
// output is enabled.
void __PanelDeviceWriteRegister(volatile uint32_t *reg, uint32_t value)
{
    *reg = value;
}

uint32_t __PanelDeviceReadRegister(volatile uint32_t *reg)
{
    return *reg;
}

int __PanelDeviceSetSlaveAddress(int fd, unsigned long request, unsigned long address)
{
    return ioctl(fd, request, address);
}

ssize_t __PanelDeviceWrite(int fd, const void *bytes, size_t count)
{
    // One call is one I2C message, so the register address and its data must go together.
    return write(fd, bytes, count);
}

int __PanelDeviceClose(int fd)
{
    return close(fd);
}

// clang-format off
const PanelIO __kPanelDeviceIO = {
    __PanelDeviceOpen,
    __PanelDeviceMap,
    __PanelDeviceUnmap,
    __PanelDeviceWriteRegister,
    __PanelDeviceReadRegister,
    __PanelDeviceSetSlaveAddress,
    __PanelDeviceWrite,
    __PanelDeviceClose,
};

} // namespace
// clang-format on

const PanelIO *PanelIOGetDefault(void)
{
    return &__kPanelDeviceIO;
}

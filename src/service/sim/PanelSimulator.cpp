// SPDX-License-Identifier: MIT
/*
 * PanelSimulator.cpp - the simulated front panel behind PanelIO.
 *
 * Two device files exist: "/dev/mem", of which only the page holding the
 * PIO controller can be mapped, and "/dev/i2c-0", a bus with the LED-bar
 * expander on it.  Register stores and bus messages are interpreted as the
 * chips would: the board record holds chip state, not a log of calls.
 *
 * Open files and mappings belong to this process and are kept here, apart
 * from the board, which may be shared with other processes.
 */
#include "PanelSimulator.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

/* ---- The board ---- */

namespace {

PanelSimBoard __panelSimLocalBoard;
PanelSimBoard *__panelSimBoard = &__panelSimLocalBoard;
PanelSimBoard *__panelSimFileBoard = NULL;

void __PanelSimPowerUp(PanelSimBoard *board)
{
    memset(board, 0, sizeof *board);
    board->magic = kPanelSimBoardMagic;
    board->version = kPanelSimBoardVersion;
    board->size = sizeof *board;
    /* MCP23017 power-on: every port line an input. */
    board->expander.registers[kPanelExpanderIODIRA] = 0xFF;
    board->expander.registers[kPanelExpanderIODIRB] = 0xFF;
    board->expanderAddress = kPanelExpanderAddress;
}

} // namespace

PanelSimBoard *PanelSimulatorBoard(void)
{
    if (__panelSimBoard->magic == 0)
        __PanelSimPowerUp(__panelSimBoard);
    return __panelSimBoard;
}

void PanelSimulatorReset(void)
{
    __PanelSimPowerUp(__panelSimBoard);
}

namespace {

bool __PanelSimBoardIsCompatible(const PanelSimBoard *board)
{
    return board->magic == 0 || (board->magic == kPanelSimBoardMagic && board->version == kPanelSimBoardVersion &&
                                 board->size == sizeof *board);
}

} // namespace

bool PanelSimulatorAttachFile(const char *path)
{
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    struct stat info;
    bool sized = fstat(fd, &info) == 0 && (info.st_size >= static_cast<off_t>(sizeof(PanelSimBoard)) ||
                                           ftruncate(fd, sizeof(PanelSimBoard)) == 0);
    void *mapped = sized ? mmap(NULL, sizeof(PanelSimBoard), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    int error = errno;
    close(fd);
    if (mapped == MAP_FAILED) {
        errno = error;
        return false;
    }
    PanelSimBoard *board = static_cast<PanelSimBoard *>(mapped);
    if (!__PanelSimBoardIsCompatible(board)) {
        munmap(mapped, sizeof(PanelSimBoard));
        errno = EPROTO;
        return false;
    }
    PanelSimulatorDetachFile();
    __panelSimFileBoard = board;
    __panelSimBoard = board;
    PanelSimulatorBoard();
    return true;
}

void PanelSimulatorDetachFile(void)
{
    if (__panelSimFileBoard)
        munmap(__panelSimFileBoard, sizeof(PanelSimBoard));
    __panelSimFileBoard = NULL;
    __panelSimBoard = &__panelSimLocalBoard;
}

/* ---- PIO controller ---- */

namespace {

/* Lines that the board pulls up outside the chip: the button. */
const uint32_t kPanelSimExternalPullUps = 1u << kPanelLineButton;

uint32_t __PanelSimDrivenLines(const PanelSimPIO &pio)
{
    return pio.psr & pio.osr;
}

/* The level on every line as the pins see it. */
uint32_t __PanelSimPinLevels(const PanelSimBoard *board)
{
    const PanelSimPIO &pio = board->pio;
    uint32_t pulledUp = ~pio.pusr | kPanelSimExternalPullUps;
    /* The button may be pressed from another process sharing the board. */
    if (__atomic_load_n(&board->buttonPressed, __ATOMIC_RELAXED))
        pulledUp &= ~(1u << kPanelLineButton);
    uint32_t driven = __PanelSimDrivenLines(pio);
    return (pio.odsr & driven) | (pulledUp & ~driven);
}

void __PanelSimPIOWrite(PanelSimBoard *board, size_t offset, uint32_t mask)
{
    PanelSimPIO &pio = board->pio;
    switch (offset) {
    case kPanelPIOPER: pio.psr |= mask; break;
    case kPanelPIOPDR: pio.psr &= ~mask; break;
    case kPanelPIOOER: pio.osr |= mask; break;
    case kPanelPIOODR: pio.osr &= ~mask; break;
    case kPanelPIOSODR: pio.odsr |= mask; break;
    case kPanelPIOCODR: pio.odsr &= ~mask; break;
    case kPanelPIOIER: pio.imr |= mask; break;
    case kPanelPIOIDR: pio.imr &= ~mask; break;
    case kPanelPIOPUDR: pio.pusr |= mask; break;
    case kPanelPIOPUER: pio.pusr &= ~mask; break;
    default: break; /* status registers and the rest ignore writes */
    }
}

uint32_t __PanelSimPIORead(const PanelSimBoard *board, size_t offset)
{
    const PanelSimPIO &pio = board->pio;
    switch (offset) {
    case kPanelPIOPSR: return pio.psr;
    case kPanelPIOOSR: return pio.osr;
    case kPanelPIOODSR: return pio.odsr;
    case kPanelPIOPDSR: return __PanelSimPinLevels(board);
    case kPanelPIOIMR: return pio.imr;
    case kPanelPIOPUSR: return pio.pusr;
    default: return 0;
    }
}

} // namespace

int PanelSimulatorLineLevel(unsigned line)
{
    const PanelSimPIO &pio = PanelSimulatorBoard()->pio;
    uint32_t bit = 1u << line;
    if (line >= 32 || !(__PanelSimDrivenLines(pio) & bit))
        return kPanelSimLevelNotDriven;
    return (pio.odsr & bit) ? 1 : 0;
}

int PanelSimulatorPinLevel(unsigned line)
{
    return line < 32 && (__PanelSimPinLevels(PanelSimulatorBoard()) & (1u << line)) ? 1 : 0;
}

void PanelSimulatorSetButtonPressed(bool pressed)
{
    __atomic_store_n(&PanelSimulatorBoard()->buttonPressed, pressed ? 1u : 0u, __ATOMIC_RELAXED);
}

/* ---- MCP23017 port expander ---- */

namespace {

bool __PanelSimExpanderRegisterIsReadOnly(uint8_t reg)
{
    return reg >= kPanelExpanderINTFA && reg <= kPanelExpanderINTCAPB;
}

/* One write message: the first byte sets the register pointer, each data
 * byte goes to the register it points at, and the pointer moves on after
 * each byte, wrapping around the register map. */
void __PanelSimExpanderReceive(PanelSimExpander *expander, const uint8_t *bytes, size_t count)
{
    if (count == 0)
        return;
    expander->pointer = bytes[0] % kPanelExpanderRegisterCount;
    for (size_t i = 1; i < count; i++) {
        uint8_t reg = expander->pointer;
        /* Writing the port writes its output latch. */
        if (reg == kPanelExpanderGPIOA || reg == kPanelExpanderGPIOB)
            reg += kPanelExpanderOLATA - kPanelExpanderGPIOA;
        if (!__PanelSimExpanderRegisterIsReadOnly(reg))
            expander->registers[reg] = bytes[i];
        /* Both IOCON addresses name the one register. */
        if (reg == kPanelExpanderIOCON || reg == kPanelExpanderIOCON2)
            expander->registers[kPanelExpanderIOCON] = expander->registers[kPanelExpanderIOCON2] = bytes[i];
        expander->pointer = (expander->pointer + 1) % kPanelExpanderRegisterCount;
    }
}

} // namespace

uint16_t PanelSimulatorExpanderOutput(void)
{
    const uint8_t *r = PanelSimulatorBoard()->expander.registers;
    uint16_t inputs = static_cast<uint16_t>(r[kPanelExpanderIODIRA] | r[kPanelExpanderIODIRB] << 8);
    uint16_t latches = static_cast<uint16_t>(r[kPanelExpanderOLATA] | r[kPanelExpanderOLATB] << 8);
    return static_cast<uint16_t>((latches & ~inputs) | inputs);
}

bool PanelSimulatorSegmentLit(unsigned segment)
{
    return segment < kPanelSegmentCount && !(PanelSimulatorExpanderOutput() & (1u << segment));
}

uint16_t PanelSimulatorLitSegments(void)
{
    return static_cast<uint16_t>(~PanelSimulatorExpanderOutput() & ((1u << kPanelSegmentCount) - 1));
}

void PanelSimulatorSetExpanderAddress(unsigned address)
{
    PanelSimulatorBoard()->expanderAddress = address;
}

/* ---- Faults ---- */

void PanelSimulatorSetFault(PanelSimFault fault, int error)
{
    PanelSimFaults &faults = PanelSimulatorBoard()->faults;
    switch (fault) {
    case kPanelSimFaultOpenMem: faults.openMem = error; break;
    case kPanelSimFaultOpenI2C: faults.openI2C = error; break;
    case kPanelSimFaultMapMem: faults.mapMem = error; break;
    case kPanelSimFaultSetAddress: faults.setAddress = error; break;
    case kPanelSimFaultWriteI2C: faults.writeI2C = error; break;
    }
}

namespace {

/* Fails the current call with `error` when it is set. */
bool __PanelSimFail(int32_t error)
{
    if (error == 0)
        return false;
    errno = error;
    return true;
}

} // namespace

/* ---- Open files and mappings of this process ---- */

enum PanelSimDevice { kPanelSimDeviceNone, kPanelSimDeviceMem, kPanelSimDeviceI2C };

struct PanelSimFile {
    PanelSimDevice device;
    int flags;
    unsigned long address; /* I2C slave address, 0 until set */
};

/* A few slots: the panel code never holds more than one file and one
 * mapping, so running out shows a leak quickly. */
enum { kPanelSimFileCount = 4, kPanelSimMappingCount = 2 };
namespace {

const int kPanelSimFirstDescriptor = 0x5000;

PanelSimFile __panelSimFiles[kPanelSimFileCount];
/* What the panel code gets as a mapping: address space of its own, so that
 * its pointer arithmetic is real; the contents are never used. */
alignas(kPanelPIOPageSize) uint32_t __panelSimWindows[kPanelSimMappingCount][kPanelPIOPageSize / 4];
bool __panelSimWindowMapped[kPanelSimMappingCount];
uint64_t __panelSimStrayAccesses;

PanelSimFile *__PanelSimFileForDescriptor(int fd)
{
    int slot = fd - kPanelSimFirstDescriptor;
    if (slot < 0 || slot >= kPanelSimFileCount || __panelSimFiles[slot].device == kPanelSimDeviceNone)
        return NULL;
    return &__panelSimFiles[slot];
}

bool __PanelSimCanWrite(int flags)
{
    return (flags & O_ACCMODE) == O_RDWR || (flags & O_ACCMODE) == O_WRONLY;
}

} // namespace

int PanelSimulatorOpenDeviceCount(void)
{
    int count = 0;
    for (const PanelSimFile &file : __panelSimFiles)
        count += file.device != kPanelSimDeviceNone;
    return count;
}

int PanelSimulatorMappingCount(void)
{
    int count = 0;
    for (bool mapped : __panelSimWindowMapped)
        count += mapped;
    return count;
}

uint64_t PanelSimulatorStrayAccessCount(void)
{
    return __panelSimStrayAccesses;
}

/* ---- The simulated system calls ---- */

namespace {

int __PanelSimOpen(const char *path, int flags)
{
    PanelSimBoard *board = PanelSimulatorBoard();
    PanelSimDevice device = kPanelSimDeviceNone;
    if (strcmp(path, "/dev/mem") == 0) {
        if (__PanelSimFail(board->faults.openMem))
            return -1;
        device = kPanelSimDeviceMem;
    } else if (strcmp(path, "/dev/i2c-0") == 0) {
        if (__PanelSimFail(board->faults.openI2C))
            return -1;
        device = kPanelSimDeviceI2C;
    } else {
        errno = ENOENT;
        return -1;
    }
    for (int slot = 0; slot < kPanelSimFileCount; slot++) {
        if (__panelSimFiles[slot].device == kPanelSimDeviceNone) {
            __panelSimFiles[slot] = PanelSimFile{device, flags, 0};
            return kPanelSimFirstDescriptor + slot;
        }
    }
    errno = EMFILE;
    return -1;
}

void *__PanelSimMap(int fd, size_t length, uint64_t offset)
{
    const PanelSimFile *file = __PanelSimFileForDescriptor(fd);
    if (!file) {
        errno = EBADF;
        return MAP_FAILED;
    }
    if (file->device != kPanelSimDeviceMem) {
        errno = ENODEV;
        return MAP_FAILED;
    }
    if ((file->flags & O_ACCMODE) != O_RDWR) {
        errno = EACCES; /* a writable shared mapping needs a read-write file */
        return MAP_FAILED;
    }
    /* Only the page of the PIO controller is there. */
    if (offset != kPanelPIOPageAddress || length == 0 || length > kPanelPIOPageSize) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    if (__PanelSimFail(PanelSimulatorBoard()->faults.mapMem))
        return MAP_FAILED;
    for (int slot = 0; slot < kPanelSimMappingCount; slot++) {
        if (!__panelSimWindowMapped[slot]) {
            __panelSimWindowMapped[slot] = true;
            return __panelSimWindows[slot];
        }
    }
    errno = ENOMEM;
    return MAP_FAILED;
}

int __PanelSimUnmap(void *address, size_t length)
{
    for (int slot = 0; slot < kPanelSimMappingCount; slot++) {
        if (__panelSimWindowMapped[slot] && address == __panelSimWindows[slot] && length > 0 &&
            length <= kPanelPIOPageSize) {
            __panelSimWindowMapped[slot] = false;
            return 0;
        }
    }
    errno = EINVAL;
    return -1;
}

/* The offset of a register in the PIO block, or false when the address
 * lies in no mapping or outside the block. */
bool __PanelSimPIOOffset(volatile uint32_t *reg, size_t *offset)
{
    uintptr_t address = reinterpret_cast<uintptr_t>(reg);
    for (int slot = 0; slot < kPanelSimMappingCount; slot++) {
        uintptr_t base = reinterpret_cast<uintptr_t>(__panelSimWindows[slot]);
        if (!__panelSimWindowMapped[slot] || address < base + kPanelPIOBlockOffset ||
            address >= base + kPanelPIOPageSize || address % 4 != 0)
            continue;
        *offset = address - base - kPanelPIOBlockOffset;
        return true;
    }
    __panelSimStrayAccesses++;
    return false;
}

void __PanelSimWriteRegister(volatile uint32_t *reg, uint32_t value)
{
    size_t offset;
    if (!__PanelSimPIOOffset(reg, &offset))
        return;
    PanelSimBoard *board = PanelSimulatorBoard();
    __PanelSimPIOWrite(board, offset, value);
    board->pioAccesses++;
}

uint32_t __PanelSimReadRegister(volatile uint32_t *reg)
{
    size_t offset;
    if (!__PanelSimPIOOffset(reg, &offset))
        return 0;
    PanelSimBoard *board = PanelSimulatorBoard();
    board->pioAccesses++;
    return __PanelSimPIORead(board, offset);
}

int __PanelSimSetSlaveAddress(int fd, unsigned long request, unsigned long address)
{
    PanelSimFile *file = __PanelSimFileForDescriptor(fd);
    if (!file) {
        errno = EBADF;
        return -1;
    }
    if (file->device != kPanelSimDeviceI2C || request != I2C_SLAVE) {
        errno = ENOTTY;
        return -1;
    }
    if (address > 0x7F) {
        errno = EINVAL;
        return -1;
    }
    if (__PanelSimFail(PanelSimulatorBoard()->faults.setAddress))
        return -1;
    file->address = address;
    return 0;
}

ssize_t __PanelSimWrite(int fd, const void *bytes, size_t count)
{
    const PanelSimFile *file = __PanelSimFileForDescriptor(fd);
    if (!file || !__PanelSimCanWrite(file->flags)) {
        errno = EBADF;
        return -1;
    }
    if (file->device != kPanelSimDeviceI2C) {
        errno = EINVAL;
        return -1;
    }
    PanelSimBoard *board = PanelSimulatorBoard();
    if (__PanelSimFail(board->faults.writeI2C))
        return -1;
    /* No device acknowledges the address. */
    if (file->address == 0 || file->address != board->expanderAddress) {
        errno = ENXIO;
        return -1;
    }
    __PanelSimExpanderReceive(&board->expander, static_cast<const uint8_t *>(bytes), count);
    board->i2cMessages++;
    return static_cast<ssize_t>(count);
}

int __PanelSimClose(int fd)
{
    PanelSimFile *file = __PanelSimFileForDescriptor(fd);
    if (!file) {
        errno = EBADF;
        return -1;
    }
    *file = PanelSimFile{};
    return 0;
}

// clang-format off
const PanelIO __kPanelSimIO = {
    __PanelSimOpen,
    __PanelSimMap,
    __PanelSimUnmap,
    __PanelSimWriteRegister,
    __PanelSimReadRegister,
    __PanelSimSetSlaveAddress,
    __PanelSimWrite,
    __PanelSimClose,
};

} // namespace
// clang-format on

const PanelIO *PanelSimulatorGetIO(void)
{
    return &__kPanelSimIO;
}

const PanelIO *PanelIOGetDefault(void)
{
    return &__kPanelSimIO;
}

// SPDX-License-Identifier: MIT
/*
 * Panel.cpp - the service's only access to the front-panel hardware: the
 * two indicator lines and the button on the PIO controller (through
 * /dev/mem), and the ten-segment LED bar on an MCP23017 port expander
 * (through /dev/i2c-0).
 *
 * Neither function keeps anything open between calls: each opens its
 * device, does its work and closes it again, so a device that comes and
 * goes is simply tried again at the next call.  A device that keeps
 * failing is said once per run of failures (Journal.h), not at every
 * tick: the count costs nothing the failing access does not already.
 */
#include "PanelPrivate.h"

#include "Configuration.h"
#include "PanelIO.h"
#include "PanelRegisters.h"

#include <ObelCoreFoundation/ObelCoreFoundation.h>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/mman.h>

/* ---- The seam ---- */

namespace {

const PanelIO *__panelIO = NULL;

} // namespace

const PanelIO *PanelIOGet(void)
{
    return __panelIO ? __panelIO : PanelIOGetDefault();
}

void PanelIOSet(const PanelIO *io)
{
    __panelIO = io;
}

/* ---- State ---- */

PanelState __panel;

void _PanelResetState(void)
{
    __panel = PanelState{};
}

void PanelReportRepeatedFailures(void)
{
    /* Tested here, so that a panel that works costs no call. */
    if (__panel.pioFailure.unsaid > 0)
        JournalSummarizeRepeated(&__panel.pioFailure);
    if (__panel.ledBarFailure.unsaid > 0)
        JournalSummarizeRepeated(&__panel.ledBarFailure);
}

/* ---- PIO controller ---- */

namespace {

const uint32_t kPanelLineIndicator0Mask = 1u << kPanelLineIndicator0;
const uint32_t kPanelLineIndicator1Mask = 1u << kPanelLineIndicator1;
const uint32_t kPanelLineButtonMask = 1u << kPanelLineButton;

/* The mapped register page and the seam that reaches it. */
struct PIOPage {
    const PanelIO *io;
    void *page;

    volatile uint32_t *reg(size_t offset) const
    {
        return reinterpret_cast<volatile uint32_t *>(static_cast<char *>(page) + kPanelPIOBlockOffset + offset);
    }
    void write(size_t offset, uint32_t mask) const { io->writeRegister(reg(offset), mask); }
    uint32_t read(size_t offset) const { return io->readRegister(reg(offset)); }

    /* The level is set before the line becomes an output and is handed to
     * the PIO, so the line never shows a stale level. */
    void driveOutput(uint32_t line, bool high) const
    {
        write(kPanelPIOIDR, line);
        write(kPanelPIOPUDR, line);
        write(high ? kPanelPIOSODR : kPanelPIOCODR, line);
        write(kPanelPIOOER, line);
        write(kPanelPIOPER, line);
    }

    void makeInput(uint32_t line) const
    {
        write(kPanelPIOIDR, line);
        write(kPanelPIOPUDR, line);
        write(kPanelPIOODR, line);
        write(kPanelPIOPER, line);
    }
};

} // namespace

int32_t button_led_card_update(uint32_t status)
{
    const PanelIO *io = PanelIOGet();

    int fd = io->openDevice("/dev/mem", O_RDWR | O_SYNC);
    if (fd < 0) {
        JournalPerrorRepeated(&__panel.pioFailure, "Unable to open /dev/mem");
        return -1;
    }
    void *page = io->mapDevice(fd, kPanelPIOPageSize, kPanelPIOPageAddress);
    if (page == MAP_FAILED) {
        JournalPerrorRepeated(&__panel.pioFailure, "Unable to map /dev/mem");
        io->closeDevice(fd);
        return -1;
    }

    const PIOPage pio = {io, page};
    pio.driveOutput(kPanelLineIndicator0Mask, (status & 1u) != 0);
    pio.driveOutput(kPanelLineIndicator1Mask, (status & 2u) != 0);
    pio.makeInput(kPanelLineButtonMask);
    int32_t pressed = (pio.read(kPanelPIOPDSR) & kPanelLineButtonMask) == 0 ? 1 : 0;

    io->unmapDevice(page, kPanelPIOPageSize);
    io->closeDevice(fd);
    /* Tested here, so that an access that works costs no call. */
    if (RepeatedFailureIsFailing(&__panel.pioFailure))
        JournalEndRepeated(&__panel.pioFailure, ConfigurationGetWarningLevel(), "/dev/mem");
    return pressed;
}

/* ---- LED bar ---- */

bool PanelGetLEDBarAnswered(void)
{
    return __panel.ledBarAnswered;
}

namespace {

/* Writes one message (a register address and the bytes for that register
 * and the next); reports a failure and returns the negative result. */
ssize_t __LEDBarWriteMessage(const PanelIO *io, int fd, uint8_t reg, uint8_t portA, uint8_t portB)
{
    const uint8_t message[3] = {reg, portA, portB};
    ssize_t written = io->writeDevice(fd, message, sizeof message);
    if (written < 0)
        JournalPerrorRepeated(&__panel.ledBarFailure, "Unable to write to I2C device");
    return written;
}

} // namespace

int32_t led_bar_update(int32_t pattern)
{
    const PanelIO *io = PanelIOGet();

    __panel.ledBarAnswered = false;
    int fd = io->openDevice("/dev/i2c-0", O_RDWR);
    if (fd < 0) {
        JournalPerrorRepeated(&__panel.ledBarFailure, "Unable to open I2C device");
        return 0;
    }
    int addressed = io->setSlaveAddress(fd, I2C_SLAVE, kPanelExpanderAddress);
    if (addressed < 0) {
        JournalPerrorRepeated(&__panel.ledBarFailure, "Unable to set I2C slave address");
        io->closeDevice(fd);
        return addressed;
    }

    /* Directions first, on every call: an expander that was reset since
     * the last call has all its lines as inputs again. */
    ssize_t written = __LEDBarWriteMessage(io, fd, kPanelExpanderIODIRA, 0x00, 0x00);
    if (written >= 0) {
        const uint32_t bits = static_cast<uint32_t>(pattern);
        written = __LEDBarWriteMessage(io, fd, kPanelExpanderOLATA, bits & 0xFFu, (bits >> 8) & 0xFFu);
    }
    io->closeDevice(fd);
    __panel.ledBarAnswered = written >= 0;
    if (__panel.ledBarAnswered && RepeatedFailureIsFailing(&__panel.ledBarFailure))
        JournalEndRepeated(&__panel.ledBarFailure, ConfigurationGetWarningLevel(), "/dev/i2c-0");
    return static_cast<int32_t>(written);
}

/* SPDX-License-Identifier: MIT */
/*
 * PanelIO.h - the calls through which the panel code reaches its devices.
 *
 * button_led_card_update and led_bar_update reach /dev/mem and /dev/i2c-0
 * only through this record.  The device executable links the real system
 * calls (PanelDevice.cpp); the simulator executable and the tests link a
 * simulated board (PanelSimulator.cpp).  Each defines PanelIOGetDefault.
 */
#ifndef PANEL_IO_H
#define PANEL_IO_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct PanelIO {
    /* open(2): a file descriptor, or -1 with errno set. */
    int (*openDevice)(const char *path, int flags);
    /* mmap(2) of `length` bytes at the 64-bit file offset, readable,
     * writable and shared: the address, or MAP_FAILED with errno set. */
    void *(*mapDevice)(int fd, size_t length, uint64_t offset);
    /* munmap(2). */
    int (*unmapDevice)(void *address, size_t length);
    /* One 32-bit store to / load from a mapped register. */
    void (*writeRegister)(volatile uint32_t *reg, uint32_t value);
    uint32_t (*readRegister)(volatile uint32_t *reg);
    /* ioctl(fd, request, address) for the i2c-dev I2C_SLAVE request. */
    int (*setSlaveAddress)(int fd, unsigned long request, unsigned long address);
    /* write(2). */
    ssize_t (*writeDevice)(int fd, const void *bytes, size_t count);
    /* close(2). */
    int (*closeDevice)(int fd);
};

/* The record in use: the one set with PanelIOSet, else the default. */
const PanelIO *PanelIOGet(void);
/* Replaces the record in use (tests); NULL restores the default.  The
 * record is not copied and must outlive its use. */
void PanelIOSet(const PanelIO *io);
/* The executable's own record, defined by the panel back end it links. */
const PanelIO *PanelIOGetDefault(void);

#endif

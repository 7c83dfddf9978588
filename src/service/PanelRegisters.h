/* SPDX-License-Identifier: MIT */
/*
 * PanelRegisters.h - the front panel's register map, written once for the
 * panel code and for the simulated board.
 *
 * Indicator lines and button: the PIO controller of an AT91SAM9-family
 * system-on-chip, reached by mapping the page of physical memory that
 * holds its register block.  LED bar: an MCP23017 16-bit port expander on
 * /dev/i2c-0, in its power-on register layout (IOCON.BANK = 0, the
 * register address advancing after each data byte).
 */
#ifndef TEV2UI_PANEL_REGISTERS_H
#define TEV2UI_PANEL_REGISTERS_H

#include <cstddef>
#include <cstdint>

/* The page mapped from /dev/mem; the register block starts at 0xFFFFF600,
 * offset 0x600 of the page. */
constexpr uint64_t kPanelPIOPageAddress = 0xFFFFF000u;
constexpr size_t kPanelPIOPageSize = 4096;
constexpr size_t kPanelPIOBlockOffset = 0x600;

/* Offsets of the 32-bit registers in the block.  A write acts on the lines
 * whose bits are set in the written mask; bit n is line n. */
enum : size_t {
    kPanelPIOPER = 0x00,  /* PIO enable: the PIO controls the line */
    kPanelPIOPDR = 0x04,  /* PIO disable: a peripheral does */
    kPanelPIOPSR = 0x08,  /* PIO status */
    kPanelPIOOER = 0x10,  /* output enable */
    kPanelPIOODR = 0x14,  /* output disable: the line is an input */
    kPanelPIOOSR = 0x18,  /* output status */
    kPanelPIOSODR = 0x30, /* set output data: high */
    kPanelPIOCODR = 0x34, /* clear output data: low */
    kPanelPIOODSR = 0x38, /* output data status */
    kPanelPIOPDSR = 0x3C, /* pin data status: the level of every line */
    kPanelPIOIER = 0x40,  /* interrupt enable */
    kPanelPIOIDR = 0x44,  /* interrupt disable */
    kPanelPIOIMR = 0x48,  /* interrupt mask */
    kPanelPIOPUDR = 0x60, /* pull-up disable */
    kPanelPIOPUER = 0x64, /* pull-up enable */
    kPanelPIOPUSR = 0x68, /* pull-up status */
};

/* The panel's PIO lines. */
enum : unsigned {
    kPanelLineIndicator0 = 22, /* output: high when bit 0 of the status is set */
    kPanelLineIndicator1 = 23, /* output: high when bit 1 of the status is set */
    kPanelLineButton = 24,     /* input: low while the button is pressed */
};

/* The 7-bit I2C address of the LED bar's expander. */
constexpr unsigned kPanelExpanderAddress = 0x20;

/* Expander registers; a 0 bit in IODIRA/IODIRB makes that port line an
 * output, OLATA/OLATB hold the levels of the output lines. */
enum : uint8_t {
    kPanelExpanderIODIRA = 0x00,
    kPanelExpanderIODIRB = 0x01,
    kPanelExpanderIOCON = 0x0A,
    kPanelExpanderIOCON2 = 0x0B, /* the same register at its second address */
    kPanelExpanderINTFA = 0x0E,  /* INTFA to INTCAPB are read-only */
    kPanelExpanderINTCAPB = 0x11,
    kPanelExpanderGPIOA = 0x12,
    kPanelExpanderGPIOB = 0x13,
    kPanelExpanderOLATA = 0x14,
    kPanelExpanderOLATB = 0x15,
    kPanelExpanderRegisterCount = 0x16,
};

/* Segments of the LED bar: port lines 0 to 9, a segment lit while its
 * line drives low. */
enum { kPanelSegmentCount = 10 };

#endif

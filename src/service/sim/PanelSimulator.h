/* SPDX-License-Identifier: MIT */
/*
 * PanelSimulator.h - a simulated front panel for running the service away
 * from the device: the PIO controller of the system-on-chip (indicator
 * lines 22 and 23, button line 24) and the MCP23017 port expander of the
 * LED bar at I2C address 0x20 on /dev/i2c-0.
 *
 * The simulation interprets what the panel code writes through PanelIO
 * the way the chips would, and keeps the resulting board state in one
 * plain record without pointers, so that the record can live in a shared
 * file that a panel view in another process maps.
 *
 * Everything here is meant for one thread; a second process sharing the
 * board may read it and press the button at any time.
 */
#ifndef PANEL_SIMULATOR_H
#define PANEL_SIMULATOR_H

#include "PanelIO.h"
#include "PanelRegisters.h"

#include <cstdint>
#include <type_traits>

/* PIO controller registers that hold state; bit n is line n. */
struct PanelSimPIO {
    uint32_t psr;  /* 1: the PIO controls the line (else a peripheral does) */
    uint32_t osr;  /* 1: the line is an output */
    uint32_t odsr; /* output data: the level an output line drives */
    uint32_t imr;  /* 1: the line's interrupt is enabled */
    uint32_t pusr; /* 1: the line's internal pull-up is disabled */
};

struct PanelSimExpander {
    uint8_t registers[kPanelExpanderRegisterCount];
    uint8_t pointer; /* the register the next data byte goes to */
    uint8_t unused;
};

/* Errors the simulated devices report instead of working (an errno value;
 * 0 means the operation works). */
struct PanelSimFaults {
    int32_t openMem;    /* open("/dev/mem") */
    int32_t openI2C;    /* open("/dev/i2c-0") */
    int32_t mapMem;     /* mmap of /dev/mem */
    int32_t setAddress; /* ioctl I2C_SLAVE */
    int32_t writeI2C;   /* write to /dev/i2c-0 */
};

enum : uint32_t {
    kPanelSimBoardMagic = 0x54455650u, /* "TEVP" */
    kPanelSimBoardVersion = 1,
};

struct PanelSimBoard {
    uint32_t magic; /* 0 until the board is powered up */
    uint32_t version;
    uint32_t size;
    PanelSimPIO pio;
    uint32_t buttonPressed; /* 1 while the front-panel button is held */
    PanelSimExpander expander;
    uint32_t expanderAddress; /* 7-bit; 0 means nothing on the bus answers */
    PanelSimFaults faults;
    uint64_t pioAccesses; /* register writes and reads so far */
    uint64_t i2cMessages; /* writes the expander acknowledged */
};

static_assert(std::is_standard_layout_v<PanelSimBoard> && std::is_trivially_copyable_v<PanelSimBoard>,
              "the board is shared with other processes as plain bytes");

/* What PanelSimulatorLineLevel returns for a line that drives nothing. */
enum { kPanelSimLevelNotDriven = -1 };

/* The simulated devices behind PanelIO (also PanelIOGetDefault of every
 * executable that links the simulator). */
const PanelIO *PanelSimulatorGetIO(void);

/* The board in use: by default one in this process's static storage. */
PanelSimBoard *PanelSimulatorBoard(void);
/* Puts the board into a shared mapping of the file at `path`, created and
 * sized as needed, so that other processes can watch and operate it.  An
 * empty file is a board just powered up; a file holding some other
 * record is refused.  Returns false, with errno set, when the file cannot
 * be used; the board in use then stays as it was. */
bool PanelSimulatorAttachFile(const char *path);
/* Goes back to the in-process board (left as it was last). */
void PanelSimulatorDetachFile(void);
/* Power-cycles the board in use: every chip back to its reset state, the
 * button released, the expander at 0x20, no faults. */
void PanelSimulatorReset(void);

/* The level a PIO line drives (0 or 1), or kPanelSimLevelNotDriven when
 * it is not a PIO-controlled output. */
int PanelSimulatorLineLevel(unsigned line);
/* The level the PIO controller sees on a line (what PDSR shows). */
int PanelSimulatorPinLevel(unsigned line);
void PanelSimulatorSetButtonPressed(bool pressed);

/* The expander's sixteen port lines: the latch of every output line,
 * 1 for every line that is an input (an undriven segment stays dark). */
uint16_t PanelSimulatorExpanderOutput(void);
/* A segment (0 to 9) is lit while its port line is an output driving low. */
bool PanelSimulatorSegmentLit(unsigned segment);
/* Bit n set when segment n is lit. */
uint16_t PanelSimulatorLitSegments(void);

/* Makes an operation fail with `error` (0 to let it work again). */
enum PanelSimFault {
    kPanelSimFaultOpenMem,
    kPanelSimFaultOpenI2C,
    kPanelSimFaultMapMem,
    kPanelSimFaultSetAddress,
    kPanelSimFaultWriteI2C,
};
void PanelSimulatorSetFault(PanelSimFault fault, int error);
/* The 7-bit address the expander answers at; 0 takes it off the bus. */
void PanelSimulatorSetExpanderAddress(unsigned address);

/* Files and mappings of the simulated devices that are still open in this
 * process, and register accesses that missed every open mapping. */
int PanelSimulatorOpenDeviceCount(void);
int PanelSimulatorMappingCount(void);
uint64_t PanelSimulatorStrayAccessCount(void);

#endif

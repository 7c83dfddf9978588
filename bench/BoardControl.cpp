// SPDX-License-Identifier: MIT
/*
 * BoardControl.cpp - operates the simulated panel board that Tev2UI-sim
 * keeps in a file (TEV2UI_PANEL_BOARD), for the scripted runs of
 * scripts/memcheck.sh and scripts/soak.sh:
 *
 *   panel_board_control <board-file> press | release
 *   panel_board_control <board-file> fault open-mem|map-mem|open-i2c|set-address|write-i2c <errno>
 *   panel_board_control <board-file> show      (indicator lines, lit segments, accesses)
 */
#include "PanelSimulator.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Carries out one command on a board file and exits: attach the file, change or print the
// simulated board through the PanelSimulator calls, detach. The exit status tells a script what
// happened: 0 for done, 1 when the file cannot be attached, 2 for a usage error, an unknown
// command or an unknown device.
int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <board-file> press|release|show|fault <device> <errno>\n", argv[0]);
        return 2;
    }
    if (!PanelSimulatorAttachFile(argv[1])) {
        std::perror(argv[1]);
        return 1;
    }
    const char *command = argv[2];
    if (std::strcmp(command, "press") == 0 || std::strcmp(command, "release") == 0) {
        // Only "press" and "release" get this far, so the first letter is enough to tell them
        // apart.
        PanelSimulatorSetButtonPressed(command[0] == 'p');
    } else if (std::strcmp(command, "show") == 0) {
        // The segments are padded to three hex digits, so a value of 5 prints as 0x005 and the
        // line keeps its shape for scripts.
        std::printf("lines %d %d segments 0x%03x accesses %llu messages %llu\n",
                    PanelSimulatorLineLevel(kPanelLineIndicator0), PanelSimulatorLineLevel(kPanelLineIndicator1),
                    unsigned(PanelSimulatorLitSegments()),
                    static_cast<unsigned long long>(PanelSimulatorBoard()->pioAccesses),
                    static_cast<unsigned long long>(PanelSimulatorBoard()->i2cMessages));
    } else if (std::strcmp(command, "fault") == 0 && argc == 5) {
        // Maps the device words of the command line to the simulator's faults; a new fault needs a
        // row here to be reachable by name.
        static const struct {
            const char *name;
            PanelSimFault fault;
        } kFaults[] = {{"open-mem", kPanelSimFaultOpenMem},
                       {"map-mem", kPanelSimFaultMapMem},
                       {"open-i2c", kPanelSimFaultOpenI2C},
                       {"set-address", kPanelSimFaultSetAddress},
                       {"write-i2c", kPanelSimFaultWriteI2C}};
        // Stays false when no row matches, which separates a mistyped device from a fault that was
        // set.
        bool known = false;
        for (const auto &entry : kFaults)
            if (std::strcmp(argv[3], entry.name) == 0) {
                PanelSimulatorSetFault(entry.fault, std::atoi(argv[4]));
                known = true;
            }
        if (!known) {
            std::fprintf(stderr, "%s: unknown device %s\n", argv[0], argv[3]);
            return 2;
        }
    } else {
        std::fprintf(stderr, "%s: unknown command %s\n", argv[0], command);
        return 2;
    }
    PanelSimulatorDetachFile();
    return 0;
}

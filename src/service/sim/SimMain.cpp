// SPDX-License-Identifier: MIT
/*
 * SimMain.cpp - main of Tev2UI-sim, the service on the simulated board.
 *
 * It installs the simulator's clock when the environment asks for it
 * (SimulatorClock.h).  With TEV2UI_PANEL_BOARD naming a file, the board
 * lives in that file instead of in this process, so that a panel view in
 * another process can watch the lamps and the LED bar and press the
 * button.  The device
 * executable has no such switch: it only ever drives the real panel.
 */
#include "Frame.h"
#include "PanelSimulator.h"
#include "SimulatorClock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char *const kPanelBoardVariable = "TEV2UI_PANEL_BOARD";

} // namespace

int main(int argc, char **argv)
{
    SimulatorClockInstallFromEnvironment();
    const char *boardPath = std::getenv(kPanelBoardVariable);
    if (boardPath != nullptr && boardPath[0] != '\0' && !PanelSimulatorAttachFile(boardPath)) {
        std::fprintf(stderr, "Tev2UI-sim: cannot keep the panel board in %s (%s=%s): %s\n", boardPath,
                     kPanelBoardVariable, boardPath, std::strerror(errno));
        return 1;
    }
    return Tev2UIMain(argc, argv);
}

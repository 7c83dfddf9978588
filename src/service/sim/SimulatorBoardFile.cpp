/*
 * SimulatorBoardFile.cpp - of the simulator executable only (Tev2UI-sim):
 * with TEV2UI_PANEL_BOARD=<path> the simulated board lives in that file,
 * so another process (a panel view, a test) can watch the lines and the
 * LED bar, press the button and make the devices fail while the service
 * runs.  Read once, before main.
 */
#include "PanelSimulator.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool AttachFromEnvironment()
{
    const char *path = std::getenv("TEV2UI_PANEL_BOARD");
    if (path == nullptr || *path == '\0')
        return false;
    if (PanelSimulatorAttachFile(path))
        return true;
    std::fprintf(stderr, "Tev2UI-sim: cannot use %s as the panel board: %s\n", path, std::strerror(errno));
    return false;
}

const bool gBoardFileAttached = AttachFromEnvironment();

}  // namespace

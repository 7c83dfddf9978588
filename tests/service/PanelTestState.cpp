/*
 * PanelTestState.cpp - stand-ins for the frame's definitions of the state
 * that the panel code reads and writes, and for its wall clock, so the
 * panel tests link before the frame does.  Remove once Frame.cpp defines
 * them.
 */
#include "Tev2UI.h"

#include <cmath>

SdCardTransferPhase __sdCardTransferPhase = kSdCardTransferPhaseUnknown;
int32_t __network_Reachability = 0;
bool __isPlixNetEnabled = false;
bool __isConnected = false;
int32_t out_status = 1;
int32_t in_status = 0;

int64_t UIWallClockSeconds(void)
{
    return static_cast<int64_t>(std::floor(OBAbsoluteTimeGetCurrent() + kOBAbsoluteTimeIntervalSince1970));
}

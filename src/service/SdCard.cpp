/*
 * SdCard.cpp - the SD-card transfer phase machine.
 */
#include "Tev2UI.h"

OBErrorRef SDCardInitialize(void)
{
    __sdCardTransferPhase = kSdCardTransferPhaseUnknown;
    return nullptr;
}

void SDCardFinalize(void) {}

void SdCard_Handling(void) {}

/* SPDX-License-Identifier: MIT */
/*
 * SdCardPrivate.h - the transfer phase, the running tool and the slot: the
 * module's own state, one object, for the tests that set or check it
 * directly.  Other modules read what they need through SdCard.h.
 */
#ifndef TEV2UI_SD_CARD_PRIVATE_H
#define TEV2UI_SD_CARD_PRIVATE_H

#include "SdCard.h"

struct SdCardState {
    SdCardTransferPhase __sdCardTransferPhase = kSdCardTransferPhaseUnknown;
    int32_t __sdCardTransferPid = 0; /* the running tool, 0 for none */
    bool __sdCardPresent = false;    /* the slot as the previous poll saw it */
};

extern SdCardState __sdCard;

#endif

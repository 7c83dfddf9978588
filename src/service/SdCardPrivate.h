/* SPDX-License-Identifier: MIT */
/*
 * SdCardPrivate.h - the transfer phase, the running tool and the slot: the
 * module's own state, for the tests that set or check it directly.  Other
 * modules read what they need through SdCard.h.
 */
#ifndef TEV2UI_SD_CARD_PRIVATE_H
#define TEV2UI_SD_CARD_PRIVATE_H

#include "SdCard.h"

extern SdCardTransferPhase __sdCardTransferPhase;
extern int32_t __sdCardTransferPid; /* the running tool, 0 for none */
extern bool __sdCardPresent;        /* the slot as the previous poll saw it */

#endif

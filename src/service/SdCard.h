/* SPDX-License-Identifier: MIT */
/*
 * SdCard.h - the SD-card transfer: the phase machine polled every 2 s,
 * and the start of the transfer tool TevTransfer for a card inserted
 * while the service runs.
 */
#ifndef TEV2UI_SD_CARD_H
#define TEV2UI_SD_CARD_H

#include <ObelCoreFoundation/ObelCoreFoundation.h>

#include <cstdint>

typedef int32_t SdCardTransferPhase;
enum {
    kSdCardTransferPhaseUnknown = 0,
    kSdCardTransferPhaseIdle = 1,
    kSdCardTransferPhaseStarting = 2,
    kSdCardTransferPhaseRunning = 3,
    kSdCardTransferPhaseSucceeded = 4,
    kSdCardTransferPhaseFailed = 5,
    kSdCardTransferPhaseWaiting = 6
};

typedef int32_t SdCardTransferOperation;
enum {
    kSdCardTransferOperationQuery = 1,
    kSdCardTransferOperationBackupData = 2,
    kSdCardTransferOperationBackupDataAndUpdateFirmware = 3,
    kSdCardTransferOperationUpdateFirmware = 4,
    kSdCardTransferOperationFormat = 5
};

/* The phase becomes Unknown (a card in the slot now was there before the
 * service), and the transfer tool's end is followed from here on.
 * Always NULL. */
OBErrorRef SDCardInitialize(void);
/* The poll: reads the slot and moves the phase one step. */
void SdCard_Handling(void);
/* From the Waiting phase only: starts the tool for the operation. */
void __SdCard_StartTevTransfer(SdCardTransferOperation operation);

/* The phase the last poll or the tool's end left. */
SdCardTransferPhase SdCardGetTransferPhase(void);

void _SdCardResetState(void);

#endif

// SPDX-License-Identifier: MIT
/*
 * SdCard.cpp - the SD-card transfer phase machine.
 *
 * Another program of the device keeps "sdCard.state" up to date; every 2 s
 * the poll reads it and, for a card inserted while the service runs,
 * starts TevTransfer once.  The SIGCHLD handler records how the tool
 * ended; the poll then waits for the card to be taken out before it
 * serves the next one.  A card that is in the slot at start-up is left
 * alone until it has been taken out once.
 */
#include "SdCardPrivate.h"

#include "Configuration.h"
#include "Events.h"
#include "HelperCommand.h"
#include "Signals.h"

#include <csignal>

SdCardState __sdCard;

void _SdCardResetState(void)
{
    __sdCard = SdCardState{};
}

SdCardTransferPhase SdCardGetTransferPhase(void)
{
    return __sdCard.__sdCardTransferPhase;
}

namespace {

/* The tool has been reaped: how it ended is the phase the next poll acts on. */
void __SdCardTransferEnded(const SignalsChildRecord *, int status)
{
    __sdCard.__sdCardTransferPhase = status == 0 ? kSdCardTransferPhaseSucceeded : kSdCardTransferPhaseFailed;
    EventsTransferEnded(status);
    __sdCard.__sdCardTransferPid = 0;
}

SignalsChildRecord __sdCardTransferChild = {&__sdCard.__sdCardTransferPid, __SdCardTransferEnded, nullptr};

} // namespace

OBErrorRef SDCardInitialize(void)
{
    __sdCard.__sdCardTransferPhase = kSdCardTransferPhaseUnknown;
    SignalsAddChildRecord(&__sdCardTransferChild);
    return nullptr;
}

/* ---- The poll ---- */

namespace {

struct SdCardSlot {
    bool present;
    bool writable;
    bool wasPresent; /* as seen by the previous poll */
};

void LogUnhandledPhase(SdCardTransferPhase phase)
{
    OBLog(ConfigurationGetLogLevel(), "unhandled transfer phase %d", phase);
}

/* Takes the card in hand: nothing more is done for it until it is out. */
void StartTransferFor(const SdCardSlot &slot)
{
    __sdCard.__sdCardTransferPhase = kSdCardTransferPhaseWaiting;
    __SdCard_StartTevTransfer(slot.writable ? kSdCardTransferOperationBackupDataAndUpdateFirmware
                                            : kSdCardTransferOperationQuery);
}

void HandleUnknown(const SdCardSlot &slot)
{
    if (slot.present) {
        OBLog(ConfigurationGetLogLevel(), "sdCard still inserted since startup");
        return;
    }
    OBLog(ConfigurationGetLogLevel(), "phase unknown");
    __sdCard.__sdCardTransferPhase = kSdCardTransferPhaseIdle;
}

void HandleIdle(const SdCardSlot &slot)
{
    if (slot.present)
        StartTransferFor(slot);
    else
        OBLog(ConfigurationGetLogLevel(), "(waiting for sd-card)");
}

void HandleStarting(const SdCardSlot &slot)
{
    if (slot.present && !slot.writable)
        OBLog(ConfigurationGetLogLevel(), "unhandled transfer phase kSdCardTransferPhaseStarting");
    else
        LogUnhandledPhase(kSdCardTransferPhaseStarting);
}

void HandleRunning(const SdCardSlot &slot)
{
    if (!slot.present) {
        /* The card is gone: ask the tool to stop, and again at every poll
         * until it has been reaped.  kill() with 0 or a negative id would
         * reach a whole process group, so only a real process id is used. */
        if (__sdCard.__sdCardTransferPid > 0)
            kill(__sdCard.__sdCardTransferPid, SIGTERM);
        else
            __sdCard.__sdCardTransferPhase = kSdCardTransferPhaseIdle;
    } else if (slot.writable) {
        OBLog(ConfigurationGetLogLevel(), "still transferring ...");
    } else {
        OBLog(ConfigurationGetLogLevel(), "unhandled transfer phase kSdCardTransferPhaseRunning");
    }
}

void HandleSucceeded(const SdCardSlot &slot)
{
    __sdCard.__sdCardTransferPhase = slot.present ? kSdCardTransferPhaseWaiting : kSdCardTransferPhaseIdle;
}

void HandleFailed(const SdCardSlot &slot)
{
    if (!slot.present) {
        if (slot.wasPresent)
            OBLog(ConfigurationGetLogLevel(), "(writing failed because of ejecting)");
        __sdCard.__sdCardTransferPhase = kSdCardTransferPhaseIdle;
    } else if (slot.writable) {
        OBLog(ConfigurationGetLogLevel(), "writing data failed");
    } else {
        OBLog(ConfigurationGetLogLevel(), "unhandled transfer phase kSdCardTransferPhaseFailed");
    }
}

void HandleWaiting(const SdCardSlot &slot)
{
    if (!slot.present)
        __sdCard.__sdCardTransferPhase = kSdCardTransferPhaseIdle;
    else if (slot.writable)
        OBLog(ConfigurationGetLogLevel(), "(waiting for sd-card to be ejected)");
    else
        OBLog(ConfigurationGetLogLevel(), "unhandled transfer phase kSdCardTransferPhaseWaiting");
}

/* False when the server gave no reply: the slot is unknown then, and
 * the previous poll's view of it stays. */
bool ReadSlot(SdCardSlot *slot)
{
    bool present = false;
    bool writable = false;
    DatabaseRef database = ConfigurationGetDatabase();
    if (!DatabaseReadBooleanValue(database, OBSTR("sdCard.state"), OBSTR("sdCardPresent"), &present) ||
        !DatabaseReadBooleanValue(database, OBSTR("sdCard.state"), OBSTR("sdCardWritable"), &writable))
        return false;
    slot->present = present;
    slot->writable = writable;
    slot->wasPresent = __sdCard.__sdCardPresent;
    __sdCard.__sdCardPresent = present;
    return true;
}

} // namespace

void SdCard_Handling(void)
{
    SdCardSlot slot;
    if (!ReadSlot(&slot)) {
        /* A database that gives no reply (busy with a save, restarting)
         * says nothing about the card: a transfer goes on, a card served
         * stays served, and the next poll looks again. */
        OBLog(ConfigurationGetLogLevel(), "sdCard state could not be read (phase=%d)", __sdCard.__sdCardTransferPhase);
        return;
    }
    if (slot.present)
        OBLog(ConfigurationGetLogLevel(), slot.writable ? "SD-Card writable (phase=%d)" : "SD-Card readonly (phase=%d)",
              __sdCard.__sdCardTransferPhase);

    switch (__sdCard.__sdCardTransferPhase) {
    case kSdCardTransferPhaseUnknown: HandleUnknown(slot); break;
    case kSdCardTransferPhaseIdle: HandleIdle(slot); break;
    case kSdCardTransferPhaseStarting: HandleStarting(slot); break;
    case kSdCardTransferPhaseRunning: HandleRunning(slot); break;
    case kSdCardTransferPhaseSucceeded: HandleSucceeded(slot); break;
    case kSdCardTransferPhaseFailed: HandleFailed(slot); break;
    case kSdCardTransferPhaseWaiting: HandleWaiting(slot); break;
    default: break;
    }
}

/* ---- Starting the tool ---- */

namespace {

/* The tool's command line: argv[0] is the command's own text, then the
 * options of the operation (none for an unknown one). */
struct TransferArguments {
    const char *argv[4];
};

TransferArguments ArgumentsForOperation(const HelperCommand &command, SdCardTransferOperation operation)
{
    const char *tool = command.text;
    switch (operation) {
    case kSdCardTransferOperationQuery: return {{tool, "--query", nullptr}};
    case kSdCardTransferOperationBackupData: return {{tool, "--backup-data", nullptr}};
    case kSdCardTransferOperationBackupDataAndUpdateFirmware:
        return {{tool, "--backup-data", "--update-firmware", nullptr}};
    case kSdCardTransferOperationUpdateFirmware: return {{tool, "--update-firmware", nullptr}};
    case kSdCardTransferOperationFormat: return {{tool, "--format", nullptr}};
    default: return {{tool, nullptr}};
    }
}

} // namespace

void __SdCard_StartTevTransfer(SdCardTransferOperation operation)
{
    if (__sdCard.__sdCardTransferPhase != kSdCardTransferPhaseWaiting)
        return;
    /* A command that cannot be run fails the transfer, as a failed fork
     * does: nothing more is tried for this card. */
    HelperCommand command;
    if (!HelperCommandRead(&command, OBSTR("transferCommand"), OBSTR("TevTransfer"))) {
        __sdCard.__sdCardTransferPhase = kSdCardTransferPhaseFailed;
        return;
    }
    const TransferArguments arguments = ArgumentsForOperation(command, operation);

    /* SIGCHLD is blocked here, so the handler cannot look for the child
     * before its process id has been stored. */
    __sdCard.__sdCardTransferPhase = kSdCardTransferPhaseStarting;
    pid_t pid = HelperCommandStart(&command, arguments.argv);
    if (pid < 0) {
        __sdCard.__sdCardTransferPhase = kSdCardTransferPhaseFailed;
        return;
    }
    __sdCard.__sdCardTransferPid = pid;
    __sdCard.__sdCardTransferPhase = kSdCardTransferPhaseRunning;
    EventsTransferStarted();
}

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
#include "Tev2UI.h"

#include <ObelCoreFoundation/OBHolder.hpp>
#include <TevLibrary/TevLibrary.h>

#include <csignal>
#include <unistd.h>

OBErrorRef SDCardInitialize(void)
{
    __sdCardTransferPhase = kSdCardTransferPhaseUnknown;
    return nullptr;
}

void SDCardFinalize(void) {}

/* ---- The poll ---- */

namespace {

struct SdCardSlot {
    bool present;
    bool writable;
    bool wasPresent; /* as seen by the previous poll */
};

void LogUnhandledPhase(SdCardTransferPhase phase)
{
    OBLog(__configurationLogLevel, "unhandled transfer phase %d", phase);
}

/* Takes the card in hand: nothing more is done for it until it is out. */
void StartTransferFor(const SdCardSlot &slot)
{
    __sdCardTransferPhase = kSdCardTransferPhaseWaiting;
    __SdCard_StartTevTransfer(slot.writable ? kSdCardTransferOperationBackupDataAndUpdateFirmware
                                            : kSdCardTransferOperationQuery);
}

void HandleUnknown(const SdCardSlot &slot)
{
    if (slot.present) {
        OBLog(__configurationLogLevel, "sdCard still inserted since startup");
        return;
    }
    OBLog(__configurationLogLevel, "phase unknown");
    __sdCardTransferPhase = kSdCardTransferPhaseIdle;
}

void HandleIdle(const SdCardSlot &slot)
{
    if (slot.present)
        StartTransferFor(slot);
    else
        OBLog(__configurationLogLevel, "(waiting for sd-card)");
}

void HandleStarting(const SdCardSlot &slot)
{
    if (slot.present && !slot.writable)
        OBLog(__configurationLogLevel, "unhandled transfer phase kSdCardTransferPhaseStarting");
    else
        LogUnhandledPhase(kSdCardTransferPhaseStarting);
}

void HandleRunning(const SdCardSlot &slot)
{
    if (!slot.present) {
        /* The card is gone: ask the tool to stop, and again at every poll
         * until it has been reaped.  kill() with 0 or a negative id would
         * reach a whole process group, so only a real process id is used. */
        if (__sdCardTransferPid > 0)
            kill(__sdCardTransferPid, SIGTERM);
        else
            __sdCardTransferPhase = kSdCardTransferPhaseIdle;
    } else if (slot.writable) {
        OBLog(__configurationLogLevel, "still transferring ...");
    } else {
        OBLog(__configurationLogLevel, "unhandled transfer phase kSdCardTransferPhaseRunning");
    }
}

void HandleSucceeded(const SdCardSlot &slot)
{
    __sdCardTransferPhase = slot.present ? kSdCardTransferPhaseWaiting : kSdCardTransferPhaseIdle;
}

void HandleFailed(const SdCardSlot &slot)
{
    if (!slot.present) {
        if (slot.wasPresent)
            OBLog(__configurationLogLevel, "(writing failed because of ejecting)");
        __sdCardTransferPhase = kSdCardTransferPhaseIdle;
    } else if (slot.writable) {
        OBLog(__configurationLogLevel, "writing data failed");
    } else {
        OBLog(__configurationLogLevel, "unhandled transfer phase kSdCardTransferPhaseFailed");
    }
}

void HandleWaiting(const SdCardSlot &slot)
{
    if (!slot.present)
        __sdCardTransferPhase = kSdCardTransferPhaseIdle;
    else if (slot.writable)
        OBLog(__configurationLogLevel, "(waiting for sd-card to be ejected)");
    else
        OBLog(__configurationLogLevel, "unhandled transfer phase kSdCardTransferPhaseWaiting");
}

/* False when the server gave no reply: the slot is unknown then, and
 * the previous poll's view of it stays. */
bool ReadSlot(SdCardSlot *slot)
{
    bool present = false;
    bool writable = false;
    if (!ConfigurationReadBooleanValue(OBSTR("sdCard.state"), OBSTR("sdCardPresent"), &present) ||
        !ConfigurationReadBooleanValue(OBSTR("sdCard.state"), OBSTR("sdCardWritable"), &writable))
        return false;
    slot->present = present;
    slot->writable = writable;
    slot->wasPresent = __sdCardPresent;
    __sdCardPresent = present;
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
        OBLog(__configurationLogLevel, "sdCard state could not be read (phase=%d)", __sdCardTransferPhase);
        return;
    }
    if (slot.present)
        OBLog(__configurationLogLevel, slot.writable ? "SD-Card writable (phase=%d)" : "SD-Card readonly (phase=%d)",
              __sdCardTransferPhase);

    switch (__sdCardTransferPhase) {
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

/* The options that follow argv[0]; unused entries are NULL. */
struct TransferOptions {
    const char *first;
    const char *second;
};

TransferOptions OptionsForOperation(SdCardTransferOperation operation)
{
    switch (operation) {
    case kSdCardTransferOperationQuery: return {"--query", nullptr};
    case kSdCardTransferOperationBackupData: return {"--backup-data", nullptr};
    case kSdCardTransferOperationBackupDataAndUpdateFirmware: return {"--backup-data", "--update-firmware"};
    case kSdCardTransferOperationUpdateFirmware: return {"--update-firmware", nullptr};
    case kSdCardTransferOperationFormat: return {"--format", nullptr};
    default: return {nullptr, nullptr};
    }
}

/* The tool's path and its argv[0], both the configured command's text.
 * False when the command cannot be used as a path: rather than run a
 * truncated or empty name, the transfer then counts as failed. */
bool CopyTransferCommand(char (&path)[1024])
{
    OBHolder<OBStringRef> command(DatabaseCopyStringValue(ConfigurationGetDatabase(), OBSTR("device.environment"),
                                                          OBSTR("transferCommand")));
    OBStringRef used = command ? command.get() : OBSTR("TevTransfer");
    bool usable = OBStringGetFileSystemRepresentation(used, path, sizeof path) && path[0] != '\0';
    if (!usable)
        OBLog(__configurationLogLevel, "unusable transfer command %@", used);
    return usable;
}

[[noreturn]] void ExecTransferTool(const char *path, const TransferOptions &options)
{
    TevResetSignalsForExec();
    /* argv[0] is the command's own text, which is what the path holds. */
    execlp(path, path, options.first, options.second, (char *)nullptr);
    _exit(127);
}

} // namespace

void __SdCard_StartTevTransfer(SdCardTransferOperation operation)
{
    if (__sdCardTransferPhase != kSdCardTransferPhaseWaiting)
        return;
    char path[1024];
    if (!CopyTransferCommand(path)) {
        __sdCardTransferPhase = kSdCardTransferPhaseFailed;
        return;
    }
    const TransferOptions options = OptionsForOperation(operation);

    /* SIGCHLD is blocked here, so the handler cannot look for the child
     * before its process id has been stored. */
    __sdCardTransferPhase = kSdCardTransferPhaseStarting;
    pid_t pid = fork();
    if (pid == 0)
        ExecTransferTool(path, options);
    if (pid < 0) {
        __sdCardTransferPhase = kSdCardTransferPhaseFailed;
        return;
    }
    __sdCardTransferPid = pid;
    __sdCardTransferPhase = kSdCardTransferPhaseRunning;
}

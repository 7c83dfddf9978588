/*
 * Tev2UI.h - the service's shared state and the entry points of its
 * subsystems.
 *
 * Everything here runs on the main thread's run loop; the signal handlers
 * run only inside the signals timer's callback, so nothing is locked.
 */
#ifndef TEV2UI_H
#define TEV2UI_H

#include <Common/Database.h>
#include <ObelCoreFoundation/ObelCoreFoundation.h>

#include <csignal>
#include <cstdint>

/* ---- Frame: start-up, command line, run loop ---- */

int Tev2UIMain(int argc, char **argv);

OBErrorRef ConfigurationInitialize(int argc, char **argv);
DatabaseRef ConfigurationGetDatabase(void);
void ConfigurationFinalize(void);
OBErrorRef UIProcess(void);
void __UIAtExitCallBack(void);
int32_t fdprintf(int fd, const char *format, ...) OB_FORMAT(2, 3);

/* Reads through the service's database object that tell a missing value
 * from no reply at all: each returns false when the server gave no reply
 * (stalled, busy saving, restarting), and then leaves its out-parameter
 * alone.  A missing value is a reply: false, or NULL text.  The value is
 * read as DatabaseGetBooleanValue and DatabaseCopyStringValue read it. */
bool ConfigurationReadBooleanValue(OBStringRef key, OBStringRef subKey, bool *outValue);
bool ConfigurationCopyStringValue(OBStringRef key, OBStringRef subKey, OBStringRef *outText);

extern DatabaseRef __configurationDatabase;
extern int32_t __configurationLogLevel;
extern bool __dryrun;

/* ---- Signals and child processes ---- */

OBErrorRef SignalsInitialize(void);
void SignalsFinalize(void);
void __SignalsTimerCallBack(OBRunLoopTimerRef timer, void *context);
void __SignalsHandlerHUP(int signal);
void __SignalsHandlerCHLD(int signal);
void __SignalsHandlerTERM(int signal);

extern sigset_t __signalsSet;
extern OBRunLoopTimerRef __signalsTimer;

/* ---- Front panel ---- */

int32_t button_led_card_update(uint32_t status);
int32_t led_bar_update(int32_t pattern);

void __UITimerCallBack(OBRunLoopTimerRef timer, void *context);
void __UITimer1sCallBack(OBRunLoopTimerRef timer, void *context);
void handle_button_down(void);
/* In the child: replaces the process with the helper command (its text,
 * read by the service before the fork) given the option; returns only when
 * exec fails, with its result. */
int execute_sudo_command(const char *command, const char *option);
int32_t calc_usage_and_update_led_bar(int32_t flag);

/* The indicator status for the given state (bit 0: line 0, bit 1:
 * line 1); blinking lines are high in even seconds. */
int32_t UIComputeStatus(int32_t phase, int32_t reachability, bool plixNetEnabled, bool vpnConnected,
                        int64_t seconds);

extern int32_t out_status;
extern int32_t in_status;
extern int32_t logger_button_timer;

/* ---- SD card transfer ---- */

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

OBErrorRef SDCardInitialize(void);
void SDCardFinalize(void);
void SdCard_Handling(void);
void __SdCard_StartTevTransfer(SdCardTransferOperation operation);

extern SdCardTransferPhase __sdCardTransferPhase;
extern int32_t __sdCardTransferPid;
extern bool __sdCardPresent;

/* ---- Network supervision ---- */

enum {
    kNetworkReachabilityNone = 0,
    kNetworkReachabilityLocal = 1,
    kNetworkReachabilityHome = 2,
    kNetworkReachabilityGlobal = 3
};

typedef struct {
    int32_t hasLastInterval;
    int64_t lastInterval;
} RecoverIntervalState;

OBErrorRef RecoverInitialize(void);
void RecoverFinalize(void);
void handle_recover_processes(void);
void get_network_state_from_database(void);
bool __ProcessInterval(RecoverIntervalState *state, double time, double interval, uint32_t maxDelay);
void __PerformUpdateNetwork(void);
void __PerformRecoverIP(void);
void __PerformRecoverPlixNet(void);

void __UITimer2sCallBack(OBRunLoopTimerRef timer, void *info);

extern int32_t __UpdateNetworkPid;
extern int32_t __RecoverIpPid;
extern int32_t __RecoverPlixNetPid;
extern int32_t __RecoverIpTries;
extern int32_t __network_Reachability;
extern bool __isPlixNetEnabled;
extern bool __isIpRecoveryEnabled;
extern double __recoverIpInterval;
extern double __delayFactorBySerial;
extern RecoverIntervalState __recoverIpUpdateState;
extern RecoverIntervalState __recoverIpState;
extern RecoverIntervalState __recoverVpnState;
extern bool __isConnected;
extern int32_t counter;

/* The wall clock in whole seconds since the Unix epoch, read through the
 * object library's (replaceable) clock; on the device this is time(). */
int64_t UIWallClockSeconds(void);

#endif

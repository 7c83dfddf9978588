/* SPDX-License-Identifier: MIT */
/*
 * Recover.h - network recovery: the network state read every second, and
 * the helper TevSudo started on schedules shifted per device to update
 * the network, recover the IP connection or recover the VPN.
 */
#ifndef TEV2UI_RECOVER_H
#define TEV2UI_RECOVER_H

#include <ObelCoreFoundation/ObelCoreFoundation.h>

#include <cstdint>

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

/* Reads the settings (writing the missing ones), the delay factor from
 * the serial number, and follows the helpers' ends from here on.
 * Always NULL. */
OBErrorRef RecoverInitialize(void);
/* The database connection has just been made: reads what the start-up
 * could not read without a server (the settings, writing the missing
 * ones back, and the delay factor), as RecoverInitialize does. */
void RecoverDatabaseConnected(void);
/* The once-a-second supervision step. */
void handle_recover_processes(void);
/* Refreshes __isIpRecoveryEnabled, __network_Reachability and
 * __isPlixNetEnabled (RecoverPrivate.h) from the database. */
void get_network_state_from_database(void);
/* True when the check of `state` fires at `time` (seconds, absolute);
 * the state records the interval number. */
bool __ProcessInterval(RecoverIntervalState *state, double time, double interval, uint32_t maxDelay);
/* Starts the helper of that TevSudo option ("--update-network",
 * "--recover-ip", "--recover-vpn") now, as its check would; any other
 * option starts nothing. */
void __RecoverStartHelper(const char *option);

/* The reachability level the last read of the network state found. */
int32_t RecoverGetNetworkReachability(void);
/* "vpn.config"/"enabled" as the last read of the network state found it. */
bool RecoverIsPlixNetEnabled(void);

void _RecoverResetState(void);

#endif

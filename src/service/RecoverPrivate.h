/* SPDX-License-Identifier: MIT */
/*
 * RecoverPrivate.h - the helpers' records, the network state and the
 * schedules: the module's own state, one object, for the tests and tools
 * that set it directly.  The other modules read what they need through
 * Recover.h.
 */
#ifndef TEV2UI_RECOVER_PRIVATE_H
#define TEV2UI_RECOVER_PRIVATE_H

#include "Recover.h"

struct RecoverState {
    int32_t __UpdateNetworkPid = 0; /* the last helper of each kind, */
    int32_t __RecoverIpPid = 0;     /* 0 once it has been reaped */
    int32_t __RecoverPlixNetPid = 0;
    int32_t __RecoverIpTries = 0; /* "--recover-ip" starts since the last success */
    int32_t __network_Reachability = kNetworkReachabilityNone;
    bool __isPlixNetEnabled = false;
    bool __isIpRecoveryEnabled = true;
    double __recoverIpInterval = 0; /* minutes */
    double __delayFactorBySerial = 0;
    bool settingsRead = false; /* the server answered every read of the start-up settings */
    RecoverIntervalState __recoverIpUpdateState = {0, 0};
    RecoverIntervalState __recoverIpState = {0, 0};
    RecoverIntervalState __recoverVpnState = {0, 0};
};

extern RecoverState __recover;

/* The schedules' figures (the table of helpers in Recover.cpp; the fleet
 * tool runs them too). */
constexpr double kDefaultRecoverIpIntervalMinutes = 15;
constexpr double kPlixNetOnlyInterval = 900; /* seconds */
constexpr double kUpdateNetworkLead = 60;    /* seconds ahead of the IP check */
constexpr uint32_t kIpCheckMaxDelay = 120;   /* seconds */
constexpr double kVpnCheckInterval = 3600;   /* seconds */
constexpr uint32_t kVpnCheckMaxDelay = 300;  /* seconds */

#endif

/* SPDX-License-Identifier: MIT */
/*
 * RecoverPrivate.h - the helpers' records, the network state and the
 * schedules, for the tests and tools that set them directly.  The other
 * modules read what they need through Recover.h.
 */
#ifndef TEV2UI_RECOVER_PRIVATE_H
#define TEV2UI_RECOVER_PRIVATE_H

#include "Recover.h"

extern int32_t __UpdateNetworkPid; /* the last helper of each kind, */
extern int32_t __RecoverIpPid;     /* 0 once it has been reaped */
extern int32_t __RecoverPlixNetPid;
extern int32_t __RecoverIpTries; /* "--recover-ip" starts since the last success */
extern int32_t __network_Reachability;
extern bool __isPlixNetEnabled;
extern bool __isIpRecoveryEnabled;
extern double __recoverIpInterval; /* minutes */
extern double __delayFactorBySerial;
extern bool __recoverSettingsRead; /* the server answered every read of the start-up settings */
extern RecoverIntervalState __recoverIpUpdateState;
extern RecoverIntervalState __recoverIpState;
extern RecoverIntervalState __recoverVpnState;

#endif

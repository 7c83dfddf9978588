/* SPDX-License-Identifier: MIT */
/*
 * VpnPrivate.h - the VPN flag and the 2 s tick count: the module's own
 * state, one object, for the tests that set or check it directly.  Other
 * modules read what they need through Vpn.h.
 */
#ifndef TEV2UI_VPN_PRIVATE_H
#define TEV2UI_VPN_PRIVATE_H

#include "Vpn.h"

struct VpnState {
    bool __isConnected = false; /* "vpn.state"/"state" read as "CONNECTED" */
    int32_t counter = 1;        /* 2 s ticks, from 1 */
};

extern VpnState __vpn;

#endif

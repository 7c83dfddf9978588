/* SPDX-License-Identifier: MIT */
/*
 * Vpn.h - the VPN status poll: the connected flag that the indicator
 * lines show, and the lazy VPN reconfiguration.
 */
#ifndef TEV2UI_VPN_H
#define TEV2UI_VPN_H

#include <cstdint>

/* One 2 s step: counts it; at every fifth reads the VPN state, at every
 * 150th first runs the lazy reconfiguration (the run loop waits for it). */
void VpnPoll(void);

/* "vpn.state"/"state" as the last read found it: "CONNECTED". */
bool VpnIsConnected(void);

void _VpnResetState(void);

#endif

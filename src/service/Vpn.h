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

extern bool __isConnected; /* "vpn.state"/"state" read as "CONNECTED" */
extern int32_t counter;    /* 2 s ticks, from 1 */

void _VpnResetState(void);

#endif

/* SPDX-License-Identifier: MIT */
/*
 * Status.h - the service's state on the two indicator lines of the front
 * panel, and the button sample taken in the same panel access.
 */
#ifndef TEV2UI_STATUS_H
#define TEV2UI_STATUS_H

#include <cstdint>

/* What an indicator line shows over time. */
enum StatusLine : int32_t {
    kStatusLineOff,
    kStatusLineOn,
    kStatusLineBlinking, /* high in even seconds, low in odd ones */
};

struct StatusLines {
    StatusLine line0; /* SD-card transfer, network not reachable */
    StatusLine line1; /* network and VPN */

    bool operator==(const StatusLines &) const = default;
};

/* The lines for the given state, by the first status rule that holds. */
StatusLines StatusComputeLines(int32_t phase, int32_t reachability, bool plixNetEnabled, bool vpnConnected);

/* The indicator status for the given state (bit 0: line 0, bit 1:
 * line 1); blinking lines are high in even seconds. */
int32_t StatusCompute(int32_t phase, int32_t reachability, bool plixNetEnabled, bool vpnConnected, int64_t seconds);

/* One 20 ms step: computes the status from the transfer phase, the
 * network state and the VPN flag, drives the lines with it and keeps the
 * button sample.  Reads no database. */
void StatusShow(void);

/* The indicator status last shown (bit 0: line 0, bit 1: line 1). */
int32_t StatusGetShown(void);
/* The last button sample: 1 pressed, 0 released, -1 no panel. */
int32_t StatusGetButtonSample(void);

void _StatusResetState(void);

#endif

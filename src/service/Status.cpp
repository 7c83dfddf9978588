// SPDX-License-Identifier: MIT
/*
 * Status.cpp - the 20 ms step: shows the service's state on the two
 * indicator lines and samples the front-panel button.
 *
 * The step reads only process-wide state that the slower timers keep up
 * to date, never the database, and makes one panel access.
 */
#include "StatusPrivate.h"

#include "Configuration.h"
#include "Panel.h"
#include "Recover.h"
#include "SdCard.h"
#include "Vpn.h"

StatusState __status;

void _StatusResetState(void)
{
    __status = StatusState{};
}

int32_t StatusGetShown(void)
{
    return __status.out_status;
}

int32_t StatusGetButtonSample(void)
{
    return __status.in_status;
}

enum : int32_t {
    kUIStatusIndicator0 = 1, /* SD-card transfer, network not reachable */
    kUIStatusIndicator1 = 2, /* network and VPN */
};

StatusLines StatusComputeLines(int32_t phase, int32_t reachability, bool plixNetEnabled, bool vpnConnected)
{
    if (phase == kSdCardTransferPhaseRunning)
        return {kStatusLineBlinking, kStatusLineOff};
    if (reachability == kNetworkReachabilityNone)
        return {kStatusLineOn, kStatusLineOff};
    if (!plixNetEnabled || vpnConnected)
        return {kStatusLineOff, kStatusLineOn};
    /* Reachable and PlixNet enabled, but no VPN connection yet. */
    return {kStatusLineOff, kStatusLineBlinking};
}

namespace {

/* Both blinking patterns are high in the same (even) seconds. */
bool StatusLineIsHigh(StatusLine line, bool blinkOn)
{
    return line == kStatusLineOn || (line == kStatusLineBlinking && blinkOn);
}

int32_t StatusFromLines(StatusLines lines, bool blinkOn)
{
    return (StatusLineIsHigh(lines.line0, blinkOn) ? kUIStatusIndicator0 : 0) |
           (StatusLineIsHigh(lines.line1, blinkOn) ? kUIStatusIndicator1 : 0);
}

} // namespace

int32_t StatusCompute(int32_t phase, int32_t reachability, bool plixNetEnabled, bool vpnConnected, int64_t seconds)
{
    return StatusFromLines(StatusComputeLines(phase, reachability, plixNetEnabled, vpnConnected),
                           !UISecondIsOdd(seconds));
}

/* The wall clock only sets the phase of a blinking line: with none, the
 * step does not read it. */
void StatusShow(void)
{
    const StatusLines lines = StatusComputeLines(SdCardGetTransferPhase(), RecoverGetNetworkReachability(),
                                                 RecoverIsPlixNetEnabled(), VpnIsConnected());
    const bool blinks = lines.line0 == kStatusLineBlinking || lines.line1 == kStatusLineBlinking;
    __status.out_status = StatusFromLines(lines, blinks && !UISecondIsOdd(UIWallClockSeconds()));
    __status.in_status = button_led_card_update(static_cast<uint32_t>(__status.out_status));
}

/*
 * Status.cpp - the 20 ms tick: shows the service's state on the two
 * indicator lines and samples the front-panel button.
 *
 * The tick reads only process-wide state that the slower timers keep up
 * to date, never the database, and makes one panel access.
 */
#include "Tev2UI.h"

enum : int32_t {
    kUIStatusIndicator0 = 1, /* SD-card transfer, network not reachable */
    kUIStatusIndicator1 = 2, /* network and VPN */
};

int32_t UIComputeStatus(int32_t phase, int32_t reachability, bool plixNetEnabled, bool vpnConnected,
                        int64_t seconds)
{
    /* Both blinking patterns are high in the same (even) seconds. */
    const bool blinkOn = (seconds & 1) == 0;

    if (phase == kSdCardTransferPhaseRunning)
        return blinkOn ? kUIStatusIndicator0 : 0;
    if (reachability == kNetworkReachabilityNone)
        return kUIStatusIndicator0;
    if (!plixNetEnabled || vpnConnected)
        return kUIStatusIndicator1;
    /* Reachable and PlixNet enabled, but no VPN connection yet. */
    return blinkOn ? kUIStatusIndicator1 : 0;
}

void __UITimerCallBack(OBRunLoopTimerRef timer, void *context)
{
    int64_t seconds = UIWallClockSeconds();
    out_status = UIComputeStatus(__sdCardTransferPhase, __network_Reachability, __isPlixNetEnabled, __isConnected,
                                 seconds);
    in_status = button_led_card_update(static_cast<uint32_t>(out_status));
}

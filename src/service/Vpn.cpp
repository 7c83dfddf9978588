/*
 * Vpn.cpp - the 2 s tick: VPN state poll, lazy VPN reconfiguration, SD-card poll.
 */
#include "Tev2UI.h"

void __UITimer2sCallBack(OBRunLoopTimerRef timer, void *info)
{
    SdCard_Handling();
}

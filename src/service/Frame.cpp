// SPDX-License-Identifier: MIT
/*
 * Frame.cpp - the service's frame: start-up and tear-down order, the run
 * loop with its timers, the exit handler.  The frame calls the modules;
 * none of them calls back into it.
 */
#include "Frame.h"

#include "Button.h"
#include "Configuration.h"
#include "Events.h"
#include "FrontPanel.h"
#include "Notify.h"
#include "Panel.h"
#include "Recover.h"
#include "SdCard.h"
#include "Signals.h"
#include "Status.h"
#include "Vpn.h"

#include <TevLibrary/TevLibrary.h>
#include <ObelCoreFoundation/OBTest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>

/* ---- Service state ---- */

void ServiceResetState(void)
{
    _ConfigurationResetState();
    _SignalsResetState();
    _StatusResetState();
    _PanelResetState();
    _ButtonResetState();
    _SdCardResetState();
    _RecoverResetState();
    _VpnResetState();
    _FrontPanelResetState();
    _NotifyResetState();
}

/* ---- The ticks of the run: 20 ms, 1 s, 2 s ---- */

void __UITimerCallBack(OBRunLoopTimerRef, void *)
{
    StatusShow();
}

/* A service that started before its server connects here once it comes,
 * and reads then what its start-up could not.  The bar shows the hold
 * counter as handle_button_down has just left it, and the panel's failures
 * of the last minute are summed up once that access is counted; the
 * recovery step runs whatever the button did.  The panel is published
 * last, with the network state the recovery step has just read, and the
 * service manager hears of it (and that the loop turns) from that. */
void __UITimer1sCallBack(OBRunLoopTimerRef, void *)
{
    if (ConfigurationConnectDatabase())
        RecoverDatabaseConnected();
    handle_button_down();
    ButtonUpdateLEDBar();
    PanelReportRepeatedFailures();
    handle_recover_processes();
    FrontPanelPublish();
    NotifyTick();
}

void __UITimer2sCallBack(OBRunLoopTimerRef, void *)
{
    VpnPoll();
    SdCard_Handling();
}

/* ---- Running ---- */

void __UIAtExitCallBack(void)
{
    OBLog(ConfigurationGetLogLevel(), "Entered UIAtExitCallBack()\n");
    led_bar_update(-1);
}

namespace {

/* Returns the timer without a reference of its own: the run loop holds it.
 * NULL when memory ran short for the timer or for the run loop's room. */
OBRunLoopTimerRef AddRepeatingTimer(OBRunLoopRef runLoop, OBTimeInterval interval, OBRunLoopTimerCallBack callBack)
{
    OBAbsoluteTime now = OBAbsoluteTimeGetCurrent();
    OBRunLoopTimerRef timer = OBRunLoopTimerCreate(nullptr, now, interval, 0, 0, callBack, nullptr);
    OBRunLoopAddTimer(runLoop, timer, kOBRunLoopCommonModes);
    const bool taken = timer != nullptr && OBGetRetainCount(timer) > 1;
    OBRelease(timer);
    return taken ? timer : nullptr;
}

} // namespace

OBErrorRef UIProcess(void)
{
    OBLog(ConfigurationGetLogLevel(), "Entered UIProcess()\n");
    atexit(__UIAtExitCallBack);
    OBRunLoopRef runLoop = OBRunLoopGetCurrent();
    OBRunLoopTimerRef timers[] = {
        AddRepeatingTimer(runLoop, 0.02, __UITimerCallBack),
        AddRepeatingTimer(runLoop, 1.0, __UITimer1sCallBack),
        AddRepeatingTimer(runLoop, 2.0, __UITimer2sCallBack),
    };
    /* A run without one of its ticks would leave part of the panel undriven. */
    bool ticking = std::find(std::begin(timers), std::end(timers), nullptr) == std::end(timers);
    if (ticking) {
        EventsServiceStarted();
        OBRunLoopRun();
        EventsServiceStopping();
        NotifyStopping();
        FrontPanelPublishStopped();
    }
    /* The timers were made with the test allocator: take them off the run
     * loop, which frees them, before the tear-down counts open allocations. */
    for (OBRunLoopTimerRef timer : timers)
        OBRunLoopTimerInvalidate(timer);
    return ticking ? nullptr : ConfigurationCreateStartupError(OBSTR("the ticks could not be started"));
}

/* ---- Start-up and tear-down ---- */

int Tev2UIMain(int argc, char **argv)
{
    OBInitialize();
    TevInitialize();
    _DatabaseInitializeModule();
    OBAllocatorRef previousAllocator = OBAllocatorGetDefault();
    OBRetain(previousAllocator);
    OBAllocatorRef testAllocator = OBTestCreateTestAllocator(kOBAllocatorSystemDefault);
    OBAllocatorSetDefault(testAllocator);
    OBAutoreleasePoolRef pool = OBAutoreleasePoolCreate();

    /* A step that failed may have had no memory left for its error object. */
    OBErrorRef error = ConfigurationInitialize(argc, argv);
    if (error == nullptr && !ConfigurationStartupFailed()) {
        NotifyInitialize();
        SDCardInitialize();
        error = SignalsInitialize();
    }
    if (error == nullptr && !ConfigurationStartupFailed())
        error = RecoverInitialize();
    if (error == nullptr && !ConfigurationStartupFailed())
        error = UIProcess();
    int status = ConfigurationStartupFailed() ? 1 : 0;
    if (error != nullptr) {
        OBShow(error);
        OBRelease(error);
        status = 1;
    }

    SignalsFinalize();
    NotifyFinalize();
    ConfigurationFinalize();
    OBAutoreleasePoolDrain(pool);
    OBAllocatorSetDefault(previousAllocator);
    OBRelease(previousAllocator);
    OBTestAllocatorCheckOpenAllocations(0, testAllocator);
    OBRelease(testAllocator);
    _DatabaseFinalizeModule();
    OBFinalize();
    return status;
}

/*
 * Frame.cpp - the service's frame: start-up and tear-down order, the
 * command line and the service settings, the run loop with its timers,
 * the exit handler.
 */
#include "Frame.h"

#include "Button.h"
#include "FrontPanel.h"
#include "Panel.h"
#include "Recover.h"
#include "SdCard.h"
#include "Signals.h"
#include "Status.h"
#include "Vpn.h"

#include <TevLibrary/TevLibrary.h>
#include <ObelCoreFoundation/OBHolder.hpp>
#include <ObelCoreFoundation/OBTest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <unistd.h>

/* ---- Service settings, at their values at process start ---- */

DatabaseRef __configurationDatabase = nullptr;
int32_t __configurationLogLevel = -1;
bool __dryrun = false;

void _ConfigurationResetState(void)
{
    __configurationLogLevel = -1;
    __dryrun = false;
}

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
}

/* ---- Command line ---- */

static const struct option __kConfigurationLongOptions[] = {
    {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},
    {"dryrun", no_argument, nullptr, 'n'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

OBErrorRef ConfigurationInitialize(int argc, char **argv)
{
    _ConfigurationResetState();
    optind = 0; /* a full re-initialisation of getopt, so the line can be read again */
    for (;;) {
        int option = getopt_long(argc, argv, "vqnh", __kConfigurationLongOptions, nullptr);
        if (option == -1)
            break;
        switch (option) {
        case 'v': __configurationLogLevel++; break;
        case 'q': __configurationLogLevel--; break;
        case 'n': __dryrun = true; break;
        case 'h': OBShow(OBSTR("Tev2UI...")); std::exit(0);
        default: break; /* getopt_long has reported it; reading goes on */
        }
    }
    __configurationDatabase = DatabaseCreate(nullptr);
    return nullptr;
}

DatabaseRef ConfigurationGetDatabase(void)
{
    return __configurationDatabase;
}

/* The reply as it came: data, the null object of a missing value, or
 * NULL when none came.  The service's object is unrestricted, so NULL
 * never means refused. */
static OBTypeRef CopyRawValue(OBStringRef key, OBStringRef subKey)
{
    return DatabaseCopyTypeValue(__configurationDatabase, key, subKey, 0);
}

OBStringRef _ConfigurationCreateTextFromValue(OBTypeRef value)
{
    OBTypeID type = OBGetTypeID(value);
    if (type == OBStringGetTypeID())
        return static_cast<OBStringRef>(OBRetain(value));
    if (type == OBDataGetTypeID())
        return OBStringCreateFromExternalRepresentation(nullptr, static_cast<OBDataRef>(value), kOBStringEncodingUTF8);
    return nullptr;
}

bool ConfigurationCopyStringValue(OBStringRef key, OBStringRef subKey, OBStringRef *outText)
{
    OBHolder<OBTypeRef> value(CopyRawValue(key, subKey));
    if (!value)
        return false;
    *outText = _ConfigurationCreateTextFromValue(value.get());
    return true;
}

void ConfigurationFinalize(void)
{
    if (__configurationDatabase == nullptr)
        return;
    OBRelease(__configurationDatabase);
    __configurationDatabase = nullptr;
}

int32_t fdprintf(int fd, const char *format, ...)
{
    char buffer[10000];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    if (length > 0) {
        size_t count = size_t(length) < sizeof buffer ? size_t(length) : sizeof buffer - 1;
        ssize_t written = write(fd, buffer, count);
        (void)written;
    }
    return length;
}

int64_t UIWallClockSeconds(void)
{
    return int64_t(std::floor(OBAbsoluteTimeGetCurrent() + kOBAbsoluteTimeIntervalSince1970));
}

/* ---- The ticks of the run: 20 ms, 1 s, 2 s ---- */

void __UITimerCallBack(OBRunLoopTimerRef, void *)
{
    StatusShow();
}

/* The bar shows the hold counter as handle_button_down has just left it;
 * the recovery step runs whatever the button did.  The panel is published
 * last, with the network state the recovery step has just read. */
void __UITimer1sCallBack(OBRunLoopTimerRef, void *)
{
    handle_button_down();
    ButtonUpdateLEDBar();
    handle_recover_processes();
    FrontPanelPublish();
}

void __UITimer2sCallBack(OBRunLoopTimerRef, void *)
{
    VpnPoll();
    SdCard_Handling();
}

/* ---- Running ---- */

void __UIAtExitCallBack(void)
{
    OBLog(__configurationLogLevel, "Entered UIAtExitCallBack()\n");
    led_bar_update(-1);
}

/* Returns the timer without a reference of its own: the run loop holds it. */
static OBRunLoopTimerRef AddRepeatingTimer(OBRunLoopRef runLoop, OBTimeInterval interval,
                                           OBRunLoopTimerCallBack callBack)
{
    OBAbsoluteTime now = OBAbsoluteTimeGetCurrent();
    OBRunLoopTimerRef timer = OBRunLoopTimerCreate(nullptr, now, interval, 0, 0, callBack, nullptr);
    OBRunLoopAddTimer(runLoop, timer, kOBRunLoopCommonModes);
    OBRelease(timer);
    return timer;
}

OBErrorRef UIProcess(void)
{
    OBLog(__configurationLogLevel, "Entered UIProcess()\n");
    atexit(__UIAtExitCallBack);
    OBRunLoopRef runLoop = OBRunLoopGetCurrent();
    OBRunLoopTimerRef timers[] = {
        AddRepeatingTimer(runLoop, 0.02, __UITimerCallBack),
        AddRepeatingTimer(runLoop, 1.0, __UITimer1sCallBack),
        AddRepeatingTimer(runLoop, 2.0, __UITimer2sCallBack),
    };
    OBRunLoopRun();
    FrontPanelPublishStopped();
    /* The timers were made with the test allocator: take them off the run
     * loop, which frees them, before the tear-down counts open allocations. */
    for (OBRunLoopTimerRef timer : timers)
        OBRunLoopTimerInvalidate(timer);
    return nullptr;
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

    OBErrorRef error = ConfigurationInitialize(argc, argv);
    if (error == nullptr) {
        SDCardInitialize();
        error = SignalsInitialize();
    }
    if (error == nullptr)
        error = RecoverInitialize();
    if (error == nullptr)
        error = UIProcess();
    int status = 0;
    if (error != nullptr) {
        OBShow(error);
        OBRelease(error);
        status = 1;
    }

    SignalsFinalize();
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

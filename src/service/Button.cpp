// SPDX-License-Identifier: MIT
/*
 * Button.cpp - the front-panel button and the LED bar, once a second.
 *
 * Holding the button and letting it go asks the privileged helper command
 * to erase the logged data (held 5 to 9 ticks) or to reset the device to
 * factory defaults (10 ticks or more).  While the button is held the bar
 * warns; the rest of the time it shows the logger's storage usage.
 */
#include "ButtonPrivate.h"

#include "Configuration.h"
#include "Events.h"
#include "Panel.h"
#include "PanelRegisters.h"
#include "Status.h"

#include <cstdint>

ButtonState __button;

void _ButtonResetState(void)
{
    __button = ButtonState{};
}

int32_t ButtonGetHoldCounter(void)
{
    return __button.logger_button_timer;
}

ButtonLEDBarView ButtonGetLEDBarShown(void)
{
    return __button.ledBarShown;
}

int32_t ButtonGetUsageShown(void)
{
    return __button.ledBarShown.mode == kButtonLEDBarUsage ? __button.usageShown : -1;
}

namespace {

/* Hold counter, in ticks that saw the button pressed. */
constexpr int32_t kHoldCounterLimit = 15;
constexpr int32_t kHoldEraseTicks = 5;
constexpr int32_t kHoldResetTicks = 10;

/* LED-bar patterns: a segment is lit while its bit is 0. */
constexpr int32_t kLEDBarAllLit = 0;
constexpr int32_t kLEDBarTenSegmentsDark = 0x3FF;
constexpr int32_t kLEDBarSegmentCount = kPanelSegmentCount;
constexpr int32_t kLEDBarFullUsage = 99; /* above this the whole bar is lit */
constexpr double kLoggerActivityWindow = 10.0;

/* What the last 20 ms tick sampled. */
enum class ButtonSample { Released, Pressed, Unknown };

ButtonSample CurrentButtonSample(void)
{
    switch (StatusGetButtonSample()) {
    case 1: return ButtonSample::Pressed;
    case 0: return ButtonSample::Released;
    default: return ButtonSample::Unknown; /* the panel could not be reached */
    }
}

OBStringRef LoggerStateKey(void)
{
    return OBSTR("logger.state");
}

/* Logs what a release after `held` ticks asks for and returns the option
 * for the helper command.  A reset lights the whole bar at once. */
const char *AnnounceAction(int32_t held)
{
    if (held >= kHoldResetTicks) {
        OBLog(ConfigurationGetLogLevel(), "should reset to factory defaults now\n");
        led_bar_update(kLEDBarAllLit);
        return "--reset-to-factory-defaults";
    }
    OBLog(ConfigurationGetLogLevel(), "should erase flash now\n");
    return "--erase-data";
}

/* The child's part: it logs its own lines, as the service does. */
int ExecSudoCommand(const HelperCommand *command, const void *option)
{
    OBLog(ConfigurationGetLogLevel(), "result of fork is %d\n", 0);
    return execute_sudo_command(command, static_cast<const char *>(option));
}

/* Starts the helper command for reset and erase with the option; the
 * service neither keeps the child's id nor waits for it (SIGCHLD reaps
 * it).  A command that cannot be run counts as a failed start. */
void StartSudoCommand(const char *option)
{
    HelperCommand command;
    if (!HelperCommandRead(&command, OBSTR("sudoPath"), OBSTR("TevSudo"))) {
        OBLog(ConfigurationGetLogLevel(), "Unable to start erase command\n");
        return;
    }
    pid_t pid = HelperCommandStartWith(&command, ExecSudoCommand, option);
    OBLog(ConfigurationGetLogLevel(), "result of fork is %d\n", int32_t(pid));
    if (pid < 0)
        OBLog(ConfigurationGetLogLevel(), "Unable to start erase command\n");
    else
        OBLog(ConfigurationGetLogLevel(), "Sudo process started\n");
}

/* Segments for a usage in per cent, in steps of ten, rounded. */
int32_t UsageSegments(int32_t usage)
{
    /* 64-bit, so that no usage value can overflow the rounding. */
    int64_t segments = (int64_t(usage) + 5) / 10;
    if (segments > kLEDBarSegmentCount)
        return kLEDBarSegmentCount;
    return segments > 0 ? int32_t(segments) : 0;
}

/* The usage bar: n segments lit from segment 9 downwards, the edge one
 * blinking while the logger is active. */
int32_t UsagePattern(int32_t segments, bool active)
{
    uint32_t lit = 0;
    if (segments > 0)
        lit = ((1u << segments) - 1u) << (kLEDBarSegmentCount - segments);

    if (active) {
        uint32_t edge = segments > 0 ? 1u << (kLEDBarSegmentCount - segments) : 1u << (kLEDBarSegmentCount - 1);
        lit = segments > 0 ? lit & ~edge : edge;
    }
    return int32_t(~lit);
}

/* The logger is active while its last packet access lies less than ten
 * seconds back. */
bool LoggerIsActive(OBAbsoluteTime now, double lastPacketAccess)
{
    return now - lastPacketAccess < kLoggerActivityWindow;
}

/* Activity is shown in odd seconds only; that makes the edge blink.  The
 * seconds are those of absolute time cut toward zero, as the logger's
 * programs count them (before 2001 they differ from the wall clock's). */
bool LoggerActivityShown(OBAbsoluteTime now, bool active)
{
    return active && UISecondIsOdd(int64_t(now));
}

} // namespace

void handle_button_down(void)
{
    switch (CurrentButtonSample()) {
    case ButtonSample::Pressed:
        OBLog(ConfigurationGetLogLevel(), "button is down\n");
        if (__button.logger_button_timer < kHoldCounterLimit)
            __button.logger_button_timer++;
        return;
    case ButtonSample::Unknown:
        /* Neither pressed nor released: a hold stands as it is, so a panel
         * that fails for a moment neither ends a hold nor lengthens it. */
        return;
    case ButtonSample::Released: break;
    }

    if (__button.logger_button_timer < kHoldEraseTicks) {
        __button.logger_button_timer = 0;
        return;
    }
    const char *option = AnnounceAction(__button.logger_button_timer);
    EventsButtonAction(__button.logger_button_timer >= kHoldResetTicks, __button.logger_button_timer);
    if (ConfigurationIsDryRun())
        OBLog(ConfigurationGetLogLevel(), "Sudo process NOT started (you optioned '--dryrun' or '-n')\n");
    else
        StartSudoCommand(option);
    __button.logger_button_timer = 0;
}

int execute_sudo_command(const HelperCommand *command, const char *option)
{
    OBLog(ConfigurationGetLogLevel(), "executing sudo command %s\n", command->text);
    /* argv[0] is the command as configured. */
    const char *const argv[] = {command->text, option, nullptr};
    return HelperCommandExec(command, argv);
}

int32_t calc_usage_and_update_led_bar(int32_t flag)
{
    if (flag != 0) {
        __button.ledBarShown = {kButtonLEDBarUsage, kLEDBarSegmentCount, false};
        __button.usageShown = -1;
        return led_bar_update(int32_t(~((1u << kLEDBarSegmentCount) - 1u)));
    }

    DatabaseRef database = ConfigurationGetDatabase();
    int32_t usage = DatabaseGetIntegerValue(database, LoggerStateKey(), OBSTR("usage"));
    __button.usageShown = usage;
    if (usage > kLEDBarFullUsage) {
        __button.ledBarShown = {kButtonLEDBarUsage, kLEDBarSegmentCount, false};
        return led_bar_update(kLEDBarAllLit);
    }

    OBAbsoluteTime now = OBAbsoluteTimeGetCurrent();
    double lastPacketAccess = DatabaseGetDoubleValue(database, LoggerStateKey(), OBSTR("lastPacketAccess"));
    const int32_t segments = UsageSegments(usage);
    const bool active = LoggerIsActive(now, lastPacketAccess);
    __button.ledBarShown = {kButtonLEDBarUsage, segments, active};
    int32_t result = led_bar_update(UsagePattern(segments, LoggerActivityShown(now, active)));
    if (result < 0)
        OBLog(ConfigurationGetLogLevel(), "led_bar_update failed with %d\n", result);
    return result;
}

/* Blinking together: lit in odd seconds. */
void ButtonUpdateLEDBar(void)
{
    if (__button.logger_button_timer >= kHoldResetTicks) {
        __button.ledBarShown = {kButtonLEDBarResetWarning, kLEDBarSegmentCount, false};
        led_bar_update(kLEDBarAllLit);
    } else if (__button.logger_button_timer >= kHoldEraseTicks) {
        __button.ledBarShown = {kButtonLEDBarEraseWarning, kLEDBarSegmentCount, false};
        led_bar_update(UISecondIsOdd(UIWallClockSeconds()) ? kLEDBarAllLit : kLEDBarTenSegmentsDark);
    } else {
        calc_usage_and_update_led_bar(0);
    }
}

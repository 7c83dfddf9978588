/* SPDX-License-Identifier: MIT */
/*
 * Button.h - the front-panel button and the LED bar, once a second.
 *
 * Holding the button and letting it go asks the privileged helper command
 * to erase the logged data (held 5 to 9 ticks) or to reset the device to
 * factory defaults (10 ticks or more).  While the button is held the bar
 * warns; the rest of the time it shows the logger's storage usage.
 */
#ifndef TEV2UI_BUTTON_H
#define TEV2UI_BUTTON_H

#include "HelperCommand.h"

#include <cstdint>

/* Counts the hold from the last button sample (StatusGetButtonSample)
 * and, at the tick that sees the button released after 5 ticks or more,
 * starts the erase or reset command. */
void handle_button_down(void);

/* The LED bar for the hold counter that handle_button_down left: all
 * lit from the tenth tick, blinking from the fifth, else the usage. */
void ButtonUpdateLEDBar(void);

/* In the child: replaces the process with the helper command, read by
 * the service before the fork, given the option.  Returns only when exec
 * fails, with its result (-1). */
int execute_sudo_command(const HelperCommand *command, const char *option);

/* flag 0: shows the storage usage ("logger.state"), its edge segment
 * blinking while the logger is active; any other flag lights all ten
 * segments without reading the database.  Returns led_bar_update's
 * result (negative: the bar could not be written, and it is logged). */
int32_t calc_usage_and_update_led_bar(int32_t flag);

/* What the LED bar was last set to show, by meaning rather than pattern. */
enum ButtonLEDBarMode : int32_t {
    kButtonLEDBarDark,         /* not lit since the start */
    kButtonLEDBarUsage,        /* the storage usage */
    kButtonLEDBarEraseWarning, /* all segments blinking together: a hold of 5 to 9 ticks */
    kButtonLEDBarResetWarning, /* all segments lit: a hold of 10 ticks or more */
};

struct ButtonLEDBarView {
    ButtonLEDBarMode mode;
    int32_t lit; /* segments the bar lights, from segment 9 downwards (0 to 10) */
    bool edge;   /* the logger is active: the last lit segment blinks (none lit: segment 9 does) */

    bool operator==(const ButtonLEDBarView &) const = default;
};

/* The hold counter as handle_button_down left it, 0 to 15 ticks. */
int32_t ButtonGetHoldCounter(void);
/* What the bar was last set to show. */
ButtonLEDBarView ButtonGetLEDBarShown(void);
/* The storage usage in per cent that the bar shows, as read; -1 while it
 * shows something else. */
int32_t ButtonGetUsageShown(void);

void _ButtonResetState(void);

#endif

/* SPDX-License-Identifier: MIT */
/*
 * ButtonPrivate.h - the button's hold counter and the LED bar's last view:
 * the module's own state, for the tests that set or check it directly.
 * Other modules read what they need through Button.h.
 */
#ifndef TEV2UI_BUTTON_PRIVATE_H
#define TEV2UI_BUTTON_PRIVATE_H

#include "Button.h"

extern int32_t logger_button_timer;          /* the hold counter, 0 to 15 ticks */
extern ButtonLEDBarView __buttonLEDBarShown; /* set with every update of the bar */
extern int32_t __buttonUsageShown;           /* the usage read for it, -1 for none */

#endif

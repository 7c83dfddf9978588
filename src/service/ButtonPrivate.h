/* SPDX-License-Identifier: MIT */
/*
 * ButtonPrivate.h - the button's hold counter and the LED bar's last view:
 * the module's own state, one object, for the tests that set or check it
 * directly.  Other modules read what they need through Button.h.
 */
#ifndef TEV2UI_BUTTON_PRIVATE_H
#define TEV2UI_BUTTON_PRIVATE_H

#include "Button.h"

struct ButtonState {
    int32_t logger_button_timer = 0;                              /* the hold counter, 0 to 15 ticks */
    ButtonLEDBarView ledBarShown = {kButtonLEDBarDark, 0, false}; /* set with every update of the bar */
    int32_t usageShown = -1;                                      /* the usage read for it, -1 for none */
};

extern ButtonState __button;

#endif

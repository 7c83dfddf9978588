/* SPDX-License-Identifier: MIT */
/*
 * PanelPrivate.h - whether the LED bar answered and the devices' runs of
 * failures: the module's own state, one object, for the tests that set or
 * check it directly.  Other modules read what they need through Panel.h.
 */
#ifndef TEV2UI_PANEL_PRIVATE_H
#define TEV2UI_PANEL_PRIVATE_H

#include "Journal.h"
#include "Panel.h"

struct PanelState {
    bool ledBarAnswered = true;         /* the last write of the bar went through */
    RepeatedFailure pioFailure = {};    /* /dev/mem: open or map */
    RepeatedFailure ledBarFailure = {}; /* /dev/i2c-0: open, address or write */
};

extern PanelState __panel;

#endif

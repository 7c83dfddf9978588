/* SPDX-License-Identifier: MIT */
/*
 * PanelPrivate.h - whether the LED bar answered and the devices' runs of
 * failures: the module's own state,
 * for the tests that set or check it directly.  Other modules read what
 * they need through Panel.h.
 */
#ifndef TEV2UI_PANEL_PRIVATE_H
#define TEV2UI_PANEL_PRIVATE_H

#include "Journal.h"
#include "Panel.h"

extern bool __panelLEDBarAnswered;
extern RepeatedFailure __panelPIOFailure;    /* /dev/mem: open or map */
extern RepeatedFailure __panelLEDBarFailure; /* /dev/i2c-0: open, address or write */

#endif

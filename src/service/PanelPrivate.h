/* SPDX-License-Identifier: MIT */
/*
 * PanelPrivate.h - whether the LED bar answered: the module's own state,
 * for the tests that set or check it directly.  Other modules read what
 * they need through Panel.h.
 */
#ifndef TEV2UI_PANEL_PRIVATE_H
#define TEV2UI_PANEL_PRIVATE_H

#include "Panel.h"

extern bool __panelLEDBarAnswered;

#endif

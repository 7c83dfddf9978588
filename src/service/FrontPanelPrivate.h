/* SPDX-License-Identifier: MIT */
/*
 * FrontPanelPrivate.h - what was last published: the module's own state,
 * for the tests that set or check it directly.  Other modules read what
 * they need through FrontPanel.h.
 */
#ifndef TEV2UI_FRONT_PANEL_PRIVATE_H
#define TEV2UI_FRONT_PANEL_PRIVATE_H

#include "FrontPanel.h"

extern bool __frontPanelPublished;      /* the hash holds __frontPanelView */
extern FrontPanelView __frontPanelView; /* what was last written */
extern uint32_t __frontPanelReconnects; /* the connection's reconnect count at that write */

#endif

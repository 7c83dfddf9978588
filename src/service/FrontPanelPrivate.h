/* SPDX-License-Identifier: MIT */
/*
 * FrontPanelPrivate.h - what was last published: the module's own state,
 * one object, for the tests that set or check it directly.  Other modules
 * read what they need through FrontPanel.h.
 */
#ifndef TEV2UI_FRONT_PANEL_PRIVATE_H
#define TEV2UI_FRONT_PANEL_PRIVATE_H

#include "FrontPanel.h"

struct FrontPanelState {
    bool published = false;   /* the hash holds `view` */
    FrontPanelView view = {}; /* what was last written */
    uint32_t reconnects = 0;  /* the connection's reconnect count at that write */
};

extern FrontPanelState __frontPanel;

#endif

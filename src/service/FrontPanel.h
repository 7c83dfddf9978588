/* SPDX-License-Identifier: MIT */
/*
 * FrontPanel.h - what the front panel shows, by meaning rather than by
 * register level, kept in the database as the hash "frontPanel.info" for
 * those who cannot look at the device (support, the browser page):
 * "redis-cli HGETALL frontPanel.info".
 *
 * Fields: "line0", "line1" ("off", "on", "blinking"); "ledBar" ("usage",
 * "erase-warning", "reset-warning", "dark"), "ledBarLit" (0 to 10),
 * "ledBarEdge" ("TRUE" while the logger's activity makes the edge blink);
 * "button" ("released", "held"), "buttonHeld" (the hold counter, in
 * seconds); "panelAnswered" ("FALSE" when the last access of the lines or
 * the bar failed); "lastChange" (absolute time of the last change, on the
 * scale of "logger.state"/"lastPacketAccess").  This is the one list of
 * the fields; FrontPanel.cpp's table writes them.
 */
#ifndef TEV2UI_FRONT_PANEL_H
#define TEV2UI_FRONT_PANEL_H

#include "Button.h"
#include "Status.h"

#include <cstdint>

struct FrontPanelView {
    StatusLines lines;
    ButtonLEDBarView bar;
    int32_t buttonHeld; /* the hold counter; 0 while released */
    bool panelAnswered;

    bool operator==(const FrontPanelView &) const = default;
};

/* The view of the panel as the service drives it now, from the state the
 * ticks left (no database read, no panel access). */
FrontPanelView FrontPanelCurrentView(void);

/* Once a second: writes the fields that changed since the last
 * publication, with "lastChange", in one write; nothing while nothing
 * changed.  The first publication replaces the whole hash, and so does
 * the first after the connection was made again (the server may have
 * restarted empty).  A write that
 * gets no reply (no server) is dropped silently, and the next call
 * replaces the whole hash again. */
void FrontPanelPublish(void);

/* At the end of the run, before the exit handler darkens the bar: the bar
 * dark, and each line at the level it keeps once nobody blinks it. */
void FrontPanelPublishStopped(void);

void _FrontPanelResetState(void);

#endif

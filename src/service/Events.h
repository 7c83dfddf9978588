/* SPDX-License-Identifier: MIT */
/*
 * Events.h - what the service tells the fleet happened: one call per
 * event, each one append to the device's events list (Common/Event.h),
 * which tevfleet forwards.  A call made as the event happens costs one
 * command then and nothing per tick; without a server nothing is written,
 * as with every other write.
 */
#ifndef TEV2UI_EVENTS_H
#define TEV2UI_EVENTS_H

#include <cstdint>

void EventsServiceStarted(void);
void EventsServiceStopping(void);
/* A release that asked for an erase (or, with `reset`, a factory reset)
 * after the button was held `heldSeconds`. */
void EventsButtonAction(bool reset, int32_t heldSeconds);
void EventsTransferStarted(void);
/* `status`: the tool's wait status, 0 for success. */
void EventsTransferEnded(int status);
/* A recovery helper started with its TevSudo option ("--recover-ip"...);
 * `tries` is the count passed to it, or -1 for none. */
void EventsHelperStarted(const char *option, int32_t tries);
void EventsHelperEnded(const char *option, int status);

#endif

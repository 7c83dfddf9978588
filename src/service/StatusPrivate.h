/* SPDX-License-Identifier: MIT */
/*
 * StatusPrivate.h - the status last shown and the last button sample: the
 * module's own state, one object, for the tests that set or check it
 * directly.  Other modules read what they need through Status.h.
 */
#ifndef TEV2UI_STATUS_PRIVATE_H
#define TEV2UI_STATUS_PRIVATE_H

#include "Status.h"

struct StatusState {
    int32_t out_status = 1; /* the status last shown */
    int32_t in_status = 0;  /* the last sample: 1 pressed, 0 released, -1 no panel */
};

extern StatusState __status;

#endif

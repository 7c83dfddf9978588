/* SPDX-License-Identifier: MIT */
/*
 * StatusPrivate.h - the status last shown and the last button sample: the
 * module's own state, for the tests that set or check it directly.  Other
 * modules read what they need through Status.h.
 */
#ifndef TEV2UI_STATUS_PRIVATE_H
#define TEV2UI_STATUS_PRIVATE_H

#include "Status.h"

extern int32_t out_status; /* the status last shown */
extern int32_t in_status;  /* the last sample: 1 pressed, 0 released, -1 no panel */

#endif

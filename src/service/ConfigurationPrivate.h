/* SPDX-License-Identifier: MIT */
/*
 * ConfigurationPrivate.h - the settings' variables, for the tests that
 * set them directly.  The service itself reads them through
 * Configuration.h.
 */
#ifndef TEV2UI_CONFIGURATION_PRIVATE_H
#define TEV2UI_CONFIGURATION_PRIVATE_H

#include "Configuration.h"
#include "Journal.h"

extern DatabaseRef __configurationDatabase; /* owned; NULL until created */
extern int32_t __configurationLogLevel;     /* the level of every log line */
extern bool __dryrun;                       /* button actions only logged */
extern bool __configurationStartupFailed;   /* a start-up step could not be done */
extern RepeatedFailure __configurationDatabaseSilence; /* reads without a reply since the last one answered */

#endif

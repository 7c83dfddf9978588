/* SPDX-License-Identifier: MIT */
/*
 * ConfigurationPrivate.h - the settings and the database object: the
 * module's own state, one object, for the tests that set them directly.
 * The service itself reads them through Configuration.h.
 */
#ifndef TEV2UI_CONFIGURATION_PRIVATE_H
#define TEV2UI_CONFIGURATION_PRIVATE_H

#include "Configuration.h"
#include "Journal.h"

struct ConfigurationState {
    DatabaseRef __configurationDatabase = nullptr; /* owned; NULL until created */
    int32_t __configurationLogLevel = -1;          /* the level of every log line */
    bool __dryrun = false;                         /* button actions only logged */
    bool startupFailed = false;                    /* a start-up step could not be done */
    RepeatedFailure databaseSilence = {};          /* reads without a reply since the last one answered */
};

extern ConfigurationState __configuration;

#endif

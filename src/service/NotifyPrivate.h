/* SPDX-License-Identifier: MIT */
/*
 * NotifyPrivate.h - the socket and what was last told: the module's own
 * state, for the tests that check it directly.
 */
#ifndef TEV2UI_NOTIFY_PRIVATE_H
#define TEV2UI_NOTIFY_PRIVATE_H

#include "Notify.h"

#include <sys/socket.h>
#include <sys/un.h>

struct NotifyState {
    int fd = -1;                       /* -1: no service manager to tell */
    sockaddr_un address = {};          /* from "NOTIFY_SOCKET" */
    socklen_t addressLength = 0;
    double watchdogHalfInterval = 0;   /* seconds; 0: no watchdog */
    bool readySent = false;
    bool statusKnown = false;          /* statusView, statusUsage and statusDatabaseAnswers hold what the last line said */
    FrontPanelView statusView = {};
    int32_t statusUsage = -1;
    bool statusDatabaseAnswers = true;
    char status[160] = "";             /* the line last sent */
    bool watchdogSent = false;
    double lastWatchdog = 0;           /* monotonic seconds of the last "WATCHDOG=1" */
    bool failing = false;              /* the last send failed (and was logged) */
};

extern NotifyState __notify;

#endif

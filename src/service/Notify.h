/* SPDX-License-Identifier: MIT */
/*
 * Notify.h - what the service tells the service manager that started it
 * (systemd's notify protocol): that it is ready, that its loop still
 * turns, what the panel shows, and that it is stopping.
 *
 * The manager names a Unix datagram socket in "NOTIFY_SOCKET" (a path, or
 * an abstract name written with a leading '@'); each message is one
 * datagram of "NAME=value" lines.  Without that variable nothing is sent
 * and every call returns at once.  A send never waits: a message the
 * socket does not take is dropped (the first failure of a run of them is
 * logged at the service's log level) and, where it matters, tried again
 * at the next tick.
 *
 * Messages: "READY=1" with the first tick's "STATUS="; "STATUS=<line>"
 * whenever the line changes (NotifyFormatStatus); "WATCHDOG=1" at most
 * once per half of "WATCHDOG_USEC" (only when "WATCHDOG_PID", if set,
 * names this process); "STOPPING=1" when the run loop has been stopped.
 */
#ifndef TEV2UI_NOTIFY_H
#define TEV2UI_NOTIFY_H

#include "FrontPanel.h"

#include <cstddef>
#include <cstdint>

/* Reads "NOTIFY_SOCKET", "WATCHDOG_USEC" and "WATCHDOG_PID", opens the
 * socket used for every message, and takes the three variables out of
 * the environment, so that the helpers the service starts do not speak
 * for it. */
void NotifyInitialize(void);
/* Closes the socket. */
void NotifyFinalize(void);

/* Once a second, after the panel was driven and published: one datagram
 * with "READY=1" (until it was sent once), "STATUS=" (when the line
 * differs from the one last sent) and "WATCHDOG=1" (when due), or none
 * when there is nothing to say.  It reads the panel as FrontPanel.h and
 * Button.h give it, and whether the database answered as Configuration.h
 * gives it; no database command, no panel access. */
void NotifyTick(void);

/* At the start of an orderly stop: "STOPPING=1". */
void NotifyStopping(void);

/* The status line for a panel: each lamp, with what a lamp that is not
 * off means, then the LED bar (`usage` is the storage usage in per cent
 * the bar shows, or negative when it shows none), e.g. "lamp 0 off,
 * lamp 1 blinking (VPN enabled, not connected), bar 42 %".  Writes at
 * most `size` bytes, NUL included; returns the length the whole line
 * has. */
size_t NotifyFormatStatus(const FrontPanelView &view, int32_t usage, char *text, size_t size);
/* The status line the service sends: NotifyFormatStatus's while the
 * database answers; while it does not, "database not answering" (the
 * lamps and the bar then show its silence, not the network or the disk),
 * with ", panel not answering" when the panel does not either. */
size_t NotifyFormatServiceStatus(const FrontPanelView &view, int32_t usage, bool databaseAnswers, char *text,
                                 size_t size);

/* No socket, nothing sent yet (tests). */
void _NotifyResetState(void);

#endif

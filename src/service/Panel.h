/* SPDX-License-Identifier: MIT */
/*
 * Panel.h - the service's only access to the front-panel hardware.
 *
 * Neither function keeps anything open between calls: each opens its
 * device, does its work and closes it again.  Failures are printed as
 * perror prints them, on standard error (OBLogPerror: with the error
 * priority when that is the journal), each device's once when they start
 * (and again when the step or errno changes), then at most once a minute
 * with their count (PanelReportRepeatedFailures), and the first access
 * that works again says so as a warning: "/dev/mem answers again after N
 * failures", "/dev/i2c-0 answers again after N failures".
 */
#ifndef TEV2UI_PANEL_H
#define TEV2UI_PANEL_H

#include <cstdint>

/* Drives indicator line 0 from bit 0 of `status` and line 1 from bit 1,
 * and reads the button.  Returns 1 while the button is pressed, 0 while
 * it is released, -1 when /dev/mem could not be opened or mapped (then no
 * line was touched). */
int32_t button_led_card_update(uint32_t status);

/* Writes the low 16 bits of `pattern` to the LED bar's expander (a
 * segment is lit while its bit is 0).  Returns the result of the last
 * write (3 when both messages went out), the negative result of the call
 * that failed when setting the address or writing failed, and 0 when
 * /dev/i2c-0 could not be opened, which a caller cannot tell from
 * success. */
int32_t led_bar_update(int32_t pattern);

/* Whether the last led_bar_update reached the expander: false after any
 * failure, an unopened bus among them (its 0 result says nothing). */
bool PanelGetLEDBarAnswered(void);

/* The summary lines of the devices' failures that are due (from the 1 s
 * tick): reads the clock only while failures wait to be said. */
void PanelReportRepeatedFailures(void);

void _PanelResetState(void);

#endif

/* SPDX-License-Identifier: MIT */
/*
 * FleetSchedule.h - when tevfleet tries the broker again.
 *
 * A try that fails doubles the wait before the next, from 1 s to
 * kFleetRetryCeiling.  Tries are made only in the device's own slots:
 * from the moment the connection was lost (or tevfleet started), at its
 * share of the window (FleetSpreadShare x kFleetSpreadWindow), then every
 * window later; a wait ends at the first slot at or after it.  So the
 * devices of a fleet that lost its broker at one moment keep their shares
 * however long the broker stays away, and come back spread over a window,
 * a production run of consecutive serials included.  The first try at
 * start is made at once.
 */
#ifndef FLEET_SCHEDULE_H
#define FLEET_SCHEDULE_H

#include <string_view>

constexpr double kFleetSpreadWindow = 30.0;
constexpr double kFleetRetryCeiling = 240.0;

/* The device's share of the window, from 0 to 1: the delay factor of its
 * serial (GetDelayFactorBySerial, which reads the serial's characters 10
 * and 11), moved by a sixteenth of the window for each step of the
 * serial's next character, `nextDigit` (a hex digit's value, or -1 where
 * the serial has none: the factor alone).  Consecutive serials share the
 * factor's digits or nearly (250 of them span a sixteenth of its range,
 * two seconds of the window); with the next digit they fall evenly over
 * the whole window, and serials whose factors differ keep their spread. */
double FleetSpreadShare(double delayFactor, int nextDigit);

/* The value of the serial's character 12, the one after the factor's
 * digits, as a hex digit; -1 where it is none. */
int FleetSerialNextDigit(std::string_view serial);

/* The wait after `failures` (at least 1) failed tries in a row. */
double FleetBackoff(unsigned failures);

/* The next try, in seconds from the loss (afterLoss) or the start:
 * The window is kFleetSpreadWindow but in tests.  failures == 0 gives the first (the device's first slot after a loss, 0
 * at start); else the first slot at or after lastTry + FleetBackoff. */
double FleetNextTry(double lastTry, unsigned failures, bool afterLoss, double share,
                    double window = kFleetSpreadWindow);

#endif

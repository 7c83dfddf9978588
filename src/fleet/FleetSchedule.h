/* SPDX-License-Identifier: MIT */
/*
 * FleetSchedule.h - when tevfleet tries the broker again.
 *
 * A try that fails doubles the wait before the next, from 1 s to
 * kFleetRetryCeiling.  Tries are made only in the device's own slots:
 * from the moment the connection was lost (or tevfleet started), at its
 * share of the window (delay factor of the serial x kFleetSpreadWindow),
 * then every window later; a wait ends at the first slot at or after it.
 * So the devices of a fleet that lost its broker at one moment keep their
 * shares however long the broker stays away, and come back spread over a
 * window: 250 devices whose factors differ return at most 9 in any
 * second.  The first try at start is made at once.
 */
#ifndef FLEET_SCHEDULE_H
#define FLEET_SCHEDULE_H

constexpr double kFleetSpreadWindow = 30.0;
constexpr double kFleetRetryCeiling = 240.0;

/* The wait after `failures` (at least 1) failed tries in a row. */
double FleetBackoff(unsigned failures);

/* The next try, in seconds from the loss (afterLoss) or the start:
 * The window is kFleetSpreadWindow but in tests.  failures == 0 gives the first (the device's first slot after a loss, 0
 * at start); else the first slot at or after lastTry + FleetBackoff. */
double FleetNextTry(double lastTry, unsigned failures, bool afterLoss, double delayFactor,
                    double window = kFleetSpreadWindow);

#endif

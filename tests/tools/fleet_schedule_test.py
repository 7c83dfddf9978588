#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# fleet_schedule on a known fleet: for each schedule the largest number of
# helper starts in one second, with the per-device delay and without it,
# must be what the schedule's rule gives when worked out here on its own.
#
#   fleet_schedule_test.py FLEET_SCHEDULE
#
# The rule: a device's 1 s tick falls at its phase within each second; a
# schedule of interval I, looking L seconds ahead, with a delay of up to D
# seconds, starts its helper at the first tick at or after the moment
# I * n - L - D * f, where the delay factor f is the serial's characters
# 10 and 11 read as hexadecimal, divided by 256.
import collections
import math
import os
import subprocess
import sys
import tempfile

# (row of the tool's table, interval, lead, largest delay): the service's
# IP check every 15 minutes with the network update a minute ahead of it,
# and the hourly VPN check.
SCHEDULES = [
    ("--update-network, ipRecoveryInterval 15 min", 900, 60, 120),
    ("--update-network, PlixNet only (900 s)", 900, 60, 120),
    ("--recover-vpn check, hourly", 3600, 0, 300),
]
PHASES = (0.0, 0.25, 0.5, 0.75)


def known_fleet():
    """(serial, phase) pairs, each device at one of four phases: delay
    digits spread over the range, a run of neighbours, a crowd with one
    digit pair, and one whose moment falls within a second, so that its
    tick's phase decides which second it starts in."""
    digits = list(range(0, 256, 17)) + [0x80, 0x81, 0x82, 0x83] + [0x40] * 9 + [0x41] * 8
    return [("TEV2-000A1%02X0" % value, PHASES[i % len(PHASES)]) for i, value in enumerate(digits)]


def start_second(delay_factor, phase, interval, lead, max_delay):
    """The whole second, relative to a multiple of the interval, in which
    the device starts the helper for that multiple."""
    due = -lead - max_delay * delay_factor
    ticks_after_first = math.ceil(due + interval / 2 - phase)
    return math.floor(-interval / 2 + phase + ticks_after_first)


def peak(fleet, schedule, with_delay):
    _, interval, lead, max_delay = schedule
    starts = collections.Counter(
        start_second(int(serial[10:12], 16) / 256 if with_delay else 0, phase, interval, lead, max_delay)
        for serial, phase in fleet)
    return max(starts.values())


def main():
    tool = sys.argv[1]
    fleet = known_fleet()
    with tempfile.NamedTemporaryFile("w", suffix=".fleet") as listing:
        listing.write("".join("%s %g\n" % device for device in fleet))
        listing.flush()
        out = subprocess.run([tool, "--serials", listing.name], check=True, capture_output=True, text=True).stdout
    rows = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[-1].isdigit() and fields[-2].isdigit():
            rows[line[:48].strip()] = (int(fields[-2]), int(fields[-1]))
    failed = []
    if not out.startswith("%d devices of " % len(fleet)):
        failed.append("the tool read another fleet: %r" % out.splitlines()[0])
    for schedule in SCHEDULES:
        expected = (peak(fleet, schedule, True), peak(fleet, schedule, False))
        if rows.get(schedule[0]) != expected:
            failed.append("%s: the tool says %s, the rule gives %s (with delay, without)" %
                          (schedule[0], rows.get(schedule[0]), expected))
    # A listing that is not one must not pass for a fleet.
    with tempfile.NamedTemporaryFile("w", suffix=".fleet") as listing:
        listing.write("TEV2-000A1800 1.5\n")
        listing.flush()
        refused = subprocess.run([tool, "--serials", listing.name], capture_output=True, text=True)
    if refused.returncode == 0:
        failed.append("a phase of 1.5 was taken")
    for failure in failed:
        print("FAIL: " + failure, file=sys.stderr)
    if failed:
        print(out, file=sys.stderr)
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# A fake fleet on an MQTT broker, as the devices' tevfleet would publish
# it: for tests and benches of the fleet page, not a device.
#
#   fake_fleet.py HOST PORT COUNT [--changes N] [--seconds S] [--prefix P]
#
# Publishes COUNT devices (serials P0000, P0001, ...) with retained
# presence and state, each with a mix of what the page's filters pick
# (see status() below), then for S seconds (0 by default) N panel changes
# a second, on devices drawn at random.  Plain TCP: a broker of the test's
# own.
import argparse
import json
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mqtt_publish import Publisher  # noqa: E402


def status(index):
    """What device `index` shows: (online, panel fields, events)."""
    now = time.time()
    online = "0" if index % 10 == 9 else "1"
    line0 = "on" if index % 7 == 1 else "off"
    line1 = "off" if line0 == "on" else ("blinking" if index % 5 == 2 else "on")
    lit = 9 + index % 2 if index % 4 == 3 else index % 9
    panel = {"line0": line0, "line1": line1, "ledBar": "usage", "ledBarLit": str(lit),
             "ledBarEdge": "TRUE" if index % 3 == 0 else "FALSE", "button": "released", "buttonHeld": "0",
             "panelAnswered": "TRUE", "lastChange": "%.3f" % (now - 978307200)}
    events = [{"seq": 1, "time": now - 120, "event": "service-start"}]
    if index % 9 == 4:
        events.append({"seq": 2, "time": now - 60, "event": "erase", "held": 6})
    return online, panel, events


def state_payload(serial, panel):
    return json.dumps({"serial": serial, "time": time.time(), "panel": panel})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("count", type=int)
    parser.add_argument("--changes", type=float, default=0)
    parser.add_argument("--seconds", type=float, default=0)
    parser.add_argument("--prefix", default="FAKE-")
    options = parser.parse_args()

    publisher = Publisher(options.host, options.port, "fake-fleet-%d" % os.getpid())
    panels = []
    for index in range(options.count):
        serial = "%s%04d" % (options.prefix, index)
        online, panel, events = status(index)
        panels.append(panel)
        publisher.publish("tev/%s/online" % serial, online, retain=True)
        publisher.publish("tev/%s/state" % serial, state_payload(serial, panel), retain=True)
        for event in events:
            publisher.publish("tev/%s/events" % serial, json.dumps(dict(event, serial=serial)))
    # QoS 1 at the end: the broker has taken everything before it.
    publisher.publish("tev/%s0000/online" % options.prefix, "0" if options.count and status(0)[0] == "0" else "1",
                      retain=True, qos=1)
    print("fake_fleet: %d devices published" % options.count, flush=True)

    end = time.monotonic() + options.seconds
    interval = 1 / options.changes if options.changes else 0
    changes = 0
    next_change = time.monotonic()
    while options.changes and time.monotonic() < end:
        index = random.randrange(options.count)
        panel = panels[index]
        panel["ledBarLit"] = str(random.randrange(11))
        panel["line1"] = random.choice(["on", "blinking"]) if panel["line0"] == "off" else "off"
        panel["lastChange"] = "%.3f" % (time.time() - 978307200)
        serial = "%s%04d" % (options.prefix, index)
        publisher.publish("tev/%s/state" % serial, state_payload(serial, panel), retain=True)
        changes += 1
        next_change += interval
        pause = next_change - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    if changes:
        print("fake_fleet: %d changes in %.0f s" % (changes, options.seconds), flush=True)
    publisher.close()


if __name__ == "__main__":
    main()

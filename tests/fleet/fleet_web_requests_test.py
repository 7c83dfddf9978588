#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# fleet_web without a browser, against a broker of the test's own
# (mosquitto, plain TCP) and fleet_web --plain on free ports: what the
# devices' messages become on the page's event stream.  Whatever a device
# (or anyone who can publish) sends, every event of the stream is one
# well-formed JSON object and only the fields the page draws reach it; an
# event delivered twice is kept once; a device's events are bounded; a
# stream opened late gets everything at once; the server's refusals are
# panel_web's.
#
#   fleet_web_requests_test.py BUILD_DIR
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "support"))
from local_ports import free_port, wait_port  # noqa: E402
from mqtt_publish import Publisher  # noqa: E402

build = sys.argv[1]
if not os.access("/usr/sbin/mosquitto", os.X_OK):
    print("SKIP: mosquitto is not installed (scripts/setup.sh installs it)")
    sys.exit(77)
work = tempfile.mkdtemp(prefix="tev2ui-fleet-web.")
processes = []
failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, file=sys.stderr)


class Stream:
    """One /events stream, read event by event."""

    def __init__(self, port):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        self.connection.request("GET", "/events")
        self.response = self.connection.getresponse()
        self.devices, self.events = {}, []

    def next_batch(self):
        data = []
        while True:
            line = self.response.fp.readline().decode()
            if line == "":
                raise RuntimeError("the stream ended")
            if line == "\n" and data:
                break
            if line.startswith("data: "):
                data.append(line[6:].rstrip("\n"))
        if len(data) != 1:
            fail("an event of %d data lines" % len(data))
        try:
            batch = json.loads(data[0])
        except ValueError as error:
            fail("not JSON (%s): %r" % (error, data[0][:200]))
            return None
        for device in batch["devices"]:
            self.devices[device["serial"]] = device
        self.events += batch["events"]
        return batch

    def until(self, what, condition, seconds=5):
        deadline = time.monotonic() + seconds
        while not condition():
            if time.monotonic() > deadline:
                fail("within %g s: %s" % (seconds, what))
                return False
            self.next_batch()
        return True

    def close(self):
        self.connection.close()


def main():
    broker_port, port = free_port(), free_port()
    with open(os.path.join(work, "broker.conf"), "w") as conf:
        conf.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % broker_port)
    processes.append(subprocess.Popen(["/usr/sbin/mosquitto", "-c", os.path.join(work, "broker.conf")],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    wait_port(broker_port)
    processes.append(subprocess.Popen([os.path.join(build, "tools/fleet_web"), "--plain", "--broker", "127.0.0.1",
                                       "--broker-port", str(broker_port), "--port", str(port),
                                       "--client-id", "fleet-web-requests"],
                                      stdout=open(os.path.join(work, "web.log"), "w"), stderr=subprocess.STDOUT))
    wait_port(port)
    publisher = Publisher("127.0.0.1", broker_port, "requests-test")
    stream = Stream(port)

    def publish(topic, payload, retain=False):
        publisher.publish(topic, payload, retain=retain, qos=1)

    # ---- Hostile or broken messages: dropped, or only their drawn fields ----
    hostile = "\n\ndata: {\"devices\":[]}\n\n</script><img src=x onerror=alert(1)>\u2028\x01"
    cases = [
        ("tev/BAD-JSON/state", '{"time":1,"panel":{"line0":"on"'),
        ("tev/BAD-PANEL/state", '{"time":1,"panel":"on"}'),
        ("tev/NO-TIME/state", '{"panel":{"line0":"on"}}'),
        ("tev/BAD-ONLINE/online", "yes"),
        ("tev/NO-SEQ/events", '{"time":1,"event":"erase"}'),
        ("tev/DEEP/state", '{"time":1,"panel":{"a":' + "[" * 50 + "]" * 50 + "}}"),
        ("tev/HUGE/state", '{"time":1,"panel":{"line0":"' + "x" * 9000 + '"}}'),
        ("tev/a b/online", "1"),
        ("tev/BAD-NUMBER/state", '{"time":NaN,"panel":{}}'),
        ("tev/LONE-SURROGATE/state", '{"time":1,"panel":{"line0":"\\ud800"}}'),
    ]
    for topic, payload in cases:
        publish(topic, payload)
    publish("tev/ODD/state", json.dumps({"serial": "SOMEONE-ELSE", "time": 5.5, "panel": {
        "line0": hostile, "ledBarLit": 7, "nested": {"x": "y"}, "line1": "on"}}))
    publish("tev/ODD/events", json.dumps({"serial": "SOMEONE-ELSE", "seq": 1, "time": 6, "event": hostile,
                                          "held": 6, "nested": {"x": 1}, "list": [1]}))
    stream.until("the odd device's state and event", lambda: "ODD" in stream.devices and stream.events)
    for topic, _ in cases:
        serial = topic.split("/")[1]
        if serial in stream.devices:
            fail("a device from a broken message: %s" % topic)
    odd = stream.devices.get("ODD", {})
    if odd.get("panel") != {"line0": hostile, "line1": "on"}:
        fail("the odd device's panel: %r (only its text fields, verbatim)" % odd.get("panel"))
    if odd.get("time") != 5.5:
        fail("the state's time: %r" % odd.get("time"))
    if stream.events and stream.events[0] != {"serial": "ODD", "seq": 1, "time": 6, "event": hostile, "held": 6}:
        fail("the odd event, as the page gets it: %r (the topic's serial, no nested fields)" % stream.events[0])
    if "SOMEONE-ELSE" in stream.devices or any(e["serial"] != "ODD" for e in stream.events):
        fail("a payload's serial was believed over the topic's")

    # ---- Events: once per seq and time, in order, the newest 50 ----
    for seq in range(1, 61):
        payload = json.dumps({"seq": seq, "time": 1000 + seq, "event": "transfer-start"})
        publish("tev/MANY/events", payload)
        if seq % 10 == 0:
            publish("tev/MANY/events", payload)  # QoS 1 delivers again
    # A device whose database was reset counts from 1 again, later.
    publish("tev/MANY/events", json.dumps({"seq": 1, "time": 5000, "event": "service-start"}))
    stream.until("the events of MANY", lambda: any(e["time"] == 5000 for e in stream.events if e["serial"] == "MANY"))
    many = [(e["seq"], e["time"]) for e in stream.events if e["serial"] == "MANY"]
    # (What one batch covers may be past the bound: the stream sends what
    # is kept.)
    if len(many) != len(set(many)) or not {(60, 1060), (1, 5000)} <= set(many):
        fail("MANY's events on the stream: %d, %d distinct, with the last two: %s" %
             (len(many), len(set(many)), {(60, 1060), (1, 5000)} <= set(many)))

    # ---- Presence, and a stream opened late: everything, the bound kept ----
    publish("tev/ODD/online", "1", retain=True)
    stream.until("ODD online", lambda: stream.devices["ODD"]["online"] == "1")
    publish("tev/ODD/online", "0", retain=True)
    stream.until("ODD offline", lambda: stream.devices["ODD"]["online"] == "0")
    late = Stream(port)
    batch = late.next_batch()
    if batch and not batch["full"]:
        fail("a new stream's first batch is not the whole fleet")
    if set(late.devices) != {"ODD", "MANY"} or late.devices["ODD"]["online"] != "0":
        fail("a late stream's fleet: %r" % sorted(late.devices))
    kept = sorted(e["seq"] for e in late.events if e["serial"] == "MANY" and e["time"] < 5000)
    if kept != list(range(12, 61)):
        fail("MANY's events kept: %s (the newest 50: 12 to 60 and the restarted 1)" % kept[:5])
    late.close()
    stream.close()
    publisher.close()

    # ---- The server's refusals, as panel_web's ----
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    connection.request("GET", "/", headers={"Host": "fleet.example.com"})
    answer = connection.getresponse()
    answer.read()
    if answer.status != 403:
        fail("a page asked for by another name: %d" % answer.status)
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    connection.request("GET", "/")
    answer = connection.getresponse()
    page = answer.read().decode()
    if answer.status != 200 or answer.getheader("X-Frame-Options") != "DENY" or "fleet.js" not in page:
        fail("the page: %d, X-Frame-Options %r" % (answer.status, answer.getheader("X-Frame-Options")))
    for asset in ("/fleet.js", "/fleet.css", "/panel.css", "/panel_draw.js"):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        connection.request("GET", asset)
        answer = connection.getresponse()
        answer.read()
        if answer.status != 200:
            fail("%s: %d" % (asset, answer.status))


try:
    main()
finally:
    for process in processes:
        process.terminate()
        process.wait()
    if failures:
        with open(os.path.join(work, "web.log")) as log:
            print("--- fleet_web:\n" + log.read(), file=sys.stderr)
    shutil.rmtree(work, ignore_errors=True)
print("FAIL" if failures else "PASS")
sys.exit(1 if failures else 0)

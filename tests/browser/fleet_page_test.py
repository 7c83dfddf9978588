#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# The fleet page in a real browser (headless Chromium over WebDriver),
# against a running fleet_web and its broker; fleet_page_test.sh starts
# them.  The devices are the fake fleet's (tests/fleet/fake_fleet.py),
# whose status() says what each one shows.
#
#   fleet_page_test.py URL BROKER_PORT SCREENSHOT_DIR
import json
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "fleet"))
from fake_fleet import status, state_payload  # noqa: E402
from mqtt_publish import Publisher  # noqa: E402
from panel_page_test import Failure, in_browser, text, wait_until  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402

COUNT = 24
SERIALS = ["FAKE-%04d" % index for index in range(COUNT)]


def connect(port):
    deadline = time.monotonic() + 5
    while True:
        try:
            return Publisher("127.0.0.1", port, "fleet-page-test")
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def seed(publisher):
    for index, serial in enumerate(SERIALS):
        online, panel, events = status(index)
        publisher.publish("tev/%s/online" % serial, online, retain=True, qos=1)
        publisher.publish("tev/%s/state" % serial, state_payload(serial, panel), retain=True, qos=1)
        for event in events:
            publisher.publish("tev/%s/events" % serial, json.dumps(dict(event, serial=serial)), qos=1)


def expected(flag):
    """The serials the fake fleet's status() gives `flag`, by the rules the
    page is to apply (docs/fleet.md)."""
    picked = set()
    for index, serial in enumerate(SERIALS):
        online, panel, events = status(index)
        if {"offline": online != "1",
            "unreachable": panel["line0"] == "on",
            "vpnDown": panel["line1"] == "blinking",
            "storage": int(panel["ledBarLit"]) >= 9,
            "erased": any(e["event"] in ("erase", "factory-reset") for e in events)}[flag]:
            picked.add(serial)
    return picked


def shown(driver):
    return set(driver.execute_script(
        "return [...document.querySelectorAll('#grid .device')].filter(c => !c.hidden)"
        "  .map(c => c.dataset.serial);"))


def card(driver, serial):
    return driver.find_element(By.CSS_SELECTOR, '#grid .device[data-serial="%s"]' % serial)


def lit_segments(driver, scope):
    return len(driver.find_elements(By.CSS_SELECTOR, scope + " .ledbar .segment.on"))


def tick(driver, flag, on):
    box = driver.find_element(By.CSS_SELECTOR, 'input[data-filter="%s"]' % flag)
    if box.is_selected() != on:
        box.click()


def grid_and_filters(driver):
    wait_until("every device in the grid", lambda: shown(driver) == set(SERIALS), 10)
    # Drawn small as on the panel: FAKE-0007 shows 10 of the bar's steps
    # (no edge), FAKE-0001 lamp 0 steady (unreachable).
    if lit_segments(driver, '#grid .device[data-serial="FAKE-0007"]') != 10:
        raise Failure("FAKE-0007's small bar does not show its ten steps")
    if card(driver, "FAKE-0001").find_element(By.CSS_SELECTOR, ".lamp.red").get_attribute("data-level") != "1":
        raise Failure("FAKE-0001's small lamp 0 is not lit")
    if card(driver, "FAKE-0009").get_attribute("data-online") != "0":
        raise Failure("FAKE-0009, published offline, is not marked so")
    for flag in ("offline", "unreachable", "vpnDown", "storage", "erased"):
        want = expected(flag)
        if not want or want == set(SERIALS):
            raise Failure("the fake fleet does not tell %s apart" % flag)
        tick(driver, flag, True)
        wait_until("the filter %s picks %s (shows %s)" % (flag, sorted(want), sorted(shown(driver))),
                   lambda: shown(driver) == want, 3)
        tick(driver, flag, False)
    # Two ticked: both must hold.
    tick(driver, "storage", True)
    tick(driver, "vpnDown", True)
    both = expected("storage") & expected("vpnDown")
    wait_until("storage and VPN down together", lambda: shown(driver) == both, 3)
    driver.save_screenshot(os.path.join(shots, "fleet-filtered.png"))
    tick(driver, "storage", False)
    tick(driver, "vpnDown", False)
    wait_until("every device again", lambda: shown(driver) == set(SERIALS), 3)


def changes(driver, publisher):
    # A change of a device's panel reaches its card; so does going offline,
    # and the offline filter follows.
    serial = "FAKE-0005"
    panel = dict(status(5)[1], ledBarLit="10", ledBarEdge="FALSE", line1="on")
    publisher.publish("tev/%s/state" % serial, state_payload(serial, panel), retain=True, qos=1)
    wait_until("the change on the page", lambda: lit_segments(driver, '#grid .device[data-serial="%s"]' % serial) == 10, 3)
    publisher.publish("tev/%s/online" % serial, "0", retain=True, qos=1)
    wait_until("the device marked offline", lambda: card(driver, serial).get_attribute("data-online") == "0", 3)
    if card(driver, serial).find_element(By.CSS_SELECTOR, ".presence").text != "offline":
        raise Failure("the offline device's card does not say offline")
    tick(driver, "offline", True)
    wait_until("the offline filter takes it", lambda: serial in shown(driver), 3)
    tick(driver, "offline", False)
    # A device the page has not seen yet appears.
    publisher.publish("tev/NEW-1/online", "1", retain=True, qos=1)
    wait_until("a new device in the grid", lambda: "NEW-1" in shown(driver), 3)


def opened(driver, publisher):
    # Opened, a device's panel is drawn large as the panel page draws it:
    # FAKE-0002's lamp 1 blinks (VPN enabled, not connected).
    def lamp_levels(lamp, seconds):
        levels = set()
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            levels.add(driver.find_element(By.ID, lamp).get_attribute("data-level"))
            time.sleep(0.1)
        return levels

    card(driver, "FAKE-0002").click()
    wait_until("the device opened", lambda: driver.find_element(By.ID, "opened").is_displayed(), 3)
    if text(driver, "opened-serial") != "FAKE-0002":
        raise Failure("opened shows %r" % text(driver, "opened-serial"))
    if lamp_levels("lamp1", 2.3) != {"0", "1"}:
        raise Failure("the large lamp 1, published blinking, does not blink")
    # FAKE-0004, erased a minute ago: lamp 1 steady, its bar, its events.
    serial = "FAKE-0004"
    card(driver, serial).click()
    wait_until("the other device opened", lambda: text(driver, "opened-serial") == serial, 3)
    if lamp_levels("lamp1", 0.5) != {"1"} or lamp_levels("lamp0", 0.3) != {"0"}:
        raise Failure("FAKE-0004's large lamps are not lamp 0 dark, lamp 1 steady")
    if lit_segments(driver, "#front") != int(status(4)[1]["ledBarLit"]):
        raise Failure("the large bar shows %d lit" % lit_segments(driver, "#front"))

    def events():
        return driver.execute_script(
            "return [...document.querySelectorAll('#event-list li')].map(i => [i.dataset.event, i.dataset.seq]);")
    wait_until("its events, newest first", lambda: events() == [["erase", "2"], ["service-start", "1"]], 3)
    # Delivered twice (QoS 1 may), shown once; a new one comes first.
    now = time.time()
    for payload in ({"seq": 3, "time": now, "event": "transfer-end", "outcome": "failed"},) * 2:
        publisher.publish("tev/%s/events" % serial, json.dumps(dict(payload, serial=serial)), qos=1)
    wait_until("the new event once", lambda: events() == [["transfer-end", "3"], ["erase", "2"], ["service-start", "1"]], 3)
    if "failed" not in driver.find_element(By.CSS_SELECTOR, '#event-list li[data-seq="3"]').text:
        raise Failure("the transfer's outcome is not shown")
    # Its panel changes while open: the large panel follows.
    panel = dict(status(4)[1], ledBar="reset-warning", button="held", buttonHeld="11")
    publisher.publish("tev/%s/state" % serial, state_payload(serial, panel), retain=True, qos=1)
    wait_until("the hold on the large panel", lambda: text(driver, "button-state") == "pressed, held 11 s", 3)
    wait_until("all ten lit for a reset warning", lambda: lit_segments(driver, "#front") == 10, 3)
    driver.save_screenshot(os.path.join(shots, "fleet-opened.png"))


def main():
    global shots
    url, broker_port, shots = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    publisher = connect(broker_port)
    seed(publisher)

    def session(driver):
        driver.get(url)
        wait_until("the page is live", lambda: text(driver, "connection") == "live", 10)
        grid_and_filters(driver)
        changes(driver, publisher)
        opened(driver, publisher)

    try:
        return in_browser("fleet-page-browser.", os.path.join(shots, "failure-fleet.png"), session)
    finally:
        publisher.close()


if __name__ == "__main__":
    sys.exit(main())

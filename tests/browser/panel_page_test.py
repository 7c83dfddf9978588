#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# The panel page in a real browser (headless Chromium over WebDriver),
# against a running panel_web; panel_page_test.sh starts everything else.
#
#   panel_page_test.py demo   URL SCREENSHOT_DIR   the demo (scripts/run.sh)
#   panel_page_test.py device URL SCREENSHOT_DIR REDIS_CLI...
#                                                  a device's published panel
#
# The page keeps every change of the board it received in
# window.panelHistory ({t, lamps, lit, button}); blinking is checked there,
# so that no change is missed between two looks.
import os
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

# Usage 42 %: segments 9 to 6; the edge (segment 6) blinks while logging.
USAGE_42 = 0b1111000000
USAGE_42_EDGE_DARK = 0b1110000000
ALL_TEN = 0b1111111111


class Failure(Exception):
    pass


def start_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", "--window-size=1280,1100", "--user-data-dir=" + profile):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def wait_until(what, condition, seconds):
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure("within %g s: %s" % (seconds, what))
        time.sleep(0.05)


def text(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def history(driver, since=0):
    return driver.execute_script("return window.panelHistory.filter(e => e.t >= arguments[0]);", since)


def page_now(driver):
    return driver.execute_script("return Date.now();")


def lamp_blinked(driver, lamp, since):
    levels = {entry["lamps"][lamp] for entry in history(driver, since)}
    return {0, 1} <= levels


def command_outcome(driver, command):
    """The outcome the page shows for the last run of `command` ("" while
    it runs), or None when the page shows no run of it."""
    return driver.execute_script(
        "const items = [...document.querySelectorAll('#command-list li')]"
        "  .filter(item => item.dataset.command === arguments[0]);"
        "return items.length ? items[items.length - 1].dataset.outcome : null;", command)


def open_page(driver, url):
    driver.get(url)
    wait_until("the page is live", lambda: text(driver, "connection") == "live", 10)


# Controls the page shows that lie outside the viewport or are cut off by
# a box that clips (each named by its id, text or label).
CLIPPED_CONTROLS = """
const viewport = document.documentElement.clientWidth;
const inside = (r, box) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5 &&
                           r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
const clipped = [];
for (const control of document.querySelectorAll("main button, main input")) {
  if (control.getClientRects().length === 0) continue;  // not shown at all (read-only, no logger)
  const r = control.getBoundingClientRect();
  let cut = r.width === 0 || r.height === 0 || r.left < 0 || r.right > viewport;
  for (let box = control.parentElement; box && !cut; box = box.parentElement) {
    if (getComputedStyle(box).overflowX !== "visible" || getComputedStyle(box).overflowY !== "visible")
      cut = !inside(r, box.getBoundingClientRect());
  }
  if (cut)
    clipped.push(control.id || control.textContent.trim() || control.getAttribute("aria-label"));
}
return clipped;
"""


def check_layout(driver, width, shot):
    """At this window width the page needs no horizontal scroll bar and
    shows every control whole; `shot` is where its screenshot goes."""
    driver.set_window_size(width, 1100)
    wait_until("a window %d px wide" % width,
               lambda: driver.execute_script("return window.innerWidth;") == width, 3)
    overflow = driver.execute_script(
        "return document.documentElement.scrollWidth - document.documentElement.clientWidth;")
    if overflow > 0:
        raise Failure("at %d px the page is %d px wider than the window" % (width, overflow))
    driver.save_screenshot(shot)
    clipped = driver.execute_script(CLIPPED_CONTROLS)
    if clipped:
        raise Failure("at %d px these controls are cut off: %s" % (width, ", ".join(clipped)))


# ---- The demo ----

def demo(driver, url, shots):
    open_page(driver, url)
    start = page_now(driver)
    # The panel at rest: lamp 1 blinks (VPN enabled, not connected), lamp 0
    # is dark, the bar shows 42 % with a blinking edge.
    wait_until("lamp 1 blinks at rest", lambda: lamp_blinked(driver, 1, start), 6)
    wait_until("the bar's edge blinks at rest",
               lambda: {USAGE_42, USAGE_42_EDGE_DARK} <= {e["lit"] for e in history(driver, start)}, 6)
    if any(e["lamps"][0] == 1 for e in history(driver, start)):
        raise Failure("lamp 0 lit at rest")
    lit = driver.find_elements(By.CSS_SELECTOR, "#ledbar .segment.on")
    if len(lit) not in (3, 4):
        raise Failure("the bar draws %d lit segments for 42 %%" % len(lit))
    wait_until("the database values", lambda: text(driver, "db-serial") == "TEV2-000A1B80", 5)
    if text(driver, "db-usage") != "42 %" or text(driver, "db-reachability") != "global":
        raise Failure("database values: usage %r, reachability %r" %
                      (text(driver, "db-usage"), text(driver, "db-reachability")))
    # The database as the person knows it; its path on hovering.
    endpoint = driver.find_element(By.ID, "db-endpoint")
    if endpoint.text != "the demo's database" or not endpoint.get_attribute("title").endswith("/tmp/redis.sock"):
        raise Failure("the database is named %r (tooltip %r)" % (endpoint.text, endpoint.get_attribute("title")))
    for width in (900, 1400):
        check_layout(driver, width, os.path.join(shots, "panel-demo-%d.png" % width))
    driver.set_window_size(1280, 1100)

    # A writable card, inserted with the page's control: the transfer tool
    # starts and lamp 0 blinks while it runs.
    inserted = page_now(driver)
    driver.find_element(By.CSS_SELECTOR, '#database button[data-action="card"][data-value="writable"]').click()
    wait_until("the transfer tool on the page",
               lambda: command_outcome(driver, "TevTransfer --backup-data --update-firmware") is not None, 5)
    wait_until("lamp 0 blinks during the transfer", lambda: lamp_blinked(driver, 0, inserted), 6)
    wait_until("the card shown present", lambda: "present TRUE" in text(driver, "db-card"), 3)

    # The space key holds the button as long as it is down (here a short
    # press, which asks for nothing).
    def board_button(since):
        entries = history(driver, since)
        return entries[-1]["button"] if entries else None

    keyed = page_now(driver)
    ActionChains(driver).key_down(Keys.SPACE).perform()
    wait_until("space presses the board's button", lambda: board_button(keyed) is True, 2)
    released = page_now(driver)
    ActionChains(driver).key_up(Keys.SPACE).perform()
    wait_until("letting go of space releases it", lambda: board_button(released) is False, 2)
    time.sleep(1.2)  # a 1 s tick of the service sees the button released

    # The button, held 6.5 s with a real pointer press: the hint turns to
    # an erase from the fifth second, all ten segments blink, and on the
    # release the erase helper starts.
    button = driver.find_element(By.ID, "button")
    pressed = page_now(driver)
    ActionChains(driver).click_and_hold(button).perform()
    wait_until("the board shows the button pressed", lambda: button.get_attribute("data-pressed") == "true", 2)
    wait_until("the page counts the hold",
               lambda: text(driver, "button-state").startswith("pressed, held 2 s"), 4)
    wait_until("the erase hint", lambda: text(driver, "button-hint") == "release now: erase the logged data", 5)
    wait_until("all ten segments while held", lambda: any(e["lit"] == ALL_TEN for e in history(driver, pressed)), 3)
    driver.save_screenshot(os.path.join(shots, "panel.png"))
    remaining = 6.5 - (page_now(driver) - pressed) / 1000
    time.sleep(max(0, remaining))
    ActionChains(driver).release(button).perform()
    wait_until("the button released", lambda: text(driver, "button-state") == "released", 2)
    wait_until("the erase helper on the page", lambda: command_outcome(driver, "TevSudo --erase-data") is not None, 5)
    if command_outcome(driver, "TevSudo --reset-to-factory-defaults") is not None:
        raise Failure("a factory reset after a hold of 6.5 s")
    wait_until("the erase helper's exit on the page",
               lambda: command_outcome(driver, "TevSudo --erase-data") == "exit 0", 5)
    driver.save_screenshot(os.path.join(shots, "panel-after-erase.png"))


# ---- A device ----

def device(driver, url, shots, redis_cli):
    def publish(*fields):
        subprocess.run(redis_cli + ["HSET", "frontPanel.info", *fields], check=True, stdout=subprocess.DEVNULL)

    open_page(driver, url)
    if driver.find_element(By.ID, "button").is_enabled():
        raise Failure("the button can be pressed in the read-only page")
    if driver.find_element(By.ID, "database").is_displayed():
        raise Failure("database controls in the read-only page")
    wait_until("the published fields",
               lambda: driver.find_elements(By.CSS_SELECTOR, '#pub-fields tr[data-field="line0"]'), 5)
    for width in (900, 1400):
        check_layout(driver, width, os.path.join(shots, "panel-device-%d.png" % width))
    driver.set_window_size(1280, 1100)

    # Over more than one blink period: lamp 0 blinks, lamp 1 stays lit, and
    # the bar's edge blinks (four segments lit, three in odd seconds).
    seen = {"lamp0": set(), "lamp1": set(), "bar": set()}
    deadline = time.monotonic() + 2.4
    while time.monotonic() < deadline:
        shown = driver.execute_script(
            "return [document.getElementById('lamp0').dataset.level, document.getElementById('lamp1').dataset.level,"
            "        document.querySelectorAll('#ledbar .segment.on').length];")
        for name, value in zip(("lamp0", "lamp1", "bar"), shown):
            seen[name].add(value)
        time.sleep(0.1)
    if seen["lamp0"] != {"0", "1"}:
        raise Failure("lamp 0, published blinking, shows %s" % sorted(seen["lamp0"]))
    if seen["lamp1"] != {"1"}:
        raise Failure("lamp 1, published on, shows %s" % sorted(seen["lamp1"]))
    if seen["bar"] != {3, 4}:
        raise Failure("ledBarLit 4 with an active edge draws %s segments" % sorted(seen["bar"]))
    driver.save_screenshot(os.path.join(shots, "panel-device.png"))

    # The service counts a hold: the page follows what is published.
    publish("ledBar", "erase-warning", "button", "held", "buttonHeld", "6")
    wait_until("the published hold", lambda: text(driver, "button-state") == "pressed, held 6 s", 3)
    wait_until("the erase hint", lambda: text(driver, "button-hint") == "release now: erase the logged data", 1)
    publish("ledBar", "reset-warning", "buttonHeld", "11")
    wait_until("all ten lit for a reset warning",
               lambda: len(driver.find_elements(By.CSS_SELECTOR, "#ledbar .segment.on")) == 10, 3)
    # Nothing on the page changes the device.
    status = driver.execute_script(
        "return fetch('/button?state=press', {method: 'POST', headers: {'X-Panel-Control': '1'}})"
        ".then(r => r.status);")
    if status != 404:
        raise Failure("the read-only page's server took a button press (status %s)" % status)


def in_browser(profile_prefix, failure_shot, session):
    """session(driver) in a browser with a profile of its own; the exit
    status, after PASS, or after FAIL and the screenshot failure_shot."""
    with tempfile.TemporaryDirectory(prefix=profile_prefix) as profile:
        driver = start_browser(profile)
        try:
            session(driver)
        except (Failure, WebDriverException) as failure:
            driver.save_screenshot(failure_shot)
            print("FAIL: %s" % failure, file=sys.stderr)
            return 1
        finally:
            driver.quit()
    print("PASS")
    return 0


def main():
    case, url, shots = sys.argv[1:4]
    os.makedirs(shots, exist_ok=True)

    def session(driver):
        if case == "demo":
            demo(driver, url, shots)
        else:
            device(driver, url, shots, sys.argv[4:])

    return in_browser("panel-page-browser.", os.path.join(shots, "failure-%s.png" % case), session)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# The fleet on this machine: the broker as shipped (dist/fleet, Debian's
# mosquitto, certificates of make-certificates.sh), three simulated
# devices, each Tev2UI-sim with its own redis-server and tevfleet in a
# mount namespace of its own at the service's fixed endpoints
# (fleet_device.sh), fleet_web with its certificate, and the page in
# headless Chromium:
#   - every device reaches the page, online, with its panel;
#   - a change of a device's panel reaches the page;
#   - the ACL holds: a device's certificate cannot publish as another;
#   - the broker restarted loses no event (the service restarted while
#     it is down: its stop and start events arrive, once each, no seq lost);
#   - a device whose tevfleet is killed, and one that froze (its
#     connection silent, as after a power cut), go offline.  Keep-alive
#     5 s (tevfleet's least): the broker gives a silent connection 7.5 s;
#     the waits below are guards against a hang (20 s), and the times
#     taken are printed.
# Root (mount and network namespaces); skips (77) without, or without
# Chromium or mosquitto.  All of it in a network namespace of its own, so
# the broker has its port 8883.
#
#   three_devices_test.py BUILD_DIR SOURCE_DIR
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
here = os.path.dirname(os.path.abspath(__file__))
SERIALS = ["TEV2-0001", "TEV2-0002", "TEV2-0003"]
KEEPALIVE = 5


def skip(why):
    print("SKIP: " + why)
    sys.exit(77)


for program in ("/usr/bin/chromium", "/usr/bin/chromedriver", "/usr/sbin/mosquitto", "/usr/bin/openssl"):
    if not os.access(program, os.X_OK):
        skip("%s is not installed (scripts/setup.sh)" % program)
if os.geteuid() != 0:
    skip("needs root for the devices' mount namespaces")
if os.environ.get("TEV2UI_FLEET_NETWORK") != "1":
    if subprocess.run(["unshare", "-mn", "true"]).returncode != 0:
        skip("no mount and network namespaces can be made here")
    os.execvpe("unshare", ["unshare", "-n", sys.executable] + sys.argv,
               dict(os.environ, TEV2UI_FLEET_NETWORK="1"))
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

sys.path.insert(0, os.path.join(source, "tests", "browser"))
sys.path.insert(0, here)
from mqtt_publish import Publisher  # noqa: E402
from panel_page_test import Failure, start_browser, wait_until  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

work = tempfile.mkdtemp(prefix="tev2ui-three-devices.")
children = []
roles = {}  # "broker", "web": the processes the scenario acts on
failed = []


def start(arguments, log, **options):
    process = subprocess.Popen(arguments, stdout=open(os.path.join(work, log), "a"), stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL, **options)
    children.append(process)
    return process


def wait_file(path, seconds=20):
    wait_until(path + " written", lambda: os.path.exists(path), seconds)


# ---- The broker as shipped ----

certs = os.path.join(work, "certs")
subprocess.run([os.path.join(source, "dist/fleet/make-certificates.sh"), "--broker", "localhost", "--broker",
                "127.0.0.1", certs, *SERIALS], check=True, stdout=subprocess.DEVNULL)
etc = os.path.join(work, "etc")
os.makedirs(os.path.join(etc, "conf.d"))
os.makedirs(os.path.join(etc, "fleet"))
os.makedirs(os.path.join(work, "lib"))
for name in ("ca.crt", "broker.crt", "broker.key"):
    shutil.copy(os.path.join(certs, name), os.path.join(etc, "fleet"))
shutil.copy(os.path.join(source, "dist/fleet/acl"), os.path.join(etc, "fleet"))
with open(os.path.join(source, "dist/fleet/mosquitto.conf")) as shipped:
    conf = shipped.read().replace("/etc/mosquitto/", etc + "/")
with open(os.path.join(etc, "conf.d", "tev-fleet.conf"), "w") as out:
    out.write(conf)
with open(os.path.join(etc, "mosquitto.conf"), "w") as out:
    # As Debian's main file includes the example; root stays root (the
    # account "mosquitto" could not read the test's directory).
    out.write("user root\npersistence true\npersistence_location %s/lib/\nlog_type all\ninclude_dir %s/conf.d\n"
              % (work, etc))


def broker_log():
    with open(os.path.join(work, "broker.log"), errors="replace") as log:
        return log.read()


def start_broker():
    roles["broker"] = start(["/usr/sbin/mosquitto", "-c", os.path.join(etc, "mosquitto.conf")], "broker.log")
    wait_until("the broker listening", lambda: subprocess.run(
        ["ss", "-Hltn", "sport = :8883"], capture_output=True, text=True).stdout.strip(), 20)


# ---- The devices ----

def device_dir(serial):
    return os.path.join(work, serial)


def start_device(serial):
    directory = device_dir(serial)
    tls = os.path.join(directory, "tls")
    shutil.copytree(os.path.join(certs, "devices", serial), tls)
    os.chmod(os.path.join(tls, "device.key"), 0o600)
    start(["unshare", "-m", "--propagation", "private", os.path.join(here, "fleet_device.sh"), build, source,
           directory, serial, str(KEEPALIVE)], serial + ".log")
    wait_file(os.path.join(directory, "ready"))


def device_pid(serial, name):
    pid = None
    with open(os.path.join(device_dir(serial), "pids")) as pids:
        for line in pids:
            kind, number = line.split()
            if kind == name:
                pid = int(number)
    return pid


def device_cli(serial, *arguments):
    """redis-cli in the device's own /tmp."""
    return subprocess.run(["nsenter", "-m", "-t", str(device_pid(serial, "redis")), "redis-cli", "-s",
                           "/tmp/redis.sock", *arguments], check=True, capture_output=True, text=True).stdout


def device_log(serial):
    out = []
    for name in ("tevfleet.log", "service.log"):
        path = os.path.join(device_dir(serial), name)
        if os.path.exists(path):
            with open(path, errors="replace") as log:
                out.append("--- %s %s (end):\n%s" % (serial, name, "".join(log.readlines()[-25:])))
    return "\n".join(out)


# ---- The page ----

def card(driver, serial):
    found = driver.find_elements(By.CSS_SELECTOR, '#grid .device[data-serial="%s"]' % serial)
    return found[0] if found else None


def online(driver, serial):
    found = card(driver, serial)
    return found.get_attribute("data-online") if found else None


def small_bar(driver, serial):
    return len(driver.find_elements(By.CSS_SELECTOR, '#grid .device[data-serial="%s"] .segment.on' % serial))


def opened_events(driver, serial):
    found = card(driver, serial)
    if not found:
        return []
    found.click()
    return driver.execute_script(
        "return [...document.querySelectorAll('#event-list li')].filter(i => i.dataset.seq)"
        "  .map(i => [i.dataset.event, Number(i.dataset.seq)]).reverse();")


def check(what, condition):
    if not condition:
        raise Failure(what)


def scenario(driver, port):
    driver.get("http://127.0.0.1:%d/" % port)
    wait_until("the page is live", lambda: driver.find_element(By.ID, "connection").text == "live", 10)
    # Every device, online, its panel: reachable with the VPN connected
    # lights lamp 1; usage 42 % lights four steps.
    wait_until("three devices online on the page", lambda: all(online(driver, s) == "1" for s in SERIALS), 30)
    wait_until("their panels", lambda: all(small_bar(driver, s) == 4 for s in SERIALS), 10)

    # A change on one device reaches the page, and only its card.
    device_cli("TEV2-0002", "HSET", "logger.state", "usage", "95")
    wait_until("the usage of 95 % on the page", lambda: small_bar(driver, "TEV2-0002") == 10, 10)
    check("another device's card changed", small_bar(driver, "TEV2-0001") == 4)

    # The ACL: with its own certificate TEV2-0001 publishes as TEV2-0002,
    # then under its own serial; the broker passes messages of one client
    # in order, so once the second is on the page the first would be.
    tls = os.path.join(device_dir("TEV2-0001"), "tls")
    # (The broker takes the certificate's name as the client ID, so each
    # probe takes over the device's own session for a moment.)
    intruder = Publisher("localhost", 8883, "acl-probe",
                         tls=(os.path.join(tls, "ca.crt"), os.path.join(tls, "device.crt"),
                              os.path.join(tls, "device.key")))
    forged = {"line0": "on", "line1": "off", "ledBar": "usage", "ledBarLit": "0"}
    for qos in (0, 1):
        try:
            intruder.publish("tev/TEV2-0002/state", json.dumps({"serial": "TEV2-0002", "time": time.time(),
                                                                "panel": forged}), retain=True, qos=qos)
        except Exception:  # a broker may also close the connection: refused either way
            intruder = None
            break
    probe = Publisher("localhost", 8883, "acl-probe-2",
                      tls=(os.path.join(tls, "ca.crt"), os.path.join(tls, "device.crt"),
                           os.path.join(tls, "device.key")))
    probe.publish("tev/TEV2-0001/events", json.dumps({"seq": 900001, "time": time.time(), "event": "acl-probe"}),
                  qos=1)
    wait_until("the device's own message on the page",
               lambda: ["acl-probe", 900001] in opened_events(driver, "TEV2-0001"), 10)
    check("a device published as another: TEV2-0002's card shows the forged panel",
          small_bar(driver, "TEV2-0002") == 10)
    probe.close()

    # The broker restarted: while it is down TEV2-0002's service stops
    # and starts again; its events wait on the device.  fleet_web is held
    # still meanwhile, so the devices are back first (as they may be): the
    # events the broker took (the device's list empty again) wait in
    # fleet_web's session, and all reach the page.
    before = opened_events(driver, "TEV2-0002")
    web = roles["web"]
    web.send_signal(signal.SIGSTOP)
    roles["broker"].terminate()
    roles["broker"].wait()
    os.kill(device_shell("TEV2-0002"), signal.SIGUSR1)
    wait_file(os.path.join(device_dir("TEV2-0002"), "restarts"))
    start_broker()
    wait_until("the device's events taken by the broker",
               lambda: device_cli("TEV2-0002", "LLEN", "fleet.events.info").strip() == "0", 30)
    web.send_signal(signal.SIGCONT)
    wait_until("the restart's stop and start events on the page",
               lambda: [e[0] for e in opened_events(driver, "TEV2-0002")[len(before):]][-2:] ==
               ["service-stop", "service-start"], 30)
    events = opened_events(driver, "TEV2-0002")
    seqs = [seq for _, seq in events]
    check("TEV2-0002's events after the broker's restart: %s (each seq once from 1, none missing)" % events,
          seqs == list(range(1, len(seqs) + 1)) and events[0][0] == "service-start")
    wait_until("every device online again", lambda: all(online(driver, s) == "1" for s in SERIALS), 30)

    # Gone: TEV2-0003's tevfleet killed; TEV2-0001 frozen whole, its
    # connection open and silent.
    killed = time.monotonic()
    os.kill(device_pid("TEV2-0003", "tevfleet"), signal.SIGKILL)
    frozen_pids = [device_pid("TEV2-0001", name) for name in ("tevfleet", "service", "redis")]
    for pid in frozen_pids:
        os.kill(pid, signal.SIGSTOP)
    frozen = time.monotonic()
    wait_until("the killed device offline", lambda: online(driver, "TEV2-0003") == "0", 20)
    print("the killed tevfleet's device offline on the page after %.1f s" % (time.monotonic() - killed))
    wait_until("the frozen device offline", lambda: online(driver, "TEV2-0001") == "0", 20)
    print("the frozen device offline on the page after %.1f s (keep-alive %d s)" %
          (time.monotonic() - frozen, KEEPALIVE))
    check("the device left running went offline", online(driver, "TEV2-0002") == "1")
    for pid in frozen_pids:
        os.kill(pid, signal.SIGCONT)
    driver.save_screenshot(os.path.join(build, "browser", "fleet-three-devices.png"))


def device_shell(serial):
    """The pid of the device's fleet_device.sh (unshare runs it in its place)."""
    for process in children:
        if process.args[-2:] == [serial, str(KEEPALIVE)]:
            return process.pid
    raise Failure("no device " + serial)


def main():
    os.makedirs(os.path.join(build, "browser"), exist_ok=True)
    start_broker()
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    # fleet_web first: its session on the broker then holds every event
    # the devices send, from their services' first start.
    roles["web"] = start([os.path.join(build, "tools/fleet_web"), "--port", str(port), "--broker", "localhost",
                          "--ca", os.path.join(certs, "ca.crt"), "--certificate",
                          os.path.join(certs, "fleet-web.crt"), "--key", os.path.join(certs, "fleet-web.key")],
                         "fleet_web.log")
    wait_until("fleet_web subscribed", lambda: "Received SUBSCRIBE from fleet-web" in broker_log(), 20)
    for serial in SERIALS:
        start_device(serial)
    with tempfile.TemporaryDirectory(prefix="fleet-three-devices-browser.") as profile:
        driver = start_browser(profile)
        try:
            scenario(driver, port)
        except Exception as failure:
            driver.save_screenshot(os.path.join(build, "browser", "failure-three-devices.png"))
            failed.append("%s: %s" % (type(failure).__name__, failure))
        finally:
            driver.quit()


def thaw_devices():
    """Every process of the devices running again (a failure may have left
    one frozen), so that each stops when told."""
    for serial in SERIALS:
        for name in ("tevfleet", "service", "redis"):
            try:
                os.kill(device_pid(serial, name), signal.SIGCONT)
            except (OSError, TypeError):
                pass


try:
    main()
finally:
    thaw_devices()
    for process in reversed(children):
        if process.poll() is None:
            process.send_signal(signal.SIGCONT)
            process.send_signal(signal.SIGTERM)
    for process in children:
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
    if failed:
        print("FAIL: " + failed[0], file=sys.stderr)
        for serial in SERIALS:
            print(device_log(serial), file=sys.stderr)
        for log in ("fleet_web.log", "broker.log"):
            with open(os.path.join(work, log), errors="replace") as text:
                print("--- %s (end):\n%s" % (log, "".join(text.readlines()[-30:])), file=sys.stderr)
    shutil.rmtree(work, ignore_errors=True)
print("FAIL" if failed else "PASS")
sys.exit(1 if failed else 0)

#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# The fleet page's frame times in headless Chromium while a fake fleet
# changes (bench/fleet-page.sh starts the rest).
#
#   fleet_page_frames.py URL BROKER_PORT DEVICES CHANGES_PER_SECOND SECONDS
import os
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "browser"))
from panel_page_test import start_browser, wait_until  # noqa: E402

url, broker_port, devices, changes, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], float(sys.argv[5])
fake = os.path.join(here, "..", "tests", "fleet", "fake_fleet.py")

subprocess.run([sys.executable, fake, "127.0.0.1", broker_port, str(devices)], check=True, stdout=subprocess.DEVNULL)
with tempfile.TemporaryDirectory(prefix="fleet-page-bench.") as profile:
    driver = start_browser(profile)
    try:
        driver.get(url)
        wait_until("every device on the page",
                   lambda: driver.execute_script("return document.querySelectorAll('#grid .device').length") >= devices,
                   30, )
        # Frame intervals from requestAnimationFrame, and the time each
        # batch took to draw (the stream's message handler).
        driver.execute_script("""
          window.frames_ = []; window.batchMs_ = [];
          let last = null;
          const frame = (t) => { if (last !== null) window.frames_.push(t - last); last = t;
                                 requestAnimationFrame(frame); };
          requestAnimationFrame(frame);
        """)
        # The page's own work, timed: each batch received, each second's
        # redraw (top-level functions of the page are the window's).
        driver.execute_script("""
          window.work_ = {receive: [], everySecond: []};
          for (const name of ["receive", "everySecond"]) {
            const original = window[name];
            window[name] = function (...args) {
              const start = performance.now();
              const result = original.apply(this, args);
              window.work_[name].push(performance.now() - start);
              return result;
            };
          }
          const batches0 = window.fleetBatches;
          window.batches0_ = batches0;
          new PerformanceObserver((list) => { for (const e of list.getEntries()) window.batchMs_.push(e.duration); })
            .observe({entryTypes: ["longtask"]});
        """)
        fleet = subprocess.Popen([sys.executable, fake, "127.0.0.1", broker_port, str(devices), "--changes", changes,
                                  "--seconds", str(seconds)], stdout=subprocess.PIPE, text=True)
        out, _ = fleet.communicate()
        frames = driver.execute_script("return window.frames_;")
        long_tasks = driver.execute_script("return window.batchMs_;")
        batches = driver.execute_script("return window.fleetBatches - window.batches0_;")
        work = driver.execute_script("return window.work_;")
    finally:
        driver.quit()

frames.sort()
print(out.strip())
print("fleet page, %d devices, %s changes/s for %g s: %d frames, %d batches drawn" %
      (devices, changes, seconds, len(frames), batches))
print("frame time: median %.1f ms, 99th percentile %.1f ms, worst %.1f ms" %
      (statistics.median(frames), frames[int(len(frames) * 0.99)], frames[-1]))
for name, label in (("receive", "a batch received and drawn"), ("everySecond", "the redraw each second")):
    times = sorted(work[name]) or [0]
    print("%s: median %.1f ms, worst %.1f ms (%d)" % (label, statistics.median(times), times[-1], len(work[name])))
print("long tasks (over 50 ms): %d%s" % (len(long_tasks), (", longest %.0f ms" % max(long_tasks)) if long_tasks else ""))

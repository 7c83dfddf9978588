#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# The page's latency for a change of the board: see bench/panel-web.sh.
#   panel_web_latency.py URL PANEL_BOARD_CONTROL BOARD SAMPLES OPEN_SECONDS
# Keeps the page open for OPEN_SECONDS first (bench/panel-web.sh measures the
# server's cost meanwhile), then presses and lets go the button.
import statistics
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

url, control, board, samples, open_seconds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
with tempfile.TemporaryDirectory(prefix="panel-web-bench.") as profile:
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + profile):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.get(url)
        time.sleep(open_seconds)
        latencies = []
        for sample in range(samples):
            pressed = sample % 2 == 0
            start = time.time() * 1000
            subprocess.run([control, board, "press" if pressed else "release"], check=True)
            while True:
                arrived = driver.execute_script(
                    "const e = window.panelHistory.filter(e => e.t >= arguments[0] && e.button === arguments[1]);"
                    "return e.length ? e[0].t : null;", start - 1, pressed)
                if arrived is not None:
                    break
                time.sleep(0.01)
            latencies.append(max(0.0, arrived - start))
            time.sleep(0.3)
        latencies.sort()
        print("latency, board to page, %d changes: median %.0f ms, 90th percentile %.0f ms, most %.0f ms" %
              (samples, statistics.median(latencies), latencies[int(0.9 * (samples - 1))], latencies[-1]))
    finally:
        driver.quit()

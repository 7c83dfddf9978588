#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# How soon panel_web answers GET / while slow clients hold connections to
# it: each slow client has sent a request line and adds a header byte every
# second.  SAMPLES requests with none, then with CLIENTS of them; a request
# not answered within 10 s counts as 10 s.  Also the server's threads with
# the slow clients connected.  A private redis-server on a socket and
# panel_web --read-only on a free port of 127.0.0.1; nothing else is used.
#
#   bench/panel_web_slow_clients.py BUILD_DIR [CLIENTS] [SAMPLES]   (32 and 20)
import http.client
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from local_ports import free_port, listens  # noqa: E402
from slow_clients import slow_clients  # noqa: E402

build = sys.argv[1]
clients_wanted = int(sys.argv[2]) if len(sys.argv) > 2 else 32
samples = int(sys.argv[3]) if len(sys.argv) > 3 else 20
LIMIT = 10.0


def wait_for(ready):
    deadline = time.monotonic() + 5
    while not ready():
        if time.monotonic() > deadline:
            raise RuntimeError("did not come up")
        time.sleep(0.05)


def get_seconds(port):
    start = time.monotonic()
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=LIMIT)
        connection.request("GET", "/")
        connection.getresponse().read()
        connection.close()
    except OSError:
        return LIMIT
    return time.monotonic() - start


def summary(name, times):
    times = sorted(times)
    return "%-34s median %7.2f ms, most %8.2f ms, %d of %d beyond %g s" % (
        name, statistics.median(times) * 1000, times[-1] * 1000, sum(t >= LIMIT for t in times), len(times), LIMIT)


def main():
    work = tempfile.mkdtemp(prefix="tev2ui-web-slow.")
    redis_socket = os.path.join(work, "redis.sock")
    port = free_port()
    redis = subprocess.Popen(["redis-server", "--port", "0", "--unixsocket", redis_socket, "--dir", work, "--save", "",
                              "--appendonly", "no"], stdout=subprocess.DEVNULL)
    web = None
    try:
        wait_for(lambda: os.path.exists(redis_socket))
        web = subprocess.Popen([os.path.join(build, "tools/panel_web"), "--port", str(port), "--read-only",
                                "--database", redis_socket], stderr=subprocess.DEVNULL)
        wait_for(lambda: listens(port))
        print(summary("GET /, no slow client", [get_seconds(port) for _ in range(samples)]))
        with slow_clients(port, clients_wanted):
            time.sleep(0.5)
            threads = len(os.listdir("/proc/%d/task" % web.pid))
            times = [get_seconds(port) for _ in range(samples)]
        print(summary("GET /, %d slow clients" % clients_wanted, times))
        print("panel_web threads with them connected: %d" % threads)
    finally:
        for process in (web, redis):
            if process:
                process.terminate()
                process.wait(timeout=15)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

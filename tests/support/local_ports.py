# SPDX-License-Identifier: MIT
# Ports of 127.0.0.1 for the page servers' tests and benchmarks: one that
# is free to listen on, and waiting until a server listens on it.
import socket
import time


def free_port():
    """A port of 127.0.0.1 that nothing listens on at this moment."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listens(port):
    """Whether something takes a connection on 127.0.0.1:port."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        return True
    except OSError:
        return False


def wait_port(port, failure="nothing listens on %d"):
    """Waits up to 5 s until something listens on 127.0.0.1:port, else
    raises RuntimeError(failure % port)."""
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        if listens(port):
            return
        time.sleep(0.05)
    raise RuntimeError(failure % port)

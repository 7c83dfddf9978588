# SPDX-License-Identifier: MIT
# Clients that send their requests slowly, for panel_web's tests and its
# benchmark: each has sent a request line and adds a header byte every
# second, as long as the server keeps the connection.
import contextlib
import socket
import threading


def _slow_client(port):
    """A connection that has sent a request line and no end of headers."""
    client = socket.create_connection(("127.0.0.1", port), timeout=5)
    client.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
    return client


def _drip(clients, stop):
    """One more header byte on each connection every second, until stop."""
    while not stop.wait(1):
        for client in clients:
            try:
                client.send(b"x", socket.MSG_DONTWAIT)
            except OSError:
                pass


@contextlib.contextmanager
def slow_clients(port, count):
    """`count` slow clients of 127.0.0.1:port, dripping while the block
    runs and closed when it ends."""
    clients = []
    stop = threading.Event()
    dripper = threading.Thread(target=_drip, args=(clients, stop))
    try:
        clients.extend(_slow_client(port) for _ in range(count))
        dripper.start()
        yield clients
    finally:
        stop.set()
        if dripper.is_alive():
            dripper.join()
        for client in clients:
            client.close()

#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# panel_web's answers to requests, without a browser: what reaches the
# database from the page's controls, what is refused, that the event
# stream stays well-formed JSON whatever the database holds, that no answer
# may be framed by another page, that open event streams are capped, that
# clients which send their requests slowly, or nothing, do not stop the
# page's answers, and that streams nobody reads end.
# Against a real redis-server on a private socket and panel_web on a free
# port.
#
#   panel_web_requests_test.py BUILD_DIR
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from local_ports import free_port, wait_port  # noqa: E402
from slow_clients import slow_clients  # noqa: E402

build = sys.argv[1]
work = tempfile.mkdtemp(prefix="tev2ui-web-requests.")
redis_socket = os.path.join(work, "redis.sock")
processes = []
failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, file=sys.stderr)


def cli(*arguments):
    return subprocess.run(["redis-cli", "-s", redis_socket, *arguments], check=True, capture_output=True,
                          text=True).stdout.rstrip("\n")


def start_web(*arguments):
    port = free_port()
    log = open(os.path.join(work, "web-%d.log" % port), "w")
    process = subprocess.Popen([os.path.join(build, "tools/panel_web"), "--port", str(port), *arguments],
                               stdout=log, stderr=subprocess.STDOUT)
    processes.append(process)
    wait_port(port, "panel_web did not listen on %d")
    return port


def request(port, method, path, headers=None, timeout=5):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    connection.request(method, path, body=b"" if method == "POST" else None, headers=headers or {})
    response = connection.getresponse()
    body = response.read().decode()
    connection.close()
    return response.status, body


def control(port, action, value, header=True):
    headers = {"X-Panel-Control": "1"} if header else {}
    return request(port, "POST", "/control?action=%s&value=%s" % (action, value), headers)[0]


# What every answer carries, so that no other page can frame the panel and
# have its button clicked through.
REFUSE_FRAMING = {"X-Frame-Options": "DENY", "Content-Security-Policy": "frame-ancestors 'none'"}
MAX_STREAMS = 8


def framing_headers_missing(response):
    return ["%s: %r" % (name, response.getheader(name)) for name, value in REFUSE_FRAMING.items()
            if response.getheader(name) != value or len(response.headers.get_all(name)) != 1]


def open_stream(port):
    """An event stream's connection and response, its headers read."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    connection.request("GET", "/events")
    return connection, connection.getresponse()


def close_stream(stream):
    stream[1].close()
    stream[0].close()


def first_event(port, wanted, within=5):
    """The first event's state in which `wanted(state)` holds."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=within)
    connection.request("GET", "/events")
    response = connection.getresponse()
    deadline = time.monotonic() + within
    try:
        while time.monotonic() < deadline:
            line = response.fp.readline().decode()
            if line.startswith("data: "):
                state = json.loads(line[len("data: "):])
                if wanted(state):
                    return state
    finally:
        connection.close()
    raise RuntimeError("no such event within %g s" % within)


def demo_cases():
    cli("HSET", "logger.state", "usage", "42")
    cli("HSET", "sdCard.state", "sdCardPresent", "FALSE", "sdCardWritable", "FALSE")
    # Text that would break a hand-made JSON or a page that took it as HTML.
    serial = 'TEV2-"quoted"\\ <b>\n\t\x01 \u00e9'
    cli("HSET", "device.info", "serial", serial)
    port = start_web("--board", os.path.join(work, "no.board"), "--database", redis_socket,
                     "--commands", os.path.join(work, "commands.log"),
                     "--logger-pause", os.path.join(work, "logger.paused"))

    state = first_event(port, lambda state: state.get("database", {}).get("reachable"))
    if state["database"]["serial"] != serial:
        fail("the serial came through the event stream as %r" % state["database"]["serial"])
    if state["board"] != {"attached": False}:
        fail("a board that does not exist shows as %r" % state["board"])

    # The controls, each with the values it allows; a usage figure is
    # written as a plain number.
    for action, value, key, field, stored in (
            ("card", "writable", "sdCard.state", "sdCardWritable", "TRUE"),
            ("card", "out", "sdCard.state", "sdCardPresent", "FALSE"),
            ("reachability", "none", "network.state", "reachability", "none"),
            ("vpn-enabled", "FALSE", "vpn.config", "enabled", "FALSE"),
            ("vpn-state", "CONNECTED", "vpn.state", "state", "CONNECTED"),
            ("usage", "007", "logger.state", "usage", "7"),
            ("usage", "100", "logger.state", "usage", "100")):
        status = control(port, action, value)
        if status != 200 or cli("HGET", key, field) != stored:
            fail("%s=%s: status %d, %s/%s is %r" % (action, value, status, key, field, cli("HGET", key, field)))

    # Refused, and the database left as it was.
    for action, value, expected in (("usage", "101", 400), ("usage", "-1", 400), ("usage", "4x", 400),
                                    ("usage", "", 400), ("reachability", "global%20x", 400),
                                    ("vpn-state", "connected", 400), ("flushall", "", 400)):
        status = control(port, action, value)
        if status != expected:
            fail("%s=%r answered %d, not %d" % (action, value, status, expected))
    if cli("HGET", "logger.state", "usage") != "100" or cli("HGET", "network.state", "reachability") != "none":
        fail("a refused control changed the database")
    if control(port, "usage", "5", header=False) != 403 or cli("HGET", "logger.state", "usage") != "100":
        fail("a control without the X-Panel-Control header was not refused")
    if request(port, "GET", "/", {"Host": "rebound.example:%d" % port})[0] != 403:
        fail("a request for another host name was answered")
    if request(port, "GET", "/", {"Host": "localhost:%d" % port})[0] != 200:
        fail("a request for localhost was refused")
    if request(port, "POST", "/button?state=hold", {"X-Panel-Control": "1"})[0] != 400:
        fail("a button state other than press or release was taken")
    framing_cases(port)

    # The logger switch: stopping it leaves the pause file, starting it
    # removes the file and writes a fresh packet time.
    pause = os.path.join(work, "logger.paused")
    if control(port, "logging", "off") != 200 or not os.path.exists(pause):
        fail("logging off left no pause file")
    if control(port, "logging", "on") != 200 or os.path.exists(pause):
        fail("logging on left the pause file")
    packet = float(cli("HGET", "logger.state", "lastPacketAccess") or "0")
    if abs(packet - (time.time() - 978307200)) > 5:
        fail("logging on wrote lastPacketAccess %r, not now" % packet)


def device_cases():
    cli("DEL", "frontPanel.info")
    port = start_web("--read-only", "--database", redis_socket)
    state = first_event(port, lambda state: "device" in state)
    if state["mode"] != "device" or state["device"] != {"endpoint": redis_socket, "reachable": True, "fields": {}}:
        fail("an empty published panel shows as %r" % state)
    cli("HSET", "frontPanel.info", "line0", "on", "ledBar", "usage", "ledBarLit", "3")
    state = first_event(port, lambda state: state["device"].get("fields"))
    if state["device"]["fields"] != {"line0": "on", "ledBar": "usage", "ledBarLit": "3"}:
        fail("the published fields came through as %r" % state["device"]["fields"])
    # A key of another type is an error to show, not a reason to stop.
    cli("DEL", "frontPanel.info")
    cli("SET", "frontPanel.info", "x")
    state = first_event(port, lambda state: not state["device"]["reachable"])
    if "WRONGTYPE" not in state["device"]["error"]:
        fail("a frontPanel.info that is no hash shows as %r" % state["device"])
    for path in ("/button?state=press", "/control?action=usage&value=1"):
        if request(port, "POST", path, {"X-Panel-Control": "1"})[0] != 404:
            fail("the read-only server answered POST %s" % path)


def framing_cases(port):
    """The page, its assets, the event stream and refusals alike."""
    for what, method, path, headers in (("the page", "GET", "/", {}), ("an asset", "GET", "/panel.js", {}),
                                        ("an asset", "GET", "/panel.css", {}),
                                        ("the event stream", "GET", "/events", {}),
                                        ("a missing page", "GET", "/nothing", {}),
                                        ("a refused host", "GET", "/", {"Host": "rebound.example"}),
                                        ("a refused control", "POST", "/control?action=usage&value=1", {})):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        connection.request(method, path, body=b"" if method == "POST" else None, headers=headers)
        response = connection.getresponse()
        missing = framing_headers_missing(response)
        if missing:
            fail("%s (%s %s, status %d) may be framed: %s" % (what, method, path, response.status, missing))
        response.close()
        connection.close()


def stream_cap_cases():
    """The ninth event stream is refused while eight are open; once one
    ends, its place is free again."""
    cli("DEL", "frontPanel.info")
    cli("HSET", "frontPanel.info", "ledBarLit", "0")
    port = start_web("--read-only", "--database", redis_socket)
    streams = [open_stream(port) for _ in range(MAX_STREAMS)]
    statuses = [response.status for _, response in streams]
    if statuses != [200] * MAX_STREAMS:
        fail("the first %d event streams answered %r" % (MAX_STREAMS, statuses))
    refused = open_stream(port)
    if refused[1].status != 503:
        fail("event stream %d answered %d while %d were open" % (MAX_STREAMS + 1, refused[1].status, MAX_STREAMS))
    if framing_headers_missing(refused[1]):
        fail("the refusal of a stream may be framed: %s" % framing_headers_missing(refused[1]))
    close_stream(refused)
    # The other streams go on.
    cli("HSET", "frontPanel.info", "ledBarLit", "1")
    fields = {}
    while fields.get("ledBarLit") != "1":
        line = streams[0][1].fp.readline().decode()
        if line.startswith("data: "):
            fields = json.loads(line[len("data: "):])["device"].get("fields", {})
    close_stream(streams.pop())
    # The server sees a stream closed when it next writes to it: changes
    # make it write, until a new stream is let in.
    deadline = time.monotonic() + 20
    accepted = None
    lit = 2
    while accepted is None and time.monotonic() < deadline:
        cli("HSET", "frontPanel.info", "ledBarLit", str(lit))
        lit += 1
        stream = open_stream(port)
        if stream[1].status == 200:
            accepted = stream
        else:
            close_stream(stream)
            time.sleep(0.1)
    if accepted is None:
        fail("no event stream was let in again after one of %d closed" % MAX_STREAMS)
    else:
        streams.append(accepted)
        refused = open_stream(port)
        if refused[1].status != 503:
            fail("with the freed place taken, another stream answered %d" % refused[1].status)
        close_stream(refused)
    for stream in streams:
        close_stream(stream)


# However slowly clients send, an answer comes well before this; while
# slow clients could hold every thread it never came.
ANSWER_WITHIN = 10
SLOW_CLIENTS = 32


def closed_by_server(client, deadline):
    """Whether the server ends the connection before the deadline."""
    try:
        client.settimeout(max(deadline - time.monotonic(), 0.01))
        while client.recv(4096):
            pass
        return True
    except ConnectionError:
        return True
    except OSError:
        return False


def stream_field(stream, field, wanted, within):
    """Whether an open stream brings `wanted` in a published field in time."""
    deadline = time.monotonic() + within
    try:
        while time.monotonic() < deadline:
            line = stream[1].fp.readline().decode()
            if line.startswith("data: ") and \
                    json.loads(line[len("data: "):])["device"].get("fields", {}).get(field) == wanted:
                return True
    except OSError:
        pass
    return False


def answered(port, what, path, within):
    """Whether GET `path` is answered 200 in time; says so if not."""
    try:
        status = request(port, "GET", path, timeout=within)[0]
    except OSError as error:
        fail("%s: no answer within %d s (%s)" % (what, within, error))
        return False
    if status != 200:
        fail("%s: answered %d" % (what, status))
    return status == 200


def slow_client_cases():
    """Slow and idle clients hold their connections only briefly, and
    while they hold them the page, its state and an open stream go on."""
    cli("DEL", "frontPanel.info")
    cli("HSET", "frontPanel.info", "ledBarLit", "0")
    port = start_web("--read-only", "--database", redis_socket)
    stream = open_stream(port)
    with slow_clients(port, SLOW_CLIENTS) as clients:
        held_since = time.monotonic()
        what = "while %d clients send their headers a byte a second" % SLOW_CLIENTS
        answered(port, "the page " + what, "/", ANSWER_WITHIN)
        try:
            first_event(port, lambda state: "device" in state, within=ANSWER_WITHIN)
        except (OSError, RuntimeError) as error:
            fail("the state %s: %s" % (what, error))
        cli("HSET", "frontPanel.info", "ledBarLit", "1")
        if not stream_field(stream, "ledBarLit", "1", ANSWER_WITHIN):
            fail("a stream opened before stopped delivering " + what)
        # The slow clients are let go, however long they would go on.
        lingering = [client for client in clients if not closed_by_server(client, held_since + ANSWER_WITHIN)]
        if lingering:
            fail("%d of %d clients that never ended their headers were still connected after %d s" %
                 (len(lingering), SLOW_CLIENTS, ANSWER_WITHIN))

    # Connections that send nothing at all, more than the server waits on
    # at once: the oldest make room, and a request still gets its answer.
    idle = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(300)]
    try:
        answered(port, "the page while 300 connections sent nothing", "/", ANSWER_WITHIN)
        deadline = time.monotonic() + ANSWER_WITHIN
        lingering = [client for client in idle if not closed_by_server(client, deadline)]
        if lingering:
            fail("%d idle connections were still open after %d s" % (len(lingering), ANSWER_WITHIN))
    finally:
        for client in idle:
            client.close()

    # A body (the page sends none) would be read on a thread, as slowly as
    # it came: refused before any of it is read.
    client = socket.create_connection(("127.0.0.1", port), timeout=ANSWER_WITHIN)
    client.sendall(b"POST /control?action=usage&value=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Panel-Control: 1\r\n"
                   b"Content-Length: 100000\r\n\r\nx")
    try:
        status_line = client.recv(64).split(b"\r\n")[0]
    except OSError as error:
        status_line = str(error).encode()
    if not status_line.startswith(b"HTTP/1.1 413"):
        fail("a request whose body trickles was answered %r" % status_line)
    client.close()

    # A connection whose request was answered is not kept idle.
    client = socket.create_connection(("127.0.0.1", port), timeout=5)
    client.sendall(b"GET /panel.css HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n")
    if not closed_by_server(client, time.monotonic() + ANSWER_WITHIN):
        fail("a connection was kept open %d s after its answer" % ANSWER_WITHIN)
    client.close()

    cli("HSET", "frontPanel.info", "ledBarLit", "2")
    if not stream_field(stream, "ledBarLit", "2", ANSWER_WITHIN):
        fail("the stream opened before the slow clients ended with them")
    close_stream(stream)


def stalled_stream(port):
    """An event stream, its status line read, whose client reads nothing
    more, with a small window."""
    client = socket.socket()
    client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    client.settimeout(5)
    client.connect(("127.0.0.1", port))
    client.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    status = b""
    while len(status) < 12:
        status += client.recv(12 - len(status)) or b"(closed)"
    if status != b"HTTP/1.1 200":
        fail("a stream to stall answered %r" % status)
    return client


def stalled_stream_cases():
    """Streams whose clients stopped reading end once their buffers are
    full, and their places are free again."""
    cli("DEL", "frontPanel.info")
    port = start_web("--read-only", "--database", redis_socket)
    stalled = [stalled_stream(port) for _ in range(MAX_STREAMS)]
    try:
        refused = open_stream(port)
        close_stream(refused)
        if refused[1].status != 503:
            fail("%d stalled streams did not take every place (%d)" % (MAX_STREAMS, refused[1].status))
        # Large changes fill the buffers; a place is free again within the
        # write timeout after they are full.
        deadline = time.monotonic() + 40
        accepted = None
        change = 0
        while accepted is None and time.monotonic() < deadline:
            change += 1
            subprocess.run(["redis-cli", "-s", redis_socket, "-x", "HSET", "frontPanel.info", "filler"], check=True,
                           capture_output=True, input=b"%d:%s" % (change, b"x" * 262144))
            stream = open_stream(port)
            if stream[1].status == 200:
                accepted = stream
            else:
                close_stream(stream)
                time.sleep(0.25)
        if accepted is None:
            fail("streams whose clients read nothing kept every place for 40 s")
        else:
            close_stream(accepted)
    finally:
        for client in stalled:
            client.close()


def option_cases():
    # A port is decimal digits naming a port, nothing else: a typo is a
    # usage error, not a page served on some other port.
    for port in ("80abc", "0", "65536", "", "-1", "8080 ", "0x50"):
        result = subprocess.run([os.path.join(build, "tools/panel_web"), "--port", port], capture_output=True,
                                text=True, timeout=10)
        if result.returncode != 2 or "usage: panel_web" not in result.stderr:
            fail("--port %r: status %d, %r" % (port, result.returncode, result.stderr[:80]))


def main():
    option_cases()
    redis = subprocess.Popen(["redis-server", "--port", "0", "--unixsocket", redis_socket, "--dir", work,
                              "--save", "", "--appendonly", "no", "--loglevel", "warning"],
                             stdout=subprocess.DEVNULL)
    processes.append(redis)
    try:
        deadline = time.monotonic() + 5
        while subprocess.run(["redis-cli", "-s", redis_socket, "PING"], capture_output=True).returncode != 0:
            if time.monotonic() > deadline:
                raise RuntimeError("redis-server did not come up")
            time.sleep(0.05)
        demo_cases()
        device_cases()
        stream_cap_cases()
        slow_client_cases()
        stalled_stream_cases()
    finally:
        for process in reversed(processes):
            process.terminate()
            try:
                if process.wait(timeout=5) != 0 and process is not redis:
                    fail("panel_web ended with status %d after SIGTERM" % process.returncode)
            except subprocess.TimeoutExpired:
                process.kill()
                fail("%s did not end on SIGTERM" % process.args[0])
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())

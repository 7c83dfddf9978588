#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# A small MQTT 3.1.1 publisher for the fleet's tests and benches: enough
# of the protocol to connect (plain TCP, or TLS with a client certificate)
# and publish at QoS 0 or 1, so that one process can speak for a thousand
# simulated devices without a client library.
import socket
import ssl
import struct


class MqttError(Exception):
    pass


def _length(n):
    out = bytearray()
    while True:
        byte, n = n % 128, n // 128
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def _text(value):
    data = value.encode() if isinstance(value, str) else value
    return struct.pack("!H", len(data)) + data


class Publisher:
    def __init__(self, host, port, client_id, tls=None, keepalive=60):
        """tls: None for plain TCP, or (ca, certificate, key) file names."""
        raw = socket.create_connection((host, port), timeout=10)
        if tls:
            context = ssl.create_default_context(cafile=tls[0])
            context.load_cert_chain(tls[1], tls[2])
            raw = context.wrap_socket(raw, server_hostname=host)
        self.socket = raw
        self.next_id = 1
        body = _text("MQTT") + bytes([4, 0x02]) + struct.pack("!H", keepalive) + _text(client_id)
        self._send(0x10, body)
        kind, answer = self._receive()
        if kind != 0x20 or len(answer) != 2:
            raise MqttError("no CONNACK")
        if answer[1] != 0:
            raise MqttError("connection refused, code %d" % answer[1])

    def _send(self, header, body):
        self.socket.sendall(bytes([header]) + _length(len(body)) + body)

    def _exactly(self, count):
        data = b""
        while len(data) < count:
            chunk = self.socket.recv(count - len(data))
            if not chunk:
                raise MqttError("the broker closed the connection")
            data += chunk
        return data

    def _receive(self):
        header = self._exactly(1)[0]
        length, shift = 0, 0
        while True:
            byte = self._exactly(1)[0]
            length += (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        return header & 0xF0, self._exactly(length)

    def publish(self, topic, payload, retain=False, qos=0):
        data = payload.encode() if isinstance(payload, str) else payload
        body = _text(topic)
        if qos:
            packet_id = self.next_id
            self.next_id = self.next_id % 65535 + 1
            body += struct.pack("!H", packet_id)
        self._send(0x30 | (qos << 1) | (1 if retain else 0), body + data)
        if qos:
            kind, answer = self._receive()
            if kind != 0x40 or struct.unpack("!H", answer[:2])[0] != packet_id:
                raise MqttError("no PUBACK")

    def close(self):
        try:
            self._send(0xE0, b"")
        finally:
            self.socket.close()

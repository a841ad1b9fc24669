"""WebSocket fan-out load: N clients on one live dashboard for D seconds.

Usage: /usr/bin/python3 bench/ws_fanout.py HOST:PORT CLIENTS SECONDS

A lean client so that the server, not the client, is measured: plain
sockets in one selector loop; each message is counted from its frame header
(the server sends unmasked frames) and the payload is skipped unread.
Prints messages per second per client (mean, min) and bytes per second in
total.
"""
import base64
import os
import selectors
import socket
import sys
import time


class Client:
    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /ws HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (host, port, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("closed during the handshake")
            head += chunk
        assert head.startswith(b"HTTP/1.1 101"), head[:40]
        self.pending = bytearray(head.split(b"\r\n\r\n", 1)[1])
        self.sock.setblocking(False)
        self.skip = 0  # payload bytes of the current frame still to come
        self.messages = 0
        self.bytes = 0

    def feed(self, data):
        self.bytes += len(data)
        buf = self.pending + data if self.pending else data
        self.pending = bytearray()
        i, n = 0, len(buf)
        while i < n:
            if self.skip:
                take = min(self.skip, n - i)
                self.skip -= take
                i += take
                continue
            if n - i < 2:
                break
            b0, b1 = buf[i], buf[i + 1]
            ln = b1 & 0x7F
            hdr = 2
            if ln == 126:
                hdr = 4
            elif ln == 127:
                hdr = 10
            if n - i < hdr:
                break
            if ln == 126:
                ln = int.from_bytes(buf[i + 2:i + 4], "big")
            elif ln == 127:
                ln = int.from_bytes(buf[i + 2:i + 10], "big")
            if b0 & 0x80 and (b0 & 0x0F) in (0, 1, 2):
                self.messages += 1
            i += hdr
            self.skip = ln
        if i < n:
            self.pending = bytearray(buf[i:])


def main():
    host, port = sys.argv[1].rsplit(":", 1)
    n, secs = int(sys.argv[2]), float(sys.argv[3])
    clients = [Client(host, int(port)) for _ in range(n)]
    sel = selectors.DefaultSelector()
    for c in clients:
        sel.register(c.sock, selectors.EVENT_READ, c)
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    start = time.monotonic()
    stop = start + secs
    while time.monotonic() < stop:
        for key, _ in sel.select(timeout=0.1):
            c = key.data
            try:
                got = c.sock.recv_into(buf)
            except BlockingIOError:
                continue
            if not got:
                sel.unregister(c.sock)
                continue
            c.feed(bytes(view[:got]))
    elapsed = time.monotonic() - start
    rates = [c.messages / elapsed for c in clients]
    print("clients=%d msgs/s/client mean=%.2f min=%.2f total_bytes/s=%.0f" %
          (n, sum(rates) / n, min(rates), sum(c.bytes for c in clients) / elapsed))


main()

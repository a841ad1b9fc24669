"""Clients for the web tests (run with /usr/bin/python3): the WebSocket of the
live dashboard, and a raw connection that misbehaves.

Usage: web_client.py URL MODE [--count N] [--origin O] [--insecure]
Modes:
  snapshots  receive N messages; print one line per message:
             "<seconds since open> <message text>"; then close and print
             "closed <code>" once the server answered the close handshake.
  ping       send a ping; print "pong" when the server answers it.
  handshake  open with the given Origin; print "open" or "status <code>".
  stall      open the socket, then read nothing (a stuck page); print
             "closed by server" once the server has given up on it, or
             "still open" after 45 s; then "queued max <bytes>",
             the most the server's socket held unsent or unacknowledged.
  slowread   read through a small receive buffer at --rate bytes a second
             for --seconds; print "messages <n> valid <n>" (complete JSON
             documents received), "queued max <bytes>" as for stall, and
             "open" or "closed by server".
  slowheaders  send half a request's headers and nothing more; print
             "closed by server" once the server hangs up, or "still open".
  slowfollowup  send one whole request, read its answer, then half of a
             second request's headers; print as slowheaders.
  slowget    open --count connections at once, each asking for URL with
             "&from=<k>" added (k = 0, 1, ...: different documents) and
             reading its answer through a small receive buffer at --rate
             bytes a second for --seconds; print one line per connection:
             "<status> <bytes of body read> <content length> ended|open".
  closecode  open the socket, send a close frame with code --count; print
             "close <code>" with the code of the server's close frame, or
             "dropped" when it hangs up without one.
"""
import argparse
import asyncio
import base64
import json
import os
import socket
import ssl
import subprocess
import sys
import time

import websockets

from polling import eventually


def address_of(url):
    """("host:port", host, port) of a URL."""
    host_port = url.split("//", 1)[1].split("/", 1)[0]
    host, port = host_port.rsplit(":", 1)
    return host_port, host, int(port)


def await_hang_up(s, seconds):
    """Prints whether the server hangs up on `s` within `seconds`."""
    s.settimeout(seconds)
    try:
        print("closed by server" if not s.recv(4096) else "answered")
    except ConnectionResetError:
        print("closed by server")
    except socket.timeout:
        print("still open")


def slow_headers(url):
    _, host, port = address_of(url)
    s = socket.create_connection((host, port))
    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")
    await_hang_up(s, 60)


def slow_followup(url):
    _, host, port = address_of(url)
    s = socket.create_connection((host, port))
    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
    s.settimeout(10)
    got = b""
    while not got.endswith(b"ok"):
        got += s.recv(4096)
    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")
    await_hang_up(s, 25)


def server_socket(server_port, client_port):
    """The server's end of the connection, as ss shows it while established."""
    return subprocess.run(["ss", "-tnH", "state", "established", "( sport = :%d and dport = :%d )"
                           % (server_port, client_port)], capture_output=True, text=True).stdout.split()


def server_established(server_port, client_port):
    return bool(server_socket(server_port, client_port))


def server_queue(server_port, client_port):
    """What the server's end of the connection holds unsent or unacknowledged."""
    out = server_socket(server_port, client_port)
    return int(out[1]) if len(out) > 1 else 0


def open_raw_ws(url, rcvbuf):
    host_port, host, port = address_of(url)
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect((host, port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET /ws HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (host_port, key)).encode())
    return s, port, s.getsockname()[1]


def stall(url):
    s, sport, cport = open_raw_ws(url, 4096)
    queued = 0
    # A page that reads nothing, watched from the server's end of the
    # connection (once it is there) until the server lets it go.
    eventually(lambda: server_established(sport, cport), "the server's end of the connection")

    def given_up():
        nonlocal queued
        if not server_established(sport, cport):
            return True
        queued = max(queued, server_queue(sport, cport))
        return False

    try:
        eventually(given_up, "the server to give up on a stuck page", 45, 0.5)
        verdict = "closed by server"
    except AssertionError:
        verdict = "still open"
    s.close()
    print(verdict)
    print("queued max", queued)


def frames(data):
    """Splits complete server frames off `data`: (payloads, rest)."""
    out = []
    while len(data) >= 2:
        n = data[1] & 0x7F
        at = 2
        if n == 126:
            if len(data) < 4:
                break
            n, at = int.from_bytes(data[2:4], "big"), 4
        elif n == 127:
            if len(data) < 10:
                break
            n, at = int.from_bytes(data[2:10], "big"), 10
        if len(data) < at + n:
            break
        out.append((data[0] & 0x0F, data[at:at + n]))
        data = data[at + n:]
    return out, data


def slow_read(url, rate, seconds):
    s, sport, cport = open_raw_ws(url, 16384)
    s.settimeout(0.2)
    buf = b""
    head_done = False
    messages = valid = queued = 0
    verdict = "open"
    t0 = time.monotonic()
    taken = 0
    while time.monotonic() - t0 < seconds:
        queued = max(queued, server_queue(sport, cport))
        allowed = int(rate * (time.monotonic() - t0)) - taken
        if allowed <= 0:
            time.sleep(0.05)  # the reader's pace
            continue
        try:
            chunk = s.recv(min(allowed, 8192))
        except socket.timeout:
            continue
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            verdict = "closed by server"
            break
        taken += len(chunk)
        buf += chunk
        if not head_done:
            if b"\r\n\r\n" not in buf:
                continue
            buf = buf.split(b"\r\n\r\n", 1)[1]
            head_done = True
        got, buf = frames(buf)
        for opcode, payload in got:
            if opcode != 1:
                continue
            messages += 1
            try:
                json.loads(payload)
                valid += 1
            except ValueError:
                pass
    print("messages", messages, "valid", valid)
    print("queued max", queued)
    print(verdict)


def slow_get(url, count, rate, seconds):
    import threading
    host_port, host, port = address_of(url)
    path = "/" + url.split("//", 1)[1].split("/", 1)[1]
    results = [None] * count

    def one(k):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect((host, port))
        s.sendall(("GET %s&from=%d HTTP/1.1\r\nHost: %s\r\n\r\n" % (path, k, host_port)).encode())
        s.settimeout(0.2)
        buf, status, length, body, state = b"", "none", "none", 0, "open"
        t0 = time.monotonic()
        taken = 0
        while time.monotonic() - t0 < seconds:
            allowed = int(rate * (time.monotonic() - t0)) - taken
            if allowed <= 0:
                time.sleep(0.05)
                continue
            try:
                chunk = s.recv(min(allowed, 4096))
            except socket.timeout:
                continue
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                state = "ended"
                break
            taken += len(chunk)
            if status == "none":
                buf += chunk
                if b"\r\n\r\n" in buf:
                    head, rest = buf.split(b"\r\n\r\n", 1)
                    lines = head.decode("latin-1").split("\r\n")
                    status = lines[0].split(" ")[1]
                    for line in lines[1:]:
                        if line.lower().startswith("content-length:"):
                            length = line.split(":", 1)[1].strip()
                    body = len(rest)
            else:
                body += len(chunk)
            if length != "none" and body >= int(length):
                state = "ended"
                break
        s.close()
        results[k] = "%s %d %s %s" % (status, body, length, state)

    threads = [threading.Thread(target=one, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        print(r)


def close_code(url, code):
    s, _, _ = open_raw_ws(url, 1 << 20)
    s.settimeout(20)
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(65536)
    mask = os.urandom(4)
    payload = code.to_bytes(2, "big")
    s.sendall(bytes([0x88, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
    head_done = False
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
            if not head_done:
                if b"\r\n\r\n" not in buf:
                    continue
                buf = buf.split(b"\r\n\r\n", 1)[1]
                head_done = True
            got, buf = frames(buf)
            for opcode, body in got:
                if opcode == 8:
                    print("close", int.from_bytes(body[:2], "big") if len(body) >= 2 else "none")
                    return
    except (socket.timeout, ConnectionResetError):
        pass
    print("dropped")


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("url")
    p.add_argument("mode")
    p.add_argument("--count", type=int, default=3)
    p.add_argument("--origin")
    p.add_argument("--insecure", action="store_true")
    p.add_argument("--rate", type=int, default=50000)
    p.add_argument("--seconds", type=float, default=8)
    a = p.parse_args()
    if a.mode == "stall":
        stall(a.url)
        return
    if a.mode == "slowread":
        slow_read(a.url, a.rate, a.seconds)
        return
    if a.mode == "slowfollowup":
        slow_followup(a.url)
        return
    if a.mode == "slowheaders":
        slow_headers(a.url)
        return
    if a.mode == "slowget":
        slow_get(a.url, a.count, a.rate, a.seconds)
        return
    if a.mode == "closecode":
        close_code(a.url, a.count)
        return
    ctx = None
    if a.url.startswith("wss://"):
        ctx = ssl.create_default_context()
        if a.insecure:
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
    kw = dict(ssl=ctx, max_size=None, close_timeout=10, open_timeout=20)
    if a.origin:
        kw["origin"] = a.origin
    if a.mode == "handshake":
        try:
            async with websockets.connect(a.url, **kw):
                print("open")
        except websockets.exceptions.InvalidStatusCode as e:
            print("status", e.status_code)
        return
    async with websockets.connect(a.url, **kw) as ws:
        if a.mode == "ping":
            waiter = await ws.ping()
            await asyncio.wait_for(waiter, 20)
            print("pong")
        else:
            t0 = time.monotonic()
            for _ in range(a.count):
                msg = await asyncio.wait_for(ws.recv(), 20)
                print("%.3f %s" % (time.monotonic() - t0, msg))
        await ws.close()
        print("closed", ws.close_code)
    sys.stdout.flush()


asyncio.run(main())

"""Clients for the web tests (run with /usr/bin/python3): the WebSocket of the
live dashboard, and a raw connection that misbehaves.

Usage: web_client.py URL MODE [--count N] [--origin O] [--insecure]
Modes:
  snapshots  receive N messages; print one line per message:
             "<seconds since open> <message text>"; then close and print
             "closed <code>" once the server answered the close handshake.
  ping       send a ping; print "pong" when the server answers it.
  handshake  open with the given Origin; print "open" or "status <code>".
  stall      open the socket, then read nothing for a while (a stuck page);
             print "closed by server" once the server has given up on it,
             or "still open" if it keeps sending.
  slowheaders  send half a request's headers and nothing more; print
             "closed by server" once the server hangs up, or "still open".
"""
import argparse
import asyncio
import base64
import os
import socket
import ssl
import sys
import time

import websockets


def slow_headers(url):
    host_port = url.split("//", 1)[1].split("/", 1)[0]
    host, port = host_port.rsplit(":", 1)
    s = socket.create_connection((host, int(port)))
    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")
    s.settimeout(60)
    try:
        print("closed by server" if not s.recv(4096) else "answered")
    except ConnectionResetError:
        print("closed by server")
    except socket.timeout:
        print("still open")


def stall(url):
    host_port = url.split("//", 1)[1].split("/", 1)[0]
    host, port = host_port.rsplit(":", 1)
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect((host, int(port)))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET /ws HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (host_port, key)).encode())
    time.sleep(12)  # a page that reads nothing
    deadline = time.monotonic() + 30
    s.settimeout(5)
    try:
        while time.monotonic() < deadline:
            if not s.recv(1 << 20):
                print("closed by server")
                return
    except ConnectionResetError:
        print("closed by server")
        return
    except socket.timeout:
        pass
    print("still open")


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("url")
    p.add_argument("mode")
    p.add_argument("--count", type=int, default=3)
    p.add_argument("--origin")
    p.add_argument("--insecure", action="store_true")
    a = p.parse_args()
    if a.mode == "stall":
        stall(a.url)
        return
    if a.mode == "slowheaders":
        slow_headers(a.url)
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

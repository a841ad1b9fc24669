"""An HTTP/2 client for the web tests (run with /usr/bin/python3 and the h2
package): one connection that keeps sending requests.

Usage: h2_client.py URL --every SECONDS --for SECONDS [--insecure]
  Opens one connection (TLS with ALPN h2 for https://, prior knowledge for
  http://) and sends GET for the URL's path every SECONDS until the time is
  up, waiting for each answer. Prints "answered N" when every request was
  answered on that one connection, or "lost after T s: <reason>" with the
  time the connection broke (reason "GOAWAY <code>" when the server said
  goodbye first).

       h2_client.py URL --stall N --for SECONDS
  Opens one connection with a zero initial window, asks for N streams (the
  URL's path with "&from=<k>" added, k = 0..N-1, so each is a different
  document), never opens a window and sends a PING every 0.2 s. Prints
  "reset <streams reset by the server> goaway <code or none> closed" once
  the server has closed the connection, or "... open" when the time is up.

       h2_client.py URL --rapid-reset N
  Asks for N streams as above, resetting each right after asking. Prints
  "goaway <code> after <streams sent>" when the server sends GOAWAY, or
  "goaway none after N".
"""
import argparse
import socket
import ssl
import sys
import time
import urllib.parse

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings


def headers_for(u, path):
    return [(":method", "GET"), (":path", path), (":scheme", u.scheme), (":authority", u.netloc)]


def stall(sock, u, path, n, duration):
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
    for k in range(n):
        conn.send_headers(conn.get_next_available_stream_id(), headers_for(u, path + "&from=%d" % k),
                          end_stream=True)
    sock.sendall(conn.data_to_send())
    resets, goaway, state = 0, "none", "open"
    t0 = last_ping = time.monotonic()
    sock.settimeout(0.2)
    while time.monotonic() - t0 < duration:
        try:
            sock.settimeout(max(0.01, last_ping + 0.2 - time.monotonic()))
            data = sock.recv(65536)
            if not data:
                state = "closed"
                break
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.StreamReset):
                    resets += 1
                if isinstance(ev, h2.events.ConnectionTerminated):
                    goaway = str(int(ev.error_code))
        except socket.timeout:
            pass
        except ConnectionResetError:
            state = "closed"
            break
        if time.monotonic() - last_ping < 0.2:
            continue
        last_ping = time.monotonic()
        try:
            conn.ping(b"stillup!")
            sock.sendall(conn.data_to_send())
        except (OSError, h2.exceptions.ProtocolError):
            pass
    print("reset", resets, "goaway", goaway, state)


def rapid_reset(sock, u, path, n):
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    sock.settimeout(0.01)
    for k in range(n):
        sid = conn.get_next_available_stream_id()
        try:
            conn.send_headers(sid, headers_for(u, path + "&from=%d" % k), end_stream=True)
            conn.reset_stream(sid)
            sock.sendall(conn.data_to_send())
            data = sock.recv(65536)
            if not data:
                break
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.ConnectionTerminated):
                    print("goaway", int(ev.error_code), "after", k + 1)
                    return
        except socket.timeout:
            continue
        except (OSError, h2.exceptions.ProtocolError):
            break
    sock.settimeout(5)
    try:
        while True:  # what the server says once the burst is in
            data = sock.recv(65536)
            if not data:
                break
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.ConnectionTerminated):
                    print("goaway", int(ev.error_code), "after", n)
                    return
    except (OSError, h2.exceptions.ProtocolError):
        pass
    print("goaway none after", n)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("url")
    p.add_argument("--every", type=float, default=1.0)
    p.add_argument("--for", dest="duration", type=float, default=10.0)
    p.add_argument("--insecure", action="store_true")
    p.add_argument("--stall", type=int, default=0)
    p.add_argument("--rapid-reset", type=int, default=0)
    a = p.parse_args()
    u = urllib.parse.urlsplit(a.url)
    path = (u.path or "/") + ("?" + u.query if u.query else "")
    sock = socket.create_connection((u.hostname, u.port))
    if a.stall:
        return stall(sock, u, path, a.stall, a.duration)
    if a.rapid_reset:
        return rapid_reset(sock, u, path, a.rapid_reset)
    if u.scheme == "https":
        ctx = ssl.create_default_context()
        ctx.set_alpn_protocols(["h2"])
        if a.insecure:
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
        sock = ctx.wrap_socket(sock, server_hostname=u.hostname)
        if sock.selected_alpn_protocol() != "h2":
            print("no h2")
            return
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    authority = u.netloc
    t0 = time.monotonic()
    answered = 0
    while time.monotonic() - t0 < a.duration:
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "GET"), (":path", path), (":scheme", u.scheme),
                                (":authority", authority)], end_stream=True)
        try:
            sock.sendall(conn.data_to_send())
            done = False
            sock.settimeout(30)
            while not done:
                data = sock.recv(65536)
                if not data:
                    raise ConnectionError("closed by server")
                for ev in conn.receive_data(data):
                    if isinstance(ev, h2.events.DataReceived):
                        conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    if isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)) and ev.stream_id == sid:
                        done = True
                    if isinstance(ev, h2.events.ConnectionTerminated):
                        raise ConnectionError("GOAWAY %d" % int(ev.error_code))
                out = conn.data_to_send()
                if out:
                    sock.sendall(out)
        except (OSError, ConnectionError) as e:
            print("lost after %.1f s: %s" % (time.monotonic() - t0, e))
            return
        answered += 1
        time.sleep(a.every)  # a client that asks again now and then
    print("answered", answered)
    sys.stdout.flush()


main()

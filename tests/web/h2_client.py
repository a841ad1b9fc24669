"""An HTTP/2 client for the web tests (run with /usr/bin/python3 and the h2
package): one connection that keeps sending requests.

Usage: h2_client.py URL --every SECONDS --for SECONDS [--insecure]
  Opens one connection (TLS with ALPN h2 for https://, prior knowledge for
  http://) and sends GET for the URL's path every SECONDS until the time is
  up, waiting for each answer. Prints "answered N" when every request was
  answered on that one connection, or "lost after T s: <reason>" with the
  time the connection broke.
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


def main():
    p = argparse.ArgumentParser()
    p.add_argument("url")
    p.add_argument("--every", type=float, default=1.0)
    p.add_argument("--for", dest="duration", type=float, default=10.0)
    p.add_argument("--insecure", action="store_true")
    a = p.parse_args()
    u = urllib.parse.urlsplit(a.url)
    path = (u.path or "/") + ("?" + u.query if u.query else "")
    sock = socket.create_connection((u.hostname, u.port))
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
                        raise ConnectionError("GOAWAY")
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

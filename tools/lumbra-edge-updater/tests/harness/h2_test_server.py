#!/usr/bin/env python3
"""An HTTPS server that speaks only HTTP/2, for frame-level tests.

Listens on 127.0.0.1 on a free port, prints the port on its first line of
standard output and serves until it is terminated. Each request's path says
what the response is; whatever follows (the firmware object's name) is
ignored:

  /<length>/<bytes>/<end>/...

  <length>  the Content-Length to announce, or "none"
  <bytes>   how many bytes of an ELF body to send (at most 16000: one window)
  <end>     "end" for END_STREAM on the last DATA frame, or "rst-<code>" for a
            RST_STREAM with that error code instead (0 is NO_ERROR)
"""

import argparse
import ssl
import threading
import time

import h2.config
import h2.connection
import h2.events

from loopback import listen_on_loopback


def body_of(size):
    return (b"\x7fELF" + b"h2 test firmware\n" * (size // 17 + 1))[:size]


def respond(sock, conn, stream_id, path):
    segments = [s for s in path.decode().split("?", 1)[0].split("/") if s]
    length, size, end = segments[0], int(segments[1]), segments[2]
    headers = [(b":status", b"200")]
    if length != "none":
        headers.append((b"content-length", length.encode()))
    conn.send_headers(stream_id, headers)
    conn.send_data(stream_id, body_of(size), end_stream=end == "end")
    if end.startswith("rst-"):
        # The client takes the head and the bytes first, as from a server
        # that stops in the middle of the body.
        sock.sendall(conn.data_to_send())
        time.sleep(0.3)
        conn.reset_stream(stream_id, error_code=int(end[4:]))


def serve(sock):
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, validate_outbound_headers=False))
    conn.initiate_connection()
    try:
        sock.do_handshake()
        sock.sendall(conn.data_to_send())
        while data := sock.recv(65536):
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.RequestReceived):
                    path = dict(event.headers)[b":path"]
                    respond(sock, conn, event.stream_id, path)
            sock.sendall(conn.data_to_send())
    except (OSError, ssl.SSLError):
        pass
    finally:
        sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True, help="certificate chain (PEM)")
    parser.add_argument("--key", required=True, help="private key (PEM)")
    options = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.cert, options.key)
    context.set_alpn_protocols(["h2"])

    listener = listen_on_loopback()
    while True:
        conn, _ = listener.accept()
        tls = context.wrap_socket(conn, server_side=True, do_handshake_on_connect=False)
        threading.Thread(target=serve, args=(tls,), daemon=True).start()


if __name__ == "__main__":
    main()

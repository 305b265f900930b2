#!/usr/bin/env python3
"""HTTPS firmware server on loopback for the fault-injection tests.

Serves the files under --root over HTTP/1.1 and prints its port on the first
line of standard output. Each response announces the whole body in its
Content-Length; with --die-after N the server sends only the first N bytes
of it and then exits at once, as a crashed server would (no TLS close, no
last chunk); with --stall-after N it sends N bytes and then waits until it is
killed.
"""
import argparse
import os
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--die-after", type=int)
    parser.add_argument("--stall-after", type=int)
    args = parser.parse_args()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            path = os.path.join(args.root, self.path.split("?", 1)[0].lstrip("/"))
            try:
                with open(path, "rb") as f:
                    body = f.read()
            except OSError:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if args.die_after is not None:
                self.wfile.write(body[: args.die_after])
                self.wfile.flush()
                os._exit(0)
            if args.stall_after is not None:
                self.wfile.write(body[: args.stall_after])
                self.wfile.flush()
                time.sleep(120)
                os._exit(0)
            self.wfile.write(body)

        def log_message(self, *_):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["http/1.1"])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Serves a folder over HTTPS on loopback for the demo; prints the port."""
import http.server
import ssl
import sys


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, fmt, *args):
        sys.stderr.write("[firmware server] " + (fmt % args) + "\n")


def main():
    folder, cert, key = sys.argv[1:4]
    handler = lambda *a, **kw: QuietHandler(*a, directory=folder, **kw)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

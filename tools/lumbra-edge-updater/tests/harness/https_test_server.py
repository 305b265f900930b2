#!/usr/bin/env python3
"""A programmable HTTPS server for the download tests.

Listens on 127.0.0.1 on a free port, prints the port on its first line of
standard output and serves until it is terminated. The first path segment
picks the behaviour; whatever follows the route's own arguments (the
firmware object's name, as the tool appends it) is ignored, except by the
/files routes:

  /bytes/<hex>/...          200 with exactly these bytes ("" for an empty body)
  /status/<code>/...        that status with a short text body (none for 204/304)
  /redirect/<n>/<rest>      302 to /redirect/<n-1>/<rest>; /redirect/0/<rest> serves <rest>
  /to-http/<rest>           302 to the same server's /<rest> over plain http
  /stall-head/...           reads the request and never answers
  /stall-body/...           announces 1000 bytes, sends 14 and stalls
  /short/...                announces 1000 bytes, sends 100 and closes
  /gzip/...                 an ELF body gzip-compressed, with Content-Encoding: gzip
  /large/<bytes>/...        an ELF body of that many bytes
  /chunked/<bytes>/...      the same, sent chunked: no Content-Length
  /until-close/<bytes>/...  the same, ended by closing the connection (close_notify)
  /delay/<ms>/<ms>/...      waits before the head, and again halfway through the body
  /files/<path>             200 with the file at <path> under --root, 404 if there is none
  /Lumbra/<path>            the same for <path> under --root/Lumbra: the path of the default base
                            URL, for a test device whose default firmware host is this server
  /files-die/<n>/<path>     announces that whole file, sends its first n bytes and then the
                            whole server exits at once, as a crashed server would (no TLS close)
  /files-stall/<n>/<path>   announces that whole file, sends its first n bytes and stalls
  /raw/<hex>/<end>/...      sends exactly these bytes (a head and its body, framed or not)
                            and ends the connection: "notify" with a TLS close_notify,
                            "cut" with a bare TCP close, as an on-path box would
  /endless/<what>/...       never ends its response: "headers" after its status line,
                            "trailers" after a chunked body, "interim" 100 Continue heads,
                            "long-line" one header line that never ends

Every request is appended to the --log file as its request line, its header
fields one a line, and a blank line.
"""

import argparse
import gzip
import http.server
import os
import socket
import ssl
import threading
import time

ELF_BODY = b"\x7fELF\x02\x01\x01\x00" + b"lumbra test firmware\n" * 4
STALL_SECONDS = 60


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.record(self)
        segments = [s for s in self.path.split("?", 1)[0].split("/") if s]
        try:
            self.serve(segments)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    def send_body(self, status, body, extra_headers=()):
        self.send_response(status)
        for name, value in extra_headers:
            self.send_header(name, value)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status not in (204, 304):
            self.wfile.write(body)

    def serve(self, segments):
        route = segments[0] if segments else ""
        args = segments[1:]
        if route == "bytes":
            # An empty hex text leaves no segment, and so means no bytes.
            hex_text = args[0] if len(args) > 1 else ""
            self.send_body(200, bytes.fromhex(hex_text))
        elif route == "status":
            self.send_body(int(args[0]), b"status page\n", [("Content-Type", "text/plain")])
        elif route == "redirect":
            hops, rest = int(args[0]), args[1:]
            if hops == 0:
                self.serve(rest)
            else:
                target = "/".join(["", "redirect", str(hops - 1)] + rest)
                self.send_body(302, b"", [("Location", target)])
        elif route == "to-http":
            port = self.server.server_address[1]
            self.send_body(302, b"", [("Location", f"http://127.0.0.1:{port}/" + "/".join(args))])
        elif route == "stall-head":
            time.sleep(STALL_SECONDS)
            self.close_connection = True
        elif route == "stall-body":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(ELF_BODY[:14])
            self.wfile.flush()
            time.sleep(STALL_SECONDS)
            self.close_connection = True
        elif route == "short":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write((ELF_BODY * 4)[:100])
            self.close_connection = True
        elif route == "gzip":
            self.send_body(200, gzip.compress(ELF_BODY), [("Content-Encoding", "gzip")])
        elif route == "large":
            self.send_large(int(args[0]))
        elif route == "chunked":
            self.send_large(int(args[0]), chunked=True)
        elif route == "until-close":
            self.send_large(int(args[0]), until_close=True)
        elif route == "files":
            self.send_file(args)
        elif route == "Lumbra":
            self.send_file(segments)
        elif route == "files-die":
            self.send_file(args[1:], cut=int(args[0]))
            os._exit(0)
        elif route == "files-stall":
            self.send_file(args[1:], cut=int(args[0]))
            time.sleep(STALL_SECONDS)
            self.close_connection = True
        elif route == "raw":
            self.send_raw(bytes.fromhex(args[0]), args[1])
        elif route == "endless":
            self.send_endless(args[0])
        elif route == "delay":
            head_ms, body_ms = int(args[0]), int(args[1])
            time.sleep(head_ms / 1000)
            self.send_response(200)
            self.send_header("Content-Length", str(len(ELF_BODY)))
            self.end_headers()
            half = len(ELF_BODY) // 2
            self.wfile.write(ELF_BODY[:half])
            self.wfile.flush()
            time.sleep(body_ms / 1000)
            self.wfile.write(ELF_BODY[half:])
        else:
            self.send_body(404, b"no such route\n")

    def send_raw(self, data, end):
        self.close_connection = True
        self.wfile.write(data)
        self.wfile.flush()
        if end == "notify":
            try:
                self.connection.unwrap()
            except (OSError, ssl.SSLError):
                pass
        else:
            # Drops the TLS state and sends a bare FIN: no close_notify.
            self.connection.shutdown(socket.SHUT_RDWR)

    def send_endless(self, what):
        self.close_connection = True
        if what == "interim":
            line, repeated = b"", b"HTTP/1.1 100 Continue\r\n\r\n"
        elif what == "long-line":
            line, repeated = b"HTTP/1.1 200 OK\r\nX-Filler: ", b"0123456789"
        elif what == "headers":
            line, repeated = b"HTTP/1.1 200 OK\r\n", b"X-Filler: 0123456789\r\n"
        else:
            line = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n\x7fELF\r\n0\r\n"
            repeated = b"X-Filler: 0123456789\r\n"
        self.wfile.write(line)
        block = repeated * (65536 // len(repeated))
        deadline = time.monotonic() + STALL_SECONDS
        while time.monotonic() < deadline:
            self.wfile.write(block)

    def send_file(self, path_segments, cut=None):
        """Serves a file under --root; with `cut`, only its first `cut` bytes."""
        if not self.server.root or ".." in path_segments:
            self.send_body(404, b"no such file\n")
            return
        try:
            with open(os.path.join(self.server.root, *path_segments), "rb") as f:
                body = f.read()
        except OSError:
            self.send_body(404, b"no such file\n")
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body if cut is None else body[:cut])
        self.wfile.flush()

    def send_large(self, size, chunked=False, until_close=False):
        self.send_response(200)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif until_close:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        chunk = bytearray(1 << 20)
        chunk[:4] = b"\x7fELF"
        left = size
        first = True
        while left > 0:
            piece = memoryview(chunk)[: min(left, len(chunk))]
            if chunked:
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            else:
                self.wfile.write(piece)
            left -= len(piece)
            if first:
                chunk[:4] = b"\0\0\0\0"
                first = False
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
        if until_close:
            self.wfile.flush()
            try:
                self.connection.unwrap()
            except (OSError, ssl.SSLError):
                pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, context, log_path, root):
        super().__init__(("127.0.0.1", 0), Handler)
        self.context = context
        self.log_path = log_path
        self.root = root
        self.log_lock = threading.Lock()

    def get_request(self):
        conn, addr = self.socket.accept()
        # The handshake happens on the handler's thread, so a client that
        # never completes it holds up nobody else.
        return self.context.wrap_socket(conn, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        # Failed handshakes are what many tests are about; no tracebacks.
        pass

    def record(self, handler):
        if not self.log_path:
            return
        lines = [handler.requestline] + [f"{k}: {v}" for k, v in handler.headers.items()]
        with self.log_lock, open(self.log_path, "a", encoding="utf-8") as log:
            log.write("\n".join(lines) + "\n\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True, help="certificate chain (PEM)")
    parser.add_argument("--key", required=True, help="private key (PEM)")
    parser.add_argument("--log", default="", help="file to append each request to")
    parser.add_argument("--tls-max", choices=["1.2", "1.3"], default="1.3")
    parser.add_argument("--root", default="", help="folder that the /files routes serve")
    parser.add_argument("--allow-weak-keys", action="store_true", help="serve a key under 2048 bits")
    options = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if options.allow_weak_keys:
        # Only the client's floor is under test: this side takes any key.
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
    context.load_cert_chain(options.cert, options.key)
    context.set_alpn_protocols(["http/1.1"])
    if options.tls_max == "1.2":
        context.maximum_version = ssl.TLSVersion.TLSv1_2

    server = Server(context, options.log, options.root)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

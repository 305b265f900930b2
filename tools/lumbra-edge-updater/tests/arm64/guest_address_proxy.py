#!/usr/bin/env python3
"""An HTTP CONNECT proxy on loopback that answers for one address.

    guest_address_proxy.py --address HOST:PORT --to LOOPBACK_PORT

A tunnel to HOST:PORT (the address at which a test VM reaches the host, as
the guest's firmware URLs name it) is joined to 127.0.0.1:LOOPBACK_PORT, the
test server; a tunnel to anywhere else is refused with 403. So the host can
run the tool with the very URLs the guest uses, and every connection stays on
loopback. Listens on 127.0.0.1 on a free port, prints the port on its first
line of standard output and serves until it is terminated; each CONNECT
target is appended to the --log file, one a line.
"""

import argparse
import socket
import socketserver
import threading

HEAD_LIMIT = 8192


def read_head(connection):
    head = b""
    while b"\r\n\r\n" not in head:
        piece = connection.recv(1024)
        if not piece or len(head) > HEAD_LIMIT:
            return None
        head += piece
    return head


def pump(source, sink):
    """Copies until either side ends, then ends the other's writing."""
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        head = read_head(self.request)
        if head is None:
            return
        words = head.split(b"\r\n", 1)[0].decode("latin-1").split()
        target = words[1] if len(words) == 3 and words[0] == "CONNECT" else ""
        self.server.record(target)
        if target != self.server.address:
            self.request.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        with socket.create_connection(("127.0.0.1", self.server.loopback_port)) as upstream:
            self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            back = threading.Thread(target=pump, args=(upstream, self.request), daemon=True)
            back.start()
            pump(self.request, upstream)
            back.join()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True

    def __init__(self, address, loopback_port, log_path):
        super().__init__(("127.0.0.1", 0), Handler)
        self.address = address
        self.loopback_port = loopback_port
        self.log_path = log_path
        self.log_lock = threading.Lock()

    def record(self, target):
        if not self.log_path:
            return
        with self.log_lock, open(self.log_path, "a", encoding="utf-8") as log:
            log.write(target + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True, help="the one HOST:PORT a tunnel may ask for")
    parser.add_argument("--to", type=int, required=True, help="the loopback port that answers for it")
    parser.add_argument("--log", default="", help="file to append each CONNECT target to")
    options = parser.parse_args()
    server = Server(options.address, options.to, options.log)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

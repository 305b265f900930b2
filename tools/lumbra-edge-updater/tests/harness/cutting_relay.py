#!/usr/bin/env python3
"""An on-path box between the tool and a TLS server, on loopback.

Listens on 127.0.0.1 on a free port, prints the port on its first line of
standard output and passes each connection on to --target. Once the server
has sent --at bytes or more, it stops at the next TLS record boundary, so
that every record the client has is whole and authentic, and then, by --how:

  close   closes both sides with a FIN, as a dropped tunnel does
  reset   resets the client's side (RST)
  stall   forwards nothing more and keeps the connection open

No TLS key is needed for any of this.
"""

import argparse
import socket
import struct
import threading
import time

from loopback import listen_on_loopback

STALL_SECONDS = 60


def pump_client_to_server(client, server):
    try:
        while data := client.recv(65536):
            server.sendall(data)
    except OSError:
        pass


def relay(client, options):
    server = socket.create_connection(("127.0.0.1", options.target))
    threading.Thread(target=pump_client_to_server, args=(client, server), daemon=True).start()
    pending = b""
    sent = 0
    try:
        while True:
            data = server.recv(65536)
            if not data:
                break
            pending += data
            # Forward whole records only, and stop after the one that reaches --at.
            while len(pending) >= 5:
                length = struct.unpack(">H", pending[3:5])[0]
                if len(pending) < 5 + length:
                    break
                record, pending = pending[: 5 + length], pending[5 + length :]
                client.sendall(record)
                sent += len(record)
                if sent >= options.at:
                    return end(client, server, options.how)
    except OSError:
        pass
    client.close()
    server.close()


def end(client, server, how):
    if how == "stall":
        time.sleep(STALL_SECONDS)
    elif how == "reset":
        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    else:
        client.shutdown(socket.SHUT_RDWR)
    client.close()
    server.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", type=int, required=True, help="the server's port on 127.0.0.1")
    parser.add_argument("--at", type=int, required=True, help="bytes from the server before the cut")
    parser.add_argument("--how", choices=["close", "reset", "stall"], required=True)
    options = parser.parse_args()

    listener = listen_on_loopback()
    while True:
        client, _ = listener.accept()
        threading.Thread(target=relay, args=(client, options), daemon=True).start()


if __name__ == "__main__":
    main()

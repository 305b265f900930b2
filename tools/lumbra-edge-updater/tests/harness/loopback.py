"""The listening socket of the tests' own servers and relays: on 127.0.0.1, at a
port the kernel picks, which the script prints as its first line so that the
test that started it knows where to connect."""
import socket


def listen_on_loopback():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    print(listener.getsockname()[1], flush=True)
    return listener

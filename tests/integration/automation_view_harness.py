"""automation-view under test: the program started on a broker, and a raw
event-bus publisher."""

import json
import re
import socket
import struct
import threading

from harness import BUILD, Process

VIEW = BUILD / "automation-view"
SERVING = re.compile(r"automation-view: serving http://([\d.]+):(\d+)/")


def start_view(bus_socket, env, *options):
    """automation-view on bus_socket, on a free loopback port; (process, base URL)."""
    view = Process([VIEW, "-s", bus_socket, "--listen", "127.0.0.1:0", *options], env=env)
    line = view.wait_line("automation-view: serving", timeout=15)
    assert line, "automation-view did not start:\n" + "\n".join(view.out() + view.err())
    host, port = SERVING.search(line).groups()
    assert view.wait_line("subscribed on the event bus", timeout=15), "\n".join(view.out() + view.err())
    return view, f"http://{host}:{port}"


class BusPublisher:
    """A publishing peer on the broker, speaking the bus's frames itself
    (4-byte big-endian length, one JSON object)."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(str(path))
        self.lock = threading.Lock()

    def publish(self, channel, type_name, data):
        payload = json.dumps({"op": "pub", "channel": channel, "type": type_name, "data": data},
                             separators=(",", ":")).encode()
        with self.lock:
            self.sock.sendall(struct.pack(">I", len(payload)) + payload)

    def close(self):
        self.sock.close()

"""automation-view's HTTP side against a real broker: the page, the event
stream of bus messages, its bounds (slow and surplus clients) and its
following of the bus when the broker comes late or restarts."""

import http.client
import json
import socket
import threading
from pathlib import Path
from urllib.parse import urlparse

import pytest

from automation_view_harness import VIEW, BusPublisher, start_view
from harness import Process, scratch_root, start_broker, wait_for

SOURCE = Path(__file__).resolve().parents[2]
WAIT = 15


class SseClient:
    """Reads /events on a thread of its own: (event name, decoded data) pairs."""

    def __init__(self, base):
        url = urlparse(base)
        self.connection = http.client.HTTPConnection(url.hostname, url.port, timeout=WAIT)
        self.connection.request("GET", "/events")
        self.response = self.connection.getresponse()
        self.events = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        if self.response.status == 200:
            self.reader.start()

    def _read(self):
        name, data = None, []
        try:
            for raw in self.response:
                line = raw.decode().rstrip("\n")
                if line.startswith("event: "):
                    name = line[len("event: "):]
                elif line.startswith("data: "):
                    data.append(line[len("data: "):])
                elif line == "" and data:
                    with self.lock:
                        self.events.append((name, json.loads("\n".join(data))))
                    name, data = None, []
        except (OSError, ValueError):
            pass

    def received(self):
        with self.lock:
            return list(self.events)

    def wait(self, name, predicate=lambda data: True):
        def find():
            return next((d for n, d in self.received() if n == name and predicate(d)), None)
        return wait_for(find, WAIT)

    def close(self):
        if self.connection.sock:
            self.connection.sock.shutdown(socket.SHUT_RDWR)
        if self.reader.is_alive():
            self.reader.join(WAIT)
        self.connection.close()


@pytest.fixture
def stack(tmp_path):
    root, env = scratch_root(tmp_path)
    broker, bus_socket = start_broker(root, env)
    view, base = start_view(bus_socket, env)
    publisher = BusPublisher(bus_socket)
    yield view, base, publisher
    publisher.close()
    view.stop()
    broker.stop()
    assert view.sanitizer_reports() == []


def get(base, path, method="GET"):
    url = urlparse(base)
    connection = http.client.HTTPConnection(url.hostname, url.port, timeout=WAIT)
    connection.request(method, path)
    response = connection.getresponse()
    body = response.read()
    connection.close()
    return response, body


def test_serves_the_page_and_its_files_from_itself_only(stack):
    _, base, _ = stack
    response, body = get(base, "/")
    assert response.status == 200 and response.getheader("Content-Type").startswith("text/html")
    assert b"AutomationModule live view" in body
    assert response.getheader("Content-Security-Policy").startswith("default-src 'self'")
    files = ["/view.js", "/view.css"]
    if (SOURCE / "tools/automation-view/page/node_modules/uplot/dist/uPlot.iife.min.js").exists():
        files += ["/uPlot.iife.min.js", "/uPlot.min.css"]
    for path in files:
        response, body = get(base, path)
        assert response.status == 200 and len(body) > 0, path
    # Read-only: nothing takes data.
    for method, path in [("POST", "/"), ("PUT", "/events"), ("DELETE", "/index.html")]:
        assert get(base, path, method)[0].status >= 400, (method, path)
    assert get(base, "/missing")[0].status == 404


def test_streams_each_channel_as_its_named_event_with_the_object_as_published(stack):
    _, base, publisher = stack
    client = SseClient(base)
    assert client.response.status == 200
    assert client.response.getheader("Content-Type") == "text/event-stream"
    messages = [
        ("automation_diagnostics", "AutomationDiagnostics", "diagnostics",
         {"seq": 1, "state": "Run", "link": {"peer": "127.0.0.1:1"}, "faults": [{"name": "f", "text": "a\nb"}]}),
        ("automation_event", "AutomationEvent", "event", {"seq": 1, "kind": "arc_on", "text": "arc on"}),
        ("automation_weld_record", "AutomationWeldRecord", "weld_record",
         {"seq": 1, "durationMs": 2500, "actual": {"current": {"mean": 150.2}}}),
        # The class name the sender gives does not matter.
        ("automation_event", "JsonMessage", "event", {"seq": 2, "kind": "arc_off", "durationMs": 2500}),
    ]
    for channel, type_name, _, data in messages:
        publisher.publish(channel, type_name, data)
    assert wait_for(lambda: len(client.received()) == len(messages), WAIT), client.received()
    assert client.received() == [(name, data) for _, _, name, data in messages]

    # A later client gets the events and weld records so far, no old diagnostics.
    late = SseClient(base)
    assert late.wait("event", lambda d: d["seq"] == 2)
    assert [name for name, _ in late.received()] == ["weld_record", "event", "event"]
    client.close()
    late.close()


def test_a_slow_client_is_dropped_while_a_reading_one_keeps_its_stream(stack):
    view, base, publisher = stack
    url = urlparse(base)
    slow = socket.socket()
    slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    slow.connect((url.hostname, url.port))
    slow.sendall(b"GET /events HTTP/1.1\r\nHost: view\r\n\r\n")
    assert view.wait_line("connected (1 of 8)", timeout=WAIT)
    reading = SseClient(base)
    assert view.wait_line("connected (2 of 8)", timeout=WAIT)

    # Each message once the reading client has the one before: only the slow
    # one falls behind. At most 20 MB; its 1 MiB (and the socket buffers) are
    # full long before.
    big = {"seq": 0, "padding": "x" * 200_000}
    for seq in range(100):
        big["seq"] = seq
        publisher.publish("automation_diagnostics", "AutomationDiagnostics", big)
        assert reading.wait("diagnostics", lambda d: d["seq"] == seq)
        if view.wait_line("dropped:", timeout=0, stream="err"):
            break
    # Either its queue overflowed or a write to it timed out.
    assert view.wait_line("dropped:", timeout=WAIT, stream="err")
    publisher.publish("automation_event", "AutomationEvent", {"seq": 1, "kind": "after"})
    assert reading.wait("event", lambda d: d["kind"] == "after")
    assert [d["seq"] for n, d in reading.received() if n == "diagnostics"] == list(range(seq + 1))
    slow.close()
    reading.close()


def test_clients_beyond_the_limit_are_refused_and_a_closed_one_frees_its_place(stack):
    view, base, publisher = stack
    clients = [SseClient(base) for _ in range(8)]
    assert all(c.response.status == 200 for c in clients)
    refused = SseClient(base)
    assert refused.response.status == 503
    assert view.wait_line("refused: 8 clients connected already", timeout=WAIT, stream="err")
    clients.pop().close()

    # The server notices the closed client on its next writes.
    def freed():
        publisher.publish("automation_event", "AutomationEvent", {"seq": 1, "kind": "ping"})
        return view.wait_line(" left", timeout=0.2)
    assert wait_for(freed, WAIT)
    again = SseClient(base)
    assert again.response.status == 200
    for c in clients + [again]:
        c.close()


def test_follows_a_broker_that_starts_late_and_restarts(tmp_path):
    root, env = scratch_root(tmp_path)
    bus_socket = root / "var/kavenor.unix"
    view = Process([VIEW, "-s", bus_socket, "--listen", "127.0.0.1:0"], env=env)
    try:
        assert view.wait_line("no event bus at", timeout=WAIT, stream="err")
        base = "http://" + view.wait_line("serving http://", timeout=WAIT).split("http://")[1].split("/")[0]
        client = SseClient(base)
        for round_ in range(2):
            broker, _ = start_broker(root, env)
            publisher = BusPublisher(bus_socket)
            try:
                # (Re)subscribed once a published message comes through.
                def through():
                    publisher.publish("automation_event", "AutomationEvent", {"seq": round_, "kind": "hello"})
                    return wait_for(lambda: any(d["seq"] == round_ for _, d in client.received()), 0.3)
                assert wait_for(through, WAIT), view.err()
            finally:
                publisher.close()
                broker.stop()
        client.close()
    finally:
        view.stop()
    assert view.sanitizer_reports() == []

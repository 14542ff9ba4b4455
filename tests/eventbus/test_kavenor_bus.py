"""The kavenor-bus program: broker, pub, sub, request, argument errors, bad frames.

Every process is started here, waited for with a bound, and stopped by its own PID.
"""

import json
import os
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import time

import pytest

BUILD = os.environ.get("AM_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
BUS = os.path.join(BUILD, "kavenor-bus")
RESPONDER = os.path.join(BUILD, "tests", "eventbus", "eventbus-weld-responder")
WAIT = 30.0 if os.environ.get("AM_SANITIZE") else 10.0  # upper bound of every wait


class Proc:
    """A started process whose output is read line by line with a time bound."""

    def __init__(self, args):
        self.popen = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out_fd = self.popen.stdout.fileno()
        self.err_fd = self.popen.stderr.fileno()
        self.buffers = {self.out_fd: b"", self.err_fd: b""}

    def wait_line(self, stream, text, timeout=WAIT):
        """Reads stream until a line containing text arrives; returns that line."""
        fd = stream.fileno()
        deadline = time.monotonic() + timeout
        while True:
            while b"\n" in self.buffers[fd]:
                line, self.buffers[fd] = self.buffers[fd].split(b"\n", 1)
                if text in line.decode():
                    return line.decode()
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line with {text!r} from {self.popen.args}")
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    raise AssertionError(f"{self.popen.args} closed its output before {text!r}")
                self.buffers[fd] += chunk

    def finish(self, timeout=WAIT):
        """Waits for the exit; returns (status, stdout, stderr) including what was already buffered."""
        out, err = self.popen.communicate(timeout=timeout)
        out = self.buffers[self.out_fd] + out
        err = self.buffers[self.err_fd] + err
        return self.popen.returncode, out.decode(), err.decode()

    def stop(self, sig=signal.SIGTERM):
        if self.popen.poll() is None:
            self.popen.send_signal(sig)
        return self.finish()


@pytest.fixture
def bus_dir():
    path = tempfile.mkdtemp(prefix="kvb-", dir="/tmp")  # short: socket paths are limited to 107 bytes
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def start():
    """start(args) runs a program; whatever still runs at the end gets SIGTERM, then SIGKILL."""
    started = []

    def run(args):
        proc = Proc(args)
        started.append(proc)
        return proc

    yield run
    for proc in started:
        if proc.popen.poll() is None:
            proc.popen.send_signal(signal.SIGTERM)
            try:
                proc.popen.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                proc.popen.kill()
                proc.popen.wait()


@pytest.fixture
def broker(bus_dir, start):
    path = os.path.join(bus_dir, "bus.sock")
    proc = start([BUS, "serve", path])
    proc.wait_line(proc.popen.stdout, "serving on " + path)
    yield path, proc
    status, _, err = proc.stop()
    assert status == 0, err
    assert not os.path.exists(path)


def run(args, timeout=WAIT):
    done = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


def subscribe(start, path, *args):
    proc = start([BUS, "sub", path, *args])
    proc.wait_line(proc.popen.stderr, "subscribed to")
    return proc


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_serve_creates_a_group_socket_and_stops_cleanly(bus_dir, start, sig):
    path = os.path.join(bus_dir, "bus.sock")
    proc = start([BUS, "serve", path])
    proc.wait_line(proc.popen.stdout, "serving on")
    mode = os.stat(path).st_mode
    assert stat.S_ISSOCK(mode)
    assert stat.S_IMODE(mode) == 0o660
    status, out, err = proc.stop(sig)
    assert status == 0, err
    assert "stopped" in out
    assert not os.path.exists(path)


def test_sub_prints_one_line_per_message_and_ends_after_count(broker, start):
    path, _ = broker
    sub = subscribe(start, path, "power_down_status", "usb_detction", "--count", "2", "--timeout", str(WAIT))
    assert run([BUS, "pub", path, "power_down_status", "PowerDownStatus",
                '{"powerDown":true,"source":"Automation","description":"Carrier indicated a power fail"}'])[0] == 0
    assert run([BUS, "pub", path, "not_subscribed", "HALStatus", "{}"])[0] == 0
    assert run([BUS, "pub", path, "usb_detction", "USBDetection", '{"present":true,"path":"/media/usb0"}'])[0] == 0
    status, out, err = sub.finish()
    assert status == 0, err
    lines = [json.loads(line) for line in out.splitlines()]
    assert lines == [
        {"channel": "power_down_status", "type": "PowerDownStatus",
         "data": {"powerDown": True, "source": "Automation", "description": "Carrier indicated a power fail"}},
        {"channel": "usb_detction", "type": "USBDetection",
         "data": {"present": True, "done": False, "path": "/media/usb0"}},
    ]


def test_sub_times_out_with_fewer_messages(broker, start):
    path, _ = broker
    sub = subscribe(start, path, "hal_status", "--count", "2", "--timeout", "1")
    assert run([BUS, "pub", path, "hal_status", "HALStatus", '{"linkActive":true}'])[0] == 0
    status, out, err = sub.finish()
    assert status == 3, err
    assert len(out.splitlines()) == 1
    assert "1 of 2 messages" in err


def test_sub_follows_a_restarted_broker(bus_dir, start):
    path = os.path.join(bus_dir, "bus.sock")
    first = start([BUS, "serve", path])
    first.wait_line(first.popen.stdout, "serving on")
    sub = subscribe(start, path, "hal_status", "--count", "1", "--timeout", str(3 * WAIT))
    first.popen.kill()
    first.popen.wait(timeout=WAIT)
    sub.wait_line(sub.popen.stderr, "lost (the broker closed the connection); reconnecting, "
                                    "no messages on hal_status until then")
    second = start([BUS, "serve", path])  # replaces the stale socket
    second.wait_line(second.popen.stdout, "serving on")
    back = sub.wait_line(sub.popen.stderr, "back after")
    assert "subscribed again to hal_status; no publishes dropped" in back
    assert run([BUS, "pub", path, "hal_status", "HALStatus", '{"linkActive":true}'])[0] == 0
    status, out, err = sub.finish()
    assert status == 0, err
    assert json.loads(out)["data"] == {"linkActive": True}


def test_request_prints_the_reply_left_by_the_receiver(broker, start):
    path, _ = broker
    responder = start([RESPONDER, path, "powersource_weld_command_request"])
    responder.wait_line(responder.popen.stdout, "ready")

    status, out, err = run([BUS, "request", path, "powersource_weld_command_request", "PSWeldCommand",
                            '{"commandType":0}', "--timeout", str(WAIT)])
    assert status == 0, err
    reply = json.loads(out)
    assert reply["channel"] == "powersource_weld_command_request"
    assert reply["type"] == "PSWeldCommand"
    assert reply["data"]["responseReady"] is True
    assert [f["value"] for f in reply["data"]["flags"]] == [True, False, False, True]

    # A write is not answered: no reply within the time-out.
    begin = time.monotonic()
    status, out, err = run([BUS, "request", path, "powersource_weld_command_request", "PSWeldCommand",
                            '{"commandType":2}', "--timeout", "0.5"])
    assert status == 3
    assert out == ""
    assert "no reply" in err
    assert time.monotonic() - begin < WAIT
    assert responder.stop()[0] == 0


@pytest.mark.parametrize("args, message", [
    ([], "no command given"),
    (["frobnicate"], "unknown command 'frobnicate'"),
    (["serve"], "serve takes exactly SOCKET"),
    (["pub", "S", "c", "HALStatus"], "pub takes SOCKET CHANNEL TYPE JSON"),
    (["pub", "S", "c", "NoSuchType", "{}"], "unknown TYPE 'NoSuchType'"),
    (["pub", "S", "c", "PowerDownStatus", '{"powerDown":true,"color":1}'], "member 'color': unknown member"),
    (["pub", "S", "c", "PSFeedback", '{"values":[1]}'], "member 'values': expected an array of 24"),
    (["pub", "S", "c", "CanKavenorUpdateCode", '{"code":"1"}'], "member 'code'"),
    (["pub", "S", "c", "HALStatus", "{"], "not valid JSON"),
    (["sub", "S"], "at least one CHANNEL"),
    (["sub", "S", "c", "--count", "0"], "--count needs a positive integer"),
    (["sub", "S", "c", "--count"], "--count needs a positive integer"),
    (["sub", "S", "c", "--timeout", "soon"], "--timeout needs a number"),
    (["sub", "S", "c", "--verbose"], "unknown option --verbose"),
    (["request", "S", "c", "PSWeldCommand", "[]"], "expected a JSON object"),
    (["request", "S", "c", "PSWeldCommand", "{}", "--count", "1"], "unknown option --count"),
])
def test_bad_arguments_are_refused_with_status_2(args, message):
    status, _, err = run([BUS, *args])
    assert status == 2
    assert message in err


def test_no_broker_is_a_failure(bus_dir):
    status, _, err = run([BUS, "pub", os.path.join(bus_dir, "none.sock"), "c", "HALStatus", "{}"])
    assert status == 1
    assert "cannot connect" in err


def test_second_broker_is_refused_and_a_stale_socket_replaced(broker, start, bus_dir):
    path, first = broker
    status, _, err = run([BUS, "serve", path])
    assert status == 1
    assert "already serving" in err
    assert first.popen.poll() is None

    stale = os.path.join(bus_dir, "stale.sock")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(stale)
    s.close()  # the file stays, nobody listens
    proc = start([BUS, "serve", stale])
    proc.wait_line(proc.popen.stdout, "serving on")
    assert proc.stop()[0] == 0

    plain = os.path.join(bus_dir, "plain")
    with open(plain, "w") as f:
        f.write("keep me")
    status, _, err = run([BUS, "serve", plain])
    assert status == 1
    assert "not a socket" in err
    assert open(plain).read() == "keep me"


def frame(payload):
    return struct.pack(">I", len(payload)) + payload


@pytest.mark.parametrize("raw", [
    frame(b"\x00\xffnot json at all"),
    struct.pack(">I", 1024 * 1024 + 1) + b"{" * 4096,
    struct.pack(">I", 0xFFFFFFFF),
    frame(b'{"op":"pub","channel":"hal_status","type":"HALStatus","data":[]}'),
], ids=["garbage", "oversized", "huge-length", "data-not-object"])
def test_broker_drops_a_bad_peer_and_serves_the_others(broker, start, raw):
    path, proc = broker
    sub = subscribe(start, path, "hal_status", "--count", "1", "--timeout", str(WAIT))
    bad = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    bad.settimeout(WAIT)
    bad.connect(path)
    bad.sendall(raw)
    try:
        assert bad.recv(4096) == b""  # closed by the broker
    except ConnectionResetError:
        pass
    bad.close()

    assert run([BUS, "pub", path, "hal_status", "HALStatus", '{"linkActive":true}'])[0] == 0
    status, out, err = sub.finish()
    assert status == 0, err
    assert json.loads(out)["data"] == {"linkActive": True}
    assert proc.popen.poll() is None
    assert "dropped" in proc.wait_line(proc.popen.stderr, "peer")

"""carrier-sim seen from the pty, with a frame decoder of its own (not the daemon's).

Covers the command line, the link file, the frames it sends and answers, its
report lines, corruption on request, the power-fail notice and clean exits.
Every process is started here, waited for with a bound and stopped by its PID.
"""

import os
import select
import shutil
import signal
import subprocess
import tempfile
import termios
import time
import tty

import pytest

BUILD = os.environ.get("AM_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SIM = os.path.join(BUILD, "carrier-sim")
WAIT = 30.0 if os.environ.get("AM_SANITIZE") else 10.0  # upper bound of every wait

ACK, NACK, HEARTBEAT, POWER_FAIL, COMMS_TEST, PART_NUMBER, INDICATORS = 1, 0, 9, 12, 40, 44, 51


def x25(data):
    """CRC-16/X-25, bit by bit."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc ^ 0xFFFF


def test_crc_reference():
    assert x25(b"123456789") == 0x906E
    assert x25(b"abc") == 0x9E25


def frame(command, payload=b""):
    """A frame as the daemon sends it: CRCs most significant byte first."""
    header = bytes([0x0A, command, len(payload) & 0xFF, len(payload) >> 8])
    crc = x25(header)
    out = header + bytes([crc >> 8, crc & 0xFF])
    if payload:
        crc = x25(payload)
        out += payload + bytes([crc >> 8, crc & 0xFF])
    return out


class Decoder:
    """Splits the byte stream into events: ("frame", command, payload),
    ("bad-header",), ("bad-payload", command) and ("skipped", count)."""

    def __init__(self):
        self.buffer = b""

    def feed(self, data):
        self.buffer += data
        events = []
        while self.buffer:
            start = self.buffer.find(b"\x0a")
            if start < 0:
                events.append(("skipped", len(self.buffer)))
                self.buffer = b""
                break
            if start > 0:
                events.append(("skipped", start))
                self.buffer = self.buffer[start:]
            if len(self.buffer) < 6:
                break
            header = self.buffer[:6]
            if x25(header[:4]) != (header[4] << 8 | header[5]):
                events.append(("bad-header",))
                self.buffer = self.buffer[1:]
                continue
            n = header[2] | header[3] << 8
            size = 6 if n == 0 else 8 + n
            if len(self.buffer) < size:
                break
            payload = self.buffer[6:6 + n]
            if n and x25(payload) != (self.buffer[6 + n] << 8 | self.buffer[7 + n]):
                events.append(("bad-payload", header[1]))
            else:
                events.append(("frame", header[1], payload))
            self.buffer = self.buffer[size:]
        return events


class Sim:
    """A started carrier-sim, its stdout read line by line, its pty opened raw."""

    def __init__(self, link, *args):
        self.link = link
        self.popen = subprocess.Popen([SIM, "--link", link, *args], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = b""
        self.fd = None
        self.decoder = Decoder()
        self.events = []

    def line(self, prefix, timeout=WAIT):
        """The next stdout line starting with prefix."""
        deadline = time.monotonic() + timeout
        fd = self.popen.stdout.fileno()
        while True:
            while b"\n" in self.out:
                line, self.out = self.out.split(b"\n", 1)
                if line.decode().startswith(prefix):
                    return line.decode()
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line starting with {prefix!r}")
            if select.select([fd], [], [], left)[0]:
                chunk = os.read(fd, 65536)
                if not chunk:
                    raise AssertionError(f"carrier-sim closed its output before {prefix!r}")
                self.out += chunk

    def open(self):
        ready = self.line("ready ")
        self.fd = os.open(self.link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd)
        termios.tcflush(self.fd, termios.TCIOFLUSH)
        return ready

    def send(self, data):
        os.write(self.fd, data)

    def command(self, text):
        self.popen.stdin.write((text + "\n").encode())
        self.popen.stdin.flush()

    def event(self, match, timeout=WAIT):
        """The next pty event for which match(event) holds; earlier ones are dropped."""
        deadline = time.monotonic() + timeout
        while True:
            while self.events:
                event = self.events.pop(0)
                if match(event):
                    return event
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no matching frame from carrier-sim")
            if select.select([self.fd], [], [], left)[0]:
                self.events += self.decoder.feed(os.read(self.fd, 65536))

    def drain(self):
        """Drops every event and every byte already waiting on the pty."""
        self.events = []
        while select.select([self.fd], [], [], 0)[0]:
            self.decoder.feed(os.read(self.fd, 65536))
        self.decoder = Decoder()

    def quiet_for(self, seconds):
        """Every pty event within seconds (used to show that nothing came)."""
        deadline = time.monotonic() + seconds
        seen = list(self.events)
        self.events = []
        while (left := deadline - time.monotonic()) > 0:
            if select.select([self.fd], [], [], left)[0]:
                seen += self.decoder.feed(os.read(self.fd, 65536))
        return seen

    def stop(self, sig=signal.SIGTERM):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
        if self.popen.poll() is None:
            self.popen.send_signal(sig)
        out, err = self.popen.communicate(timeout=WAIT)
        return self.popen.returncode, (self.out + out).decode(), err.decode()


def is_frame(command):
    return lambda e: e[0] == "frame" and e[1] == command


@pytest.fixture
def folder():
    path = tempfile.mkdtemp(prefix="carrier-sim-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def start(folder):
    """start(*args) runs carrier-sim on folder/ttymxc3; stopped at the end whatever happened."""
    started = []

    def run(*args, link=None):
        sim = Sim(link or os.path.join(folder, "ttymxc3"), *args)
        started.append(sim)
        return sim

    yield run
    for sim in started:
        if sim.popen.poll() is None:
            sim.popen.kill()
            sim.popen.wait(timeout=WAIT)


def test_ready_line_link_and_heartbeats(start, folder):
    sim = start("--heartbeat-ms", "40", "--hal-version", "265", "--comm-type", "3")
    ready = sim.open()
    link = os.path.join(folder, "ttymxc3")
    assert ready == f"ready link={link} pty={os.readlink(link)}"
    assert os.readlink(link).startswith("/dev/pts/")
    for _ in range(3):
        event = sim.event(is_frame(HEARTBEAT))
        assert event[2] == bytes([9, 1, 3, 0, 0, 0])  # HAL 265 and comm type 3, little-endian


def test_indicators_are_acknowledged_and_reported(start):
    sim = start("--heartbeat-ms", "0")
    sim.open()
    for byte in (0x2B, 0x00, 0x80):
        sim.send(frame(INDICATORS, bytes([byte, 0, 0])))
        assert sim.event(lambda e: e[0] == "frame") == ("frame", ACK, b"")
        assert sim.line("indicators ") == f"indicators 0x{byte:02x}"


def test_indicator_changes_only(start):
    sim = start("--heartbeat-ms", "0", "--indicator-changes")
    sim.open()
    for byte in (0x05, 0x05, 0x07):
        sim.send(frame(INDICATORS, bytes([byte, 0, 0])))
        sim.event(is_frame(ACK))
    _, out, _ = sim.stop()
    assert [l for l in out.splitlines() if l.startswith("indicators")] == ["indicators 0x05", "indicators 0x07"]


def test_requests_and_answers(start):
    sim = start("--heartbeat-ms", "0")
    sim.open()
    sim.send(frame(COMMS_TEST, b"xyz"))
    assert sim.event(lambda e: e[0] == "frame") == ("frame", ACK, b"xyz")
    sim.send(frame(PART_NUMBER))
    assert sim.event(lambda e: e[0] == "frame") == ("frame", ACK, b"carrier-sim\x00")

    sim.command("commstest ping 1")
    assert sim.event(lambda e: e[0] == "frame") == ("frame", COMMS_TEST, b"ping 1")
    sim.send(frame(ACK, b"ping 1"))
    assert sim.line("commstest-reply") == "commstest-reply ping 1"
    sim.command("partnumber")
    assert sim.event(lambda e: e[0] == "frame") == ("frame", PART_NUMBER, b"")
    sim.send(frame(ACK, b"604817Q\x00"))
    assert sim.line("partnumber-reply") == "partnumber-reply 604817Q"

    # Heartbeats wait for two Acks; a Nack from the daemon is reported.
    sim.command("heartbeat")
    sim.event(is_frame(HEARTBEAT))
    sim.send(frame(ACK) + frame(ACK))
    assert sim.line("heartbeat acked") == "heartbeat acked"
    sim.send(frame(NACK, b"\x01"))
    assert sim.line("nack ") == "nack 1"


def test_corruption_on_request(start):
    sim = start("--heartbeat-ms", "0")
    sim.open()
    sim.command("bad-header-crc")
    sim.command("heartbeat")
    assert sim.event(lambda e: e[0] != "skipped") == ("bad-header",)
    sim.command("bad-payload-crc")
    sim.command("heartbeat")
    assert sim.event(lambda e: e[0] != "skipped") == ("bad-payload", HEARTBEAT)
    sim.command("garbage 50")
    sim.command("heartbeat")
    assert sim.event(lambda e: True) == ("skipped", 50)  # no sync byte among the garbage
    assert sim.event(lambda e: True)[:2] == ("frame", HEARTBEAT)
    sim.command("heartbeat")
    assert sim.event(lambda e: True)[:2] == ("frame", HEARTBEAT), "corruption requests are used up"


def test_corruption_options(start):
    sim = start("--heartbeat-ms", "0", "--bad-payload-crc", "1", "--garbage", "7")
    sim.open()
    sim.command("heartbeat")
    assert sim.event(lambda e: True) == ("skipped", 7)
    assert sim.event(lambda e: True) == ("bad-payload", HEARTBEAT)
    sim.command("heartbeat")
    assert sim.event(lambda e: True) == ("skipped", 7), "garbage before every frame"
    assert sim.event(lambda e: True)[:2] == ("frame", HEARTBEAT)


def test_power_fail_repeats_until_acknowledged(start):
    sim = start("--heartbeat-ms", "0")
    sim.open()
    sim.popen.send_signal(signal.SIGUSR1)
    sim.event(is_frame(POWER_FAIL))
    assert sim.line("powerfail sent") == "powerfail sent"
    sim.event(is_frame(POWER_FAIL))  # sent again while unanswered
    sim.send(frame(NACK, bytes([11])))  # refused as a collision: sent again
    assert sim.line("nack ") == "nack 11"
    sim.event(is_frame(POWER_FAIL))
    sim.send(frame(ACK))
    assert sim.line("powerfail acked") == "powerfail acked"
    sim.drain()  # a repeat that crossed the Ack
    assert not [e for e in sim.quiet_for(0.5) if e[:2] == ("frame", POWER_FAIL)], "no notice after the Ack"


def test_power_fail_after_a_delay_and_silence(start):
    sim = start("--heartbeat-ms", "40", "--power-fail-after-ms", "100", "--silence-after-ms", "400")
    sim.open()
    sim.event(is_frame(POWER_FAIL))
    assert sim.line("silence on") == "silence on"
    sim.drain()
    sim.send(frame(INDICATORS, b"\x01\x00\x00"))
    assert sim.line("indicators ") == "indicators 0x01", "still reports what it receives"
    assert sim.quiet_for(0.3) == [], "neither heartbeats nor Acks while silent"
    sim.command("resume")
    assert sim.line("silence off") == "silence off"
    sim.event(is_frame(HEARTBEAT))


def test_timed_silence_ends_by_itself(start):
    sim = start("--heartbeat-ms", "40")
    sim.open()
    sim.command("silence 200")
    assert sim.line("silence on") == "silence on"
    assert sim.line("silence off") == "silence off"
    sim.event(is_frame(HEARTBEAT))


def test_stale_link_is_replaced(start, folder):
    link = os.path.join(folder, "ttymxc3")
    os.symlink("/dev/pts/does-not-exist", link)
    sim = start("--heartbeat-ms", "0", link=link)
    sim.open()
    assert os.readlink(link).startswith("/dev/pts/")
    assert os.readlink(link) != "/dev/pts/does-not-exist"
    assert not [f for f in os.listdir(folder) if f != "ttymxc3"], "no temporary link left"


def test_regular_file_is_not_replaced(start, folder):
    path = os.path.join(folder, "ttymxc3")
    with open(path, "w") as f:
        f.write("keep me")
    sim = start(link=path)
    out, err = sim.popen.communicate(timeout=WAIT)  # it ends by itself
    status, out, err = sim.popen.returncode, out.decode(), err.decode()
    assert status == 1
    assert "exists and is not a symbolic link" in err
    assert "ready" not in out
    with open(path) as f:
        assert f.read() == "keep me"


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_ends_it_and_removes_the_link(start, folder, sig):
    sim = start("--heartbeat-ms", "10")
    sim.open()
    status, _, err = sim.stop(sig)
    assert status == 0, err
    assert not os.path.lexists(os.path.join(folder, "ttymxc3"))


def test_link_taken_over_by_another_is_left_alone(start, folder):
    first = start("--heartbeat-ms", "0")
    first.open()
    second = start("--heartbeat-ms", "0")  # replaces the first one's link
    second.open()
    target = os.readlink(os.path.join(folder, "ttymxc3"))
    assert first.stop()[0] == 0
    assert os.readlink(os.path.join(folder, "ttymxc3")) == target
    assert second.stop()[0] == 0
    assert not os.path.lexists(os.path.join(folder, "ttymxc3"))


@pytest.mark.parametrize("args", [
    [],
    ["--link"],
    ["--link", "x", "--heartbeat-ms", "abc"],
    ["--link", "x", "--hal-version", "65536"],
    ["--link", "x", "--bogus"],
    ["--link", "x", "extra"],
])
def test_usage_errors(args):
    done = subprocess.run([SIM, *args], capture_output=True, text=True, timeout=WAIT)
    assert done.returncode == 2, done.stderr
    assert done.stderr.startswith("carrier-sim: ")
    assert not os.path.lexists("x")


def test_help():
    done = subprocess.run([SIM, "--help"], capture_output=True, text=True, timeout=WAIT)
    assert done.returncode == 0
    assert "--link PATH" in done.stdout and "powerfail" in done.stdout


def test_unknown_stdin_command_is_reported_and_ignored(start):
    sim = start("--heartbeat-ms", "0")
    sim.open()
    sim.command("frobnicate")
    sim.command("heartbeat")
    sim.event(is_frame(HEARTBEAT))
    sim.command("quit")
    status, _, err = sim.stop()
    assert status == 0
    assert "carrier-sim: unknown command: frobnicate" in err

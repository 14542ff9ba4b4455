#!/usr/bin/python3
"""Latency of a robot's weld-value write inside the daemon, stage by stage.

Starts its own event-bus broker and daemon (simulated power source, slot
actions taking --slot-ms, AUTOMATION_LATENCY_TRACE=1) on loopback, connects
as a Modbus TCP robot that keeps polling, and writes the wire speed
(holding register 0) --writes times, each a new value, --gap-ms (random, so
that no phase locks onto the daemon's cycles) after the one before was
applied. The daemon stamps each hand-off of a write on its monotonic clock
("Latency <stage> mark=<wire speed> t=<us>", util/LatencyTrace.h); this
script stamps the robot's side on the same clock:

    robot     the robot sends the write
    reply     the robot has the write's reply
    modbus    the write has landed in the weld command block
    take      the automation state machine has taken it
    queued    its command is in the command queue
    popped    the command server has taken the command
    sent      the slot-list action is about to be asked for
    answered  the slot-list action has been carried out and released
    image     the answer is in the data image (input registers 6..9)
    status    the first status record from the power source that holds it

    weld_latency.py [--writes 1000] [--gap-ms 20,60] [--poll-ms 50]
                    [--connect-each reply|image] [--registers 1] [--function 16]
                    [--race] [--memory-every N] [--slot-ms 0]
                    [--log FILE] [--verbosity 0]

The robot's patterns:
  --connect-each reply  each write on a connection of its own, closed at the
                        reply (mbpoll, a one-shot client), beside the
                        polling connection
  --connect-each image  the same, closed once the write is in the image
  --poll-ms 0           no polling; with --connect-each no connection but
                        the writes' own
  --registers N         holding registers 0..N-1 in one request (wire speed,
                        voltage, arc length, arc control), each a new value
  --function 6          the wire speed alone, write single register
  --race                each write once the one before is on its way to the
                        power source (and the gap has passed)
  --memory-every N      memory slot 2, 1, 2, ... selected before every N-th
                        write
  --slot-ms MS          how long the simulated slot actions run; -1: the
                        simulator's own times

stdout: one JSON object, {"ms": [robot -> image, per write], "stages":
{stage: {"p50": ms, "p99": ms, "max": ms}}} with every stage counted from
"robot" (with --connect-each also "connecting": how long the write's own
connection took to open, before "robot"), or {"error": "..."}; exit status
0 or 1. Run it inside a network namespace of its own (unshare -n) when
other daemons use loopback; needs the build folder (AM_BUILD_DIR, default
./build)."""

import argparse
import json
import queue
import random
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests/integration"))

from eip_timing import percentile  # noqa: E402  (this folder's, as the bench's other rows)
from harness import BUS, DAEMON, scratch_root, start_broker  # noqa: E402

STAGES = ("robot", "reply", "modbus", "take", "queued", "popped", "sent", "answered", "image", "status")
START_WAIT = 90        # daemon start-up: 5 s command-server delay, memory cycle; slower under sanitizers
WRITE_WAIT = 10        # one write, modbus -> image and status
WFS_HR = 0
MEMORY_HR, MEMORY_IR = 4, 10   # the robot's memory number, the active one
WFS_VALUES = range(300, 400)   # consecutive writes differ, so each one is a change
# Voltage (0.1 V), arc length and arc control that go with the n-th write:
# inside their ranges, and each differs from the one before.
OTHER_VALUES = (lambda n: 180 + n % 50, lambda n: 50 + n % 40, lambda n: 10 + n % 20)
WARM_UP_MARK, WARM_UP_WRITES = 299, 20
CONNECT_DELAY_MS = 300
MODBUS_LINE = "Automation: Modbus TCP Thread started ..."
RUN_LINE = "Automation: Automation Run: AutomationState_e::Run"
STAMP = re.compile(r"^Automation: Latency (\w+) mark=(-?\d+) t=(\d+)$")


class Failure(Exception):
    pass


class Lines:
    """The daemon's stdout, line by line, from a reader thread."""

    def __init__(self, stream, copy=None):
        self.queue = queue.Queue()
        threading.Thread(target=self._read, args=(stream, copy), daemon=True).start()

    def _read(self, stream, copy):
        for line in stream:
            self.queue.put(line.rstrip("\n"))
            if copy:
                copy.write(line)
        self.queue.put(None)

    def next(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError
        try:
            line = self.queue.get(timeout=left)
        except queue.Empty:
            raise TimeoutError
        if line is None:
            raise Failure("the daemon ended")
        return line


def connect(port, wait):
    deadline = time.monotonic() + wait
    while True:
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=5)
            break
        except OSError:
            if time.monotonic() > deadline:
                raise Failure(f"no Modbus connection on port {port}")
            time.sleep(0.05)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def exchange(sock, tid, function, body):
    """Sends one request; its reply frame."""
    pdu = bytes([function]) + body
    sock.sendall(struct.pack(">HHHB", tid, 0, len(pdu) + 1, 1) + pdu)
    header = receive(sock, 7)
    frame = header + receive(sock, struct.unpack_from(">H", header, 4)[0] - 1)
    if frame[7] & 0x80:
        raise Failure(f"exception reply {frame.hex()}")
    return frame


def receive(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise Failure("the daemon closed the Modbus connection")
        data += chunk
    return data


class Robot:
    """A Modbus TCP client that polls on one connection and writes on it
    or, with connect_each, on a connection of its own per write; one request
    at a time on the polling connection, under a lock."""

    def __init__(self, port, poll_s, connect_each, registers, function):
        self.port, self.poll_s, self.connect_each = port, poll_s, connect_each
        self.own = None  # the connection of the last write, with connect_each "image"
        self.connecting = None  # ms the last write's own connection took to open
        self.registers, self.function = registers, function
        # The connection that polls, or writes too; none for a robot that
        # only writes, each time on a new connection.
        self.sock = connect(port, START_WAIT) if poll_s > 0 or not connect_each else None
        self.lock = threading.Lock()
        self.tid = 0
        self.stop = threading.Event()
        self.poller = threading.Thread(target=self._poll, daemon=True)
        if poll_s > 0:
            self.poller.start()

    def request(self, function, body):
        """The reply's frame and the time (us, monotonic) the request went out."""
        with self.lock:
            self.tid = (self.tid + 1) & 0xFFFF
            sent = time.monotonic_ns() // 1000
            return exchange(self.sock, self.tid, function, body), sent

    def _poll(self):
        while not self.stop.wait(self.poll_s):
            try:
                self.request(2, struct.pack(">HH", 0, 12))
            except (Failure, OSError):
                return

    def write(self, n, mark):
        """Writes the n-th value set, wire speed mark; the time (us,
        monotonic) the write went out."""
        values = [mark] + [value(n) for value in OTHER_VALUES][:self.registers - 1]
        if self.function == 6:
            body = struct.pack(">HH", WFS_HR, mark)
        else:
            body = struct.pack(f">HHB{len(values)}H", WFS_HR, len(values), 2 * len(values), *values)
        if not self.connect_each:
            return self.request(self.function, body)[1]
        self.written()
        started = time.monotonic_ns() // 1000
        sock = connect(self.port, WRITE_WAIT)
        sent = time.monotonic_ns() // 1000
        self.connecting = (sent - started) / 1000
        try:
            exchange(sock, 1, self.function, body)
        finally:
            if self.connect_each == "reply":
                sock.close()
            else:
                self.own = sock
        return sent

    def select_memory(self, slot):
        """Writes the memory number and polls until the power source has that slot active."""
        if self.sock is None:
            raise Failure("--memory-every needs the polling connection (--poll-ms above 0)")
        self.request(16, struct.pack(">HHBH", MEMORY_HR, 1, 2, slot))
        deadline = time.monotonic() + WRITE_WAIT
        while struct.unpack_from(">H", self.request(4, struct.pack(">HH", MEMORY_IR, 1))[0], 9)[0] != slot:
            if time.monotonic() > deadline:
                raise Failure(f"memory slot {slot} not active within {WRITE_WAIT} s")
            time.sleep(0.005)

    def written(self):
        """The write has been seen through: its own connection closes."""
        if self.own:
            self.own.close()
            self.own = None

    def close(self):
        self.stop.set()
        if self.poller.is_alive():
            self.poller.join(timeout=5)
        if self.sock:
            self.sock.close()


class Stamps:
    """The daemon's stamps of the writes on their way, by wire speed mark."""

    def __init__(self, lines):
        self.lines = lines
        self.open = {}

    def write(self, robot, n, mark):
        """Writes the n-th value set, wire speed mark."""
        seen = self.open[mark] = {"robot": robot.write(n, mark)}
        seen["reply"] = time.monotonic_ns() // 1000

    def wait(self, mark, stages, wait):
        """Waits (at most wait s) until the write has all the stages; its stamps so far."""
        deadline = time.monotonic() + wait
        try:
            while not all(stage in self.open[mark] for stage in stages):
                found = STAMP.match(self.lines.next(deadline))
                if found and int(found[2]) in self.open:
                    self.open[int(found[2])].setdefault(found[1], int(found[3]))
        except TimeoutError:
            pass
        return self.open[mark]

    def done(self, mark):
        return self.open.pop(mark)


def measure(lines, robot, writes, gap_s, race, memory_every):
    stamps = Stamps(lines)
    # A robot is served from the daemon's second cycle with it connected:
    # the first writes may be dropped.
    for attempt in range(WARM_UP_WRITES):
        stamps.write(robot, attempt, WARM_UP_MARK - attempt)
        seen = stamps.wait(WARM_UP_MARK - attempt, ("image", "status"), 1)
        robot.written()
        stamps.done(WARM_UP_MARK - attempt)
        if "image" in seen:
            break
    else:
        raise Failure(f"none of {WARM_UP_WRITES} writes reached the power source")
    # Racing, a write goes out once the one before has been sent to the
    # power source and the gap has passed, while that one's answer may still
    # be on its way; the status record may then show only the later write.
    needed = ("image",) if race else ("image", "status")
    per_stage = {stage: [] for stage in ("connecting",) + STAGES}
    total = []

    def finish(n, mark):
        seen = stamps.wait(mark, needed, WRITE_WAIT)
        robot.written()
        stamps.done(mark)
        if any(stage not in seen for stage in ("modbus",) + needed):
            raise Failure(f"write {n} (wire speed {mark}): only {sorted(seen)} within {WRITE_WAIT} s")
        for stage, t in seen.items():
            per_stage[stage].append((t - seen["robot"]) / 1000)
        total.append((seen["image"] - seen["robot"]) / 1000)

    before = None
    for n in range(writes):
        time.sleep(random.uniform(*gap_s))
        if memory_every and n % memory_every == 0:
            if before:
                finish(*before)
                before = None
            robot.select_memory(2 if n // memory_every % 2 == 0 else 1)
        mark = WFS_VALUES[n % len(WFS_VALUES)]
        stamps.write(robot, n, mark)
        if robot.connecting is not None:
            per_stage["connecting"].append(robot.connecting)
        if not race:
            finish(n, mark)
            continue
        stamps.wait(mark, ("sent",), WRITE_WAIT)
        if before:
            finish(*before)
        before = (n, mark)
    if before:
        finish(*before)
    stages = {stage: {"p50": percentile(v, 50), "p99": percentile(v, 99), "max": max(v)}
              for stage, v in per_stage.items() if v}
    return {"ms": total, "stages": stages}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--writes", type=int, default=1000)
    parser.add_argument("--gap-ms", default="20,60", help="pause before each write: random in LOW,HIGH")
    parser.add_argument("--poll-ms", type=float, default=50, help="the robot's status-flag polling period, 0: none")
    parser.add_argument("--connect-each", choices=("reply", "image"),
                        help="each write on a connection of its own, closed at the reply or once the image holds it")
    parser.add_argument("--registers", type=int, default=1, choices=range(1, 5),
                        help="holding registers 0..N-1 written at once")
    parser.add_argument("--function", type=int, default=16, choices=(6, 16), help="6: the wire speed alone")
    parser.add_argument("--race", action="store_true",
                        help="each write as soon as the one before is on its way to the power source")
    parser.add_argument("--memory-every", type=int, default=0,
                        help="before every N-th write, select memory slot 2, then 1 again, and so on")
    parser.add_argument("--slot-ms", type=int, default=0,
                        help="how long the simulated slot actions run, ms; -1: the simulator's own times")
    parser.add_argument("--log", type=argparse.FileType("w"), help="a copy of the daemon's stdout")
    parser.add_argument("--verbosity", type=int, default=0, help="the daemon's -v")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="weld-latency-") as tmp:
        tmp = Path(tmp)
        root, env = scratch_root(tmp)
        (root / "Kavenor").mkdir(parents=True, exist_ok=True)
        timings = {"connectDelayMs": CONNECT_DELAY_MS}
        if args.slot_ms >= 0:
            timings.update(slotListMs=args.slot_ms, selectSlotMs=args.slot_ms)
        (tmp / "scenario.json").write_text(json.dumps({"timings": timings}))
        env["AUTOMATION_SIM"] = str(tmp / "scenario.json")
        env["AUTOMATION_LATENCY_TRACE"] = "1"
        broker = daemon = robot = None
        try:
            broker, bus_socket = start_broker(root, env)
            daemon = subprocess.Popen([str(DAEMON), "-f", "-v", str(args.verbosity)], env=env, text=True,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
            lines = Lines(daemon.stdout, args.log)
            deadline = time.monotonic() + START_WAIT
            waiting = {MODBUS_LINE, RUN_LINE}
            try:
                while waiting:
                    waiting.discard(lines.next(deadline))
            except TimeoutError:
                raise Failure(f"the daemon did not start: no {sorted(waiting)}")
            robot = Robot(int(env["AUTOMATION_MODBUS_PORT"]), args.poll_ms / 1000, args.connect_each,
                          args.registers, args.function)
            gap_s = tuple(float(ms) / 1000 for ms in args.gap_ms.split(","))
            result = measure(lines, robot, args.writes, gap_s, args.race, args.memory_every)
        except (Failure, OSError) as error:
            print(json.dumps({"error": str(error)}), flush=True)
            return 1
        finally:
            if robot:
                robot.close()
            if daemon:
                subprocess.run([str(BUS), "pub", str(root / "var/kavenor.unix"), "power_down_status",
                                "PowerDownStatus", json.dumps({"source": "weld_latency", "description": "done"})],
                               env=env, capture_output=True, timeout=15)
                try:
                    daemon.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    daemon.terminate()
                    daemon.wait(timeout=5)
            if broker:
                broker.stop()
    print(json.dumps(result), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

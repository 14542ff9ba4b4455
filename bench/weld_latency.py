#!/usr/bin/python3
"""Latency of a robot's weld-value write inside the daemon, stage by stage.

Starts its own event-bus broker and daemon (simulated power source, slot
actions taking 0 ms, AUTOMATION_LATENCY_TRACE=1) on loopback, connects as a
Modbus TCP robot that keeps polling, and writes the wire speed (holding
register 0) --writes times, each a new value, --gap-ms (random, so that no
phase locks onto the daemon's cycles) after the one before was applied. The
daemon stamps each hand-off of a write on its monotonic clock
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

    weld_latency.py [--writes 1000] [--gap-ms 20,60] [--poll-ms 50] [--log FILE] [--verbosity 0]

stdout: one JSON object, {"ms": [robot -> image, per write], "stages":
{stage: {"p50": ms, "p99": ms, "max": ms}}} with every stage counted from
"robot", or {"error": "..."}; exit status 0 or 1. Run it inside a network
namespace of its own (unshare -n) when other daemons use loopback; needs
the build folder (AM_BUILD_DIR, default ./build)."""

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

from harness import BUS, DAEMON, scratch_root, start_broker  # noqa: E402

STAGES = ("robot", "reply", "modbus", "take", "queued", "popped", "sent", "answered", "image", "status")
START_WAIT = 90        # daemon start-up: 5 s command-server delay, memory cycle; slower under sanitizers
WRITE_WAIT = 10        # one write, modbus -> image and status
WFS_HR = 0
WFS_VALUES = range(300, 400)   # consecutive writes differ, so each one is a change
WARM_UP_MARK, WARM_UP_WRITES = 299, 20
SCENARIO = {"timings": {"connectDelayMs": 300, "slotListMs": 0, "selectSlotMs": 0}}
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


class Robot:
    """A Modbus TCP client; one request at a time, under a lock, from the
    polling thread and the writer."""

    def __init__(self, port, poll_s):
        self.poll_s = poll_s
        deadline = time.monotonic() + START_WAIT
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise Failure(f"no Modbus connection on port {port}")
                time.sleep(0.2)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.lock = threading.Lock()
        self.tid = 0
        self.stop = threading.Event()
        self.poller = threading.Thread(target=self._poll, daemon=True)
        self.poller.start()

    def request(self, function, body):
        """The reply's frame and the time (us, monotonic) the request went out."""
        with self.lock:
            self.tid = (self.tid + 1) & 0xFFFF
            pdu = bytes([function]) + body
            sent = time.monotonic_ns() // 1000
            self.sock.sendall(struct.pack(">HHHB", self.tid, 0, len(pdu) + 1, 1) + pdu)
            header = self._read(7)
            frame = header + self._read(struct.unpack_from(">H", header, 4)[0] - 1)
        if frame[7] & 0x80:
            raise Failure(f"exception reply {frame.hex()}")
        return frame, sent

    def _read(self, size):
        data = b""
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                raise Failure("the daemon closed the Modbus connection")
            data += chunk
        return data

    def _poll(self):
        while not self.stop.wait(self.poll_s):
            try:
                self.request(2, struct.pack(">HH", 0, 12))
            except (Failure, OSError):
                return

    def write(self, address, value):
        """The time (us, monotonic) the write went out."""
        return self.request(16, struct.pack(">HHBH", address, 1, 2, value))[1]

    def close(self):
        self.stop.set()
        self.poller.join(timeout=5)
        self.sock.close()


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, round(p / 100 * len(ordered) + 0.5) - 1))]


def write_and_wait(lines, robot, mark, wait):
    """Writes the wire speed mark; the daemon's stamps of that write, by stage."""
    seen = {"robot": robot.write(WFS_HR, mark)}
    seen["reply"] = time.monotonic_ns() // 1000
    deadline = time.monotonic() + wait
    try:
        while "image" not in seen or "status" not in seen:
            found = STAMP.match(lines.next(deadline))
            if found and int(found[2]) == mark and found[1] not in seen:
                seen[found[1]] = int(found[3])
    except TimeoutError:
        pass
    return seen


def measure(lines, robot, writes, gap_s):
    # A robot is served from the daemon's second cycle with it connected:
    # the first writes may be dropped.
    for attempt in range(WARM_UP_WRITES):
        if "image" in write_and_wait(lines, robot, WARM_UP_MARK - attempt, 1):
            break
    else:
        raise Failure(f"none of {WARM_UP_WRITES} writes reached the power source")
    per_stage = {stage: [] for stage in STAGES}
    total = []
    for n in range(writes):
        time.sleep(random.uniform(*gap_s))
        mark = WFS_VALUES[n % len(WFS_VALUES)]
        seen = write_and_wait(lines, robot, mark, WRITE_WAIT)
        if "modbus" not in seen or "image" not in seen or "status" not in seen:
            raise Failure(f"write {n} (wire speed {mark}): only {sorted(seen)} within {WRITE_WAIT} s")
        for stage, t in seen.items():
            per_stage[stage].append((t - seen["robot"]) / 1000)
        total.append((seen["image"] - seen["robot"]) / 1000)
    stages = {stage: {"p50": percentile(v, 50), "p99": percentile(v, 99), "max": max(v)}
              for stage, v in per_stage.items() if v}
    return {"ms": total, "stages": stages}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--writes", type=int, default=1000)
    parser.add_argument("--gap-ms", default="20,60", help="pause before each write: random in LOW,HIGH")
    parser.add_argument("--poll-ms", type=float, default=50, help="the robot's status-flag polling period")
    parser.add_argument("--log", type=argparse.FileType("w"), help="a copy of the daemon's stdout")
    parser.add_argument("--verbosity", type=int, default=0, help="the daemon's -v")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="weld-latency-") as tmp:
        tmp = Path(tmp)
        root, env = scratch_root(tmp)
        (root / "Kavenor").mkdir(parents=True, exist_ok=True)
        (tmp / "scenario.json").write_text(json.dumps(SCENARIO))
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
            robot = Robot(int(env["AUTOMATION_MODBUS_PORT"]), args.poll_ms / 1000)
            gap_s = tuple(float(ms) / 1000 for ms in args.gap_ms.split(","))
            result = measure(lines, robot, args.writes, gap_s)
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

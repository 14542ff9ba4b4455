#!/usr/bin/python3
"""The soak run: two daemons under steady load for a number of minutes.

With both fieldbuses on, the first Modbus client stops the EtherNet/IP
thread for good, so Modbus clients and an EtherNet/IP scanner cannot share
one daemon. Two daemons therefore run side by side, each under its own
scratch root with its own event-bus broker and carrier-sim:

- a Modbus-only daemon on loopback (a free port): soak-modbus's two clients
  at RATE requests/s each, every reply checked; a bus client sending
  command (sequence read), feedback, memory-slot and state requests and
  checking their answers against what the robots wrote;
- an EtherNet/IP-only daemon in a network namespace (veth eth0), with
  eip-scanner.js (st-ethernet-ip's I/O scanner, RPI 10 ms, 112/100) in a
  second namespace: changing weld values and a p-code echo written every
  second, the input data and the simulated power source checked to follow,
  every T->O datagram counted and its sequence checked. Namespaces need
  root: without it only the Modbus daemon runs, and the summary says so.

Once a minute each simulated power source disconnects for a few seconds
and comes back; values that follow it are not checked from just before the
drop until the daemon is back in Run, but the clients must recover after.
Every 10 s each daemon's RSS, thread count and open descriptors are sampled.
The run fails on any wrong or lost answer, any sanitizer report, a
scanner disconnection or a missing I/O sequence number, RSS growth over
1 MiB between the reference sample and the end (not checked in sanitizer
builds: ASan's quarantine grows by design), or any growth of threads or
descriptors. The reference sample is the one at minute 2, for runs shorter
than 3 minutes the one at the end of the first third. One summary line at
the end; exit status 0 only when everything passed.
"""

import argparse
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "integration"))

SANITIZE = os.environ.get("AM_SANITIZE", "")
# Sanitizer reports end the process with a failure status (as in scripts/test).
os.environ.setdefault("ASAN_OPTIONS", "abort_on_error=1:detect_leaks=1")
os.environ.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
os.environ.setdefault("TSAN_OPTIONS", "halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=0")

from harness import BUILD, BUS, DAEMON, Process, scratch_root, start_broker, wait_for  # noqa: E402
from robot_harness import GOOD_BOOTCMD, MODBUS_LINE, RUN_LINE, BusWatch  # noqa: E402
import eip_harness  # noqa: E402

CARRIER_SIM = BUILD / "carrier-sim"
SOAK_MODBUS = BUILD / "soak-modbus"
SCANNER_JS = HERE / "eip-scanner.js"

MODBUS_ONLY = '{"modbusEnabled":"1","eipEnabled":"0"}'
EIP_ONLY = '{"modbusEnabled":"0","eipEnabled":"1"}'

SLOW = bool(SANITIZE)
READY_WAIT = 180 if SLOW else 90       # daemon start-up to serving
RECOVERY_WAIT = 120 if SLOW else 60    # power source back to Run
FOLLOW_MS = 5000 if SLOW else 2000     # a written value shows in the feedback within this
REPLY_TIMEOUT_MS = 5000 if SLOW else 2000
BUS_WAIT = 20 if SLOW else 10          # one bus answer
DISCONNECTED_S = 5                     # how long the power source stays away
CYCLE_OFFSET_S = 20                    # the power source drops at 20 s past each minute
SAMPLE_S = 10
RSS_LIMIT_KIB = 1024

# Slot 3 is active and carries program 1; its ids (process, wire type, wire
# size, gas) as the robot reads them.
PROGRAMS = [
    {"processCode": 4360, "processMode": 49284, "wireType": 100, "wireSize": 35, "gas": 1020, "partNumber": 70001,
     "synergic": False},
    {"processCode": 4367, "wireType": 6000, "wireSize": 45, "gas": 120, "partNumber": 70002, "synergic": False},
]
PROGRAM_IDS = [0, 0, 1, 2]
MEMORY = 3
SLOT_PROGRAM = {1: 1, 2: 2, 3: 1, 4: 1, 5: 2, 6: 1, 7: 2, 8: 1}
SCENARIO = {
    "timings": {"connectDelayMs": 300},
    "metric": False,
    "market": "US",
    "activeSlot": MEMORY,
    "programs": PROGRAMS,
    "slots": [{"number": n, "program": SLOT_PROGRAM[n], "wireSpeed": 300 + n, "voltage": 200 + n,
               "arcLength": 500, "arcControl": 500} for n in range(1, 9)],
}
CHANNELS = ["sim_power_source_state", "powersource_command_response", "powersource_machine_feedback_request",
            "powersource_memory_slot_request"]

# EtherNet/IP: output word 0 and input word 0 bits.
GAS_PURGE, TOUCH_ENABLE = 0x0008, 0x0800
GAS_STATUS, TOUCH_ENABLED = 0x0008, 0x0800
PCODE_ECHO = 629


class Failures:
    """Every failure of the run, counted by kind, the first ones kept."""

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.details = []

    def add(self, kind, text):
        with self.lock:
            self.counts[kind] = self.counts.get(kind, 0) + 1
            if len(self.details) < 40:
                self.details.append(f"{kind}: {text}")

    def count(self, kind=None):
        with self.lock:
            return sum(self.counts.values()) if kind is None else self.counts.get(kind, 0)


FAILURES = Failures()
STOP = threading.Event()


def json_lines(proc, since=0):
    found = []
    for line in proc.out()[since:]:
        if line.startswith("{"):
            try:
                found.append(json.loads(line))
            except ValueError:
                pass
    return found


class Daemon:
    """Broker, carrier-sim, bus watcher and daemon under one scratch root."""

    def __init__(self, name, tmp, config, wrap=(), env_changes=None, ready_line=MODBUS_LINE):
        self.name = name
        self.tmp = tmp
        self.broker = self.carrier = self.bus = self.proc = None
        self.root, self.env = scratch_root(tmp, bootcmd=GOOD_BOOTCMD, config=config)
        for sub in ("dev", "srv/www", "Kavenor/Scripts"):
            (self.root / sub).mkdir(parents=True, exist_ok=True)
        restart = self.root / "Kavenor/Scripts/restart_TL_networks.sh"
        restart.write_text("#!/bin/sh\necho 'restart_TL_networks.sh: simulated, nothing restarted'\n")
        restart.chmod(0o755)
        for key, value in (env_changes or {}).items():
            if value is None:
                self.env.pop(key, None)
            else:
                self.env[key] = value
        scenario = tmp / "scenario.json"
        scenario.write_text(json.dumps(SCENARIO))
        self.env["AUTOMATION_SIM"] = str(scenario)
        self.port = int(self.env.get("AUTOMATION_MODBUS_PORT", 502))
        self.in_window = threading.Event()   # the power source is away or not yet back in Run
        self.windows = 0
        self.recovery_s = []
        self.samples = []                    # (t, rss KiB, threads, fds)
        self.wrap = wrap
        self.ready_line = ready_line

    def start(self):
        """Broker, carrier-sim, bus watcher, daemon; stop() ends whatever of them started."""
        self.broker, socket = start_broker(self.root, self.env)
        self.carrier = Process([CARRIER_SIM, "--link", self.root / "dev/ttymxc3", "--indicator-changes"],
                               env=self.env, stdin=True)
        if not self.carrier.wait_line("ready link=", timeout=BUS_WAIT):
            raise RuntimeError(f"{self.name}: carrier-sim did not start: " + "\n".join(self.carrier.err()))
        self.bus = BusWatch(socket, self.env, CHANNELS)
        self.proc = Process([*self.wrap, DAEMON, "-f", "-v", "0"], env=self.env)

    def wait_ready(self):
        if not self.proc.wait_line(self.ready_line, timeout=READY_WAIT):
            raise RuntimeError(f"{self.name}: no '{self.ready_line}':\n" +
                               "\n".join(self.proc.out()[-40:] + self.proc.err()[-40:]))
        if not self.proc.wait_line(RUN_LINE, timeout=READY_WAIT):
            raise RuntimeError(f"{self.name}: not in Run")
        with open(f"/proc/{self.proc.proc.pid}/comm") as f:
            comm = f.read().strip()
        if not DAEMON.name.startswith(comm):
            raise RuntimeError(f"{self.name}: PID {self.proc.proc.pid} is {comm}, not the daemon")

    def window_mark(self):
        """What quiet() compares with: no power-source window open now, and how many ended."""
        return (self.in_window.is_set(), self.windows)

    def quiet(self, mark):
        """True when no power-source window was open at mark nor since."""
        return not mark[0] and not self.in_window.is_set() and self.windows == mark[1]

    def run_count(self):
        return sum(1 for line in self.proc.out() if RUN_LINE in line)

    def sample(self, t):
        pid = self.proc.proc.pid
        try:
            with open(f"/proc/{pid}/status") as f:
                rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
            threads = len(os.listdir(f"/proc/{pid}/task"))
            fds = len(os.listdir(f"/proc/{pid}/fd"))
        except (OSError, StopIteration):
            FAILURES.add(f"{self.name} daemon", f"gone at {t:.0f} s")
            return
        self.samples.append((t, rss, threads, fds))

    def shut_down(self):
        """Power-down message; the daemon must exit with status 0."""
        if self.proc is None or self.proc.proc.poll() is not None:
            return
        try:
            self.bus.pub("power_down_status", "PowerDownStatus", {"source": "soak", "description": "end of run"})
        except (AssertionError, subprocess.TimeoutExpired) as e:
            FAILURES.add(f"{self.name} shutdown", f"power-down message not sent: {e}")
        status = self.proc.wait(timeout=BUS_WAIT * 2)
        if status != 0:
            FAILURES.add(f"{self.name} shutdown", f"exit status {status}: " + " | ".join(self.proc.err()[-10:]))

    def stop(self):
        for p in (self.proc, self.bus.sub if self.bus else None, self.carrier, self.broker):
            if p is not None:
                p.stop()

    def save_logs(self):
        """Everything the processes printed, into the scratch folder."""
        for label, p in (("daemon", self.proc), ("broker", self.broker), ("carrier-sim", self.carrier),
                         ("bus", self.bus.sub if self.bus else None)):
            save_output(p, self.tmp / label)

    def sanitizer_reports(self):
        found = []
        for label, p in (("daemon", self.proc), ("broker", self.broker), ("carrier-sim", self.carrier),
                         ("bus watcher", self.bus.sub if self.bus else None)):
            if p is not None:
                found += [f"{self.name} {label}: {line}" for line in p.sanitizer_reports()]
        return found


def save_output(proc, stem):
    if proc is not None:
        Path(f"{stem}.out").write_text("\n".join(proc.out()) + "\n")
        Path(f"{stem}.err").write_text("\n".join(proc.err()) + "\n")


def power_cycle(daemon, before_drop, after_return):
    """Drops the simulated power source for DISCONNECTED_S and waits until the
    daemon is back in Run; before_drop and after_return bracket the window."""
    daemon.in_window.set()
    try:
        before_drop()
        runs = daemon.run_count()
        since = daemon.bus.mark()
        daemon.bus.sim({"connected": False})
        if daemon.bus.wait("sim_power_source_state", lambda s: not s["connected"], since=since,
                           timeout=BUS_WAIT) is None:
            FAILURES.add(f"{daemon.name} power cycle", "the simulated power source did not disconnect")
        STOP.wait(DISCONNECTED_S)
        reconnected = time.monotonic()
        daemon.bus.sim({"connected": True})
        wait_for(lambda: daemon.run_count() > runs or STOP.is_set(), RECOVERY_WAIT, interval=0.1)
        if daemon.run_count() > runs:
            daemon.recovery_s.append(time.monotonic() - reconnected)
        elif not STOP.is_set():
            FAILURES.add(f"{daemon.name} power cycle", f"not back in Run {RECOVERY_WAIT} s after reconnecting")
        daemon.windows += 1
        # The Run line comes with the first pass of the state: one more second to settle.
        STOP.wait(1)
    finally:
        after_return()
        daemon.in_window.clear()


# ---- Modbus daemon: soak-modbus and the bus checks ---------------------------------------


class ModbusLoad:
    """soak-modbus against the Modbus daemon, and a bus client checking the
    daemon's answers against what the robots wrote."""

    def __init__(self, daemon, rate, seconds):
        self.daemon = daemon
        self.t0 = time.monotonic()  # soak-modbus's clock starts with it
        self.proc = Process([SOAK_MODBUS, "-p", daemon.port, "-r", rate, "-s", seconds, "-d", FOLLOW_MS,
                             "-t", REPLY_TIMEOUT_MS], stdin=True)
        self.bus_checks = 0
        self.unchecked = 0  # answers that came before any write they could be compared with
        self.summary = None
        self.thread = threading.Thread(target=self._bus_loop, daemon=True)

    def start(self):
        if not wait_for(lambda: len([e for e in json_lines(self.proc) if e.get("ev") == "connected"]) == 2
                        or self.proc.proc.poll() is not None, BUS_WAIT):
            raise RuntimeError("soak-modbus did not connect: " + "\n".join(self.proc.out() + self.proc.err()))
        self.thread.start()

    def command(self, line, ack):
        since = len(self.proc.out())
        if not self.proc.write_line(line):
            FAILURES.add("modbus load", f"soak-modbus gone before '{line}'")
            return
        if not wait_for(lambda: any(e.get("ev") == ack for e in json_lines(self.proc, since)), BUS_WAIT):
            FAILURES.add("modbus load", f"soak-modbus did not acknowledge '{line}'")

    def hold(self):
        self.command("hold", "hold")

    def release(self):
        self.command("release", "release")

    def events(self, kind):
        return [e for e in json_lines(self.proc) if e.get("ev") == kind]

    def program_at_connect(self):
        """Holding 1000-1003 as the first client found them (65535 each = no request)."""
        first = self.events("connected")[:1]
        return ",".join(map(str, first[0]["program_block_at_connect"])) if first else "-"

    def candidates(self, kind, asked_ms):
        """Value sets an answer to a request made at soak-modbus time asked_ms
        may show: the newest one acknowledged FOLLOW_MS before it and all later ones."""
        events = self.events(kind)
        release = max((e["t"] for e in self.events("release")), default=-1)
        events = [e for e in events if e["t"] >= release] or events[-1:]
        older = [e for e in events if e["t"] < asked_ms - FOLLOW_MS]
        newer = [e for e in events if e["t"] >= asked_ms - FOLLOW_MS]
        if not older:
            return []  # what the power source held before the first of them is not known
        return [e["values"] for e in older[-1:] + newer]

    def now_ms(self):
        """Milliseconds on soak-modbus's clock (it starts with the process, a few ms late)."""
        return (time.monotonic() - self.t0) * 1000

    def _check(self, name, asked_ms, answer, kind, extract, convert=lambda v: v):
        if answer is None:
            FAILURES.add("modbus bus", f"{name}: no answer within {BUS_WAIT} s")
            return
        time.sleep(0.05)  # soak-modbus's lines about writes acknowledged meanwhile
        options = [convert(v) for v in self.candidates(kind, asked_ms)]
        got = extract(answer)
        if not options:
            self.unchecked += 1
        elif got not in options:
            FAILURES.add("modbus bus", f"{name}: {got}, expected one of {options[-3:]}")

    def _bus_loop(self):
        bus = self.daemon.bus
        step = 0
        while not STOP.is_set():
            if self.daemon.in_window.is_set():
                STOP.wait(0.2)
                continue
            asked = self.now_ms()
            since = bus.mark()
            mark = self.daemon.window_mark()
            kind = step % 4
            step += 1
            try:
                if kind == 0:
                    # The sequence values the power source holds, read through the command server.
                    bus.pub("powersource_command_request", "PSCommand",
                            {"commandType": 0, "publishResponse": True,
                             "values": [{"label": "", "key": k, "value": 0, "valid": True} for k in range(5, 27)]})
                    answer = bus.wait("powersource_command_response", lambda d: d["commandType"] == 0,
                                      since=since, timeout=BUS_WAIT)
                    if answer is not None and answer.get("responseValid") is not True:
                        FAILURES.add("modbus bus", f"sequence read not valid: {answer}")
                    elif self.daemon.quiet(mark):
                        self._check("sequence read", asked, answer, "seq",
                                    lambda a: [v["value"] for v in a["values"]])
                elif kind == 1:
                    bus.pub("req_powersource_machine_feedback_request", "PSFeedback", {})
                    answer = bus.wait("powersource_machine_feedback_request", since=since, timeout=BUS_WAIT)
                    if answer is not None and self.daemon.quiet(mark):
                        v = answer["values"]
                        if answer["connected"] is not True or v[7] != MEMORY or \
                                [v[8], v[9], v[18], v[10]] != PROGRAM_IDS:
                            FAILURES.add("modbus bus", f"feedback: {answer}")
                        self._check("feedback presets", asked, answer, "weld",
                                    lambda a: [a["values"][22], a["values"][20], a["values"][21] + 100,
                                               a["values"][23] + 25])
                elif kind == 2:
                    bus.pub("req_powersource_memory_slot_request", "PSMemorySlot", {})
                    answer = bus.wait("powersource_memory_slot_request", since=since, timeout=BUS_WAIT)
                    expected = dict(zip(("process", "wireType", "wireSize", "gasType"), PROGRAM_IDS))
                    if answer is None:
                        FAILURES.add("modbus bus", "memory-slot request: no answer")
                    elif self.daemon.quiet(mark) and answer["memory"] != MEMORY or answer["programs"][MEMORY - 1] != expected:
                        FAILURES.add("modbus bus", f"memory-slot answer: {answer}")
                else:
                    bus.sim({"report": True})
                    answer = bus.wait("sim_power_source_state", since=since, timeout=BUS_WAIT)
                    if answer is not None and self.daemon.quiet(mark):
                        if not answer["connected"] or answer["activeSlot"] != MEMORY:
                            FAILURES.add("modbus bus", f"power source state: {answer}")
                        self._check("power-source presets", asked, answer, "weld",
                                    lambda a: a["presets"],
                                    lambda w: {"wireSpeed": w[0], "voltage": w[1], "arcLength": 5 * w[2],
                                               "arcControl": 20 * w[3]})
                self.bus_checks += 1
            except (AssertionError, subprocess.TimeoutExpired, KeyError, IndexError, TypeError) as e:
                FAILURES.add("modbus bus", f"check {kind}: {e!r}")
            STOP.wait(0.25)

    def finish(self):
        self.proc.write_line("quit")
        if not wait_for(lambda: self.events("summary"), 30):
            FAILURES.add("modbus load", "no summary from soak-modbus")
        status = self.proc.wait(30)
        summaries = self.events("summary")
        self.summary = summaries[-1] if summaries else None
        for e in self.events("error"):
            FAILURES.add("modbus request", f"client {e['client']} at {e['t']} ms: {e['what']}")
        if self.summary:
            errors = self.summary["errors"]
            shown = len(self.events("error"))
            if errors > shown:
                # The first 50 are itemised; count the rest.
                for _ in range(errors - shown):
                    FAILURES.add("modbus request", "(not itemised)")
        if status != 0 and (not self.summary or self.summary["errors"] == 0):
            FAILURES.add("modbus load", f"soak-modbus exit status {status}: " + " | ".join(self.proc.err()[-5:]))
        for line in self.proc.sanitizer_reports():
            FAILURES.add("sanitizer", f"soak-modbus: {line}")


# ---- EtherNet/IP daemon: the scanner and its checks -------------------------------------------


class EipLoad:
    """eip-scanner.js in the peer namespace; new output words every second,
    the input data and the simulated power source checked to follow."""

    def __init__(self, daemon, pair, seconds):
        self.daemon, self.pair = daemon, pair
        self.proc = Process([*pair.peer_prefix(), eip_harness.NODE, SCANNER_JS, "--target", pair.daemon_ip,
                             "--local", pair.peer_ip, "--rpi", "10", "--duration", seconds], stdin=True)
        self.checks = 0
        self.stats = None
        self.thread = threading.Thread(target=self._loop, daemon=True)

    def events(self, kind, since=0):
        return [e for e in json_lines(self.proc, since) if e.get("event") == kind]

    def start(self):
        if not wait_for(lambda: self.events("connected") or self.proc.proc.poll() is not None, BUS_WAIT * 2) \
                or not self.events("connected"):
            raise RuntimeError("the scanner did not connect: " + "\n".join(self.proc.out() + self.proc.err()))
        self.thread.start()

    def _inputs_follow(self, since, predicate, timeout):
        """Waits for an input event after line since whose words satisfy
        predicate; returns the line index after it, or None."""
        def find():
            lines = self.proc.out()
            for i in range(since, len(lines)):
                if lines[i].startswith('{"t"') and '"input"' in lines[i]:
                    e = json.loads(lines[i])
                    if predicate(e["words"]):
                        return i + 1
            return None
        return wait_for(find, timeout, interval=0.01)

    def _loop(self):
        bus = self.daemon.bus
        k = 0
        while not STOP.is_set():
            k += 1
            gas = k % 2 == 1
            touch = k % 4 in (2, 3)
            wfs, volt, ac = 250 + (k * 37) % 250, 180 + (k * 13) % 120, (k * 7) % 51
            value = (k * 97) % 30000 + 1
            flags = (GAS_PURGE if gas else 0) | (TOUCH_ENABLE if touch else 0)
            status = (GAS_STATUS if gas else 0) | (TOUCH_ENABLED if touch else 0)
            mark = self.daemon.window_mark()
            since = len(self.proc.out())
            written = time.monotonic()
            if not self.proc.write_line(json.dumps({"words": [flags, wfs, volt, ac, MEMORY, 0, 0, 0, 0,
                                                              PCODE_ECHO, value, 0]})):
                FAILURES.add("eip", "the scanner has gone")
                return
            try:
                # The p-code echo does not involve the power source: checked always.
                if self._inputs_follow(since, lambda w: (w[6], w[7]) == (PCODE_ECHO, value),
                                       FOLLOW_MS / 1000) is None:
                    FAILURES.add("eip", f"p-code echo {value} not in the inputs within {FOLLOW_MS} ms")
                if not mark[0]:
                    # Status bits and actual values (no weld: actual wire speed, error code and
                    # scaled feedback value 0).
                    if self._inputs_follow(since, lambda w: w[0] == status and w[1] == 0 and w[4] == 0 and
                                           w[5] == 0, FOLLOW_MS / 1000) is None and self.daemon.quiet(mark):
                        last = self.events("input")[-1:]
                        FAILURES.add("eip", f"status word {status:#06x} not in the inputs within {FOLLOW_MS} ms: "
                                     f"{last}")
                    expected = {"wireSpeed": wfs, "voltage": volt, "arcLength": (volt * 2 // 10) * 5,
                                "arcControl": 20 * ac}
                    last = []

                    def at_power_source():
                        since_bus = bus.mark()
                        bus.sim({"report": True})
                        state = bus.wait("sim_power_source_state", since=since_bus, timeout=BUS_WAIT)
                        last[:] = [state]
                        return state is not None and state["presets"] == expected and \
                            state["activeSlot"] == MEMORY
                    if not wait_for(at_power_source, FOLLOW_MS / 1000, interval=0.05) and \
                            self.daemon.quiet(mark):
                        FAILURES.add("eip", f"power source presets not {expected} within {FOLLOW_MS} ms: {last}")
                    if k % 5 == 0 and self.daemon.quiet(mark):
                        since_bus = bus.mark()
                        bus.pub("req_powersource_machine_feedback_request", "PSFeedback", {})
                        answer = bus.wait("powersource_machine_feedback_request", since=since_bus,
                                          timeout=BUS_WAIT)
                        robot = [wfs, volt, volt * 2 // 10, ac]
                        if answer is None:
                            FAILURES.add("eip bus", "feedback request: no answer")
                        elif self.daemon.quiet(mark) and (
                                answer["connected"] is not True or answer["values"][7] != MEMORY or
                                [answer["values"][22], answer["values"][20], answer["values"][21] + 100,
                                 answer["values"][23] + 25] != robot):
                            FAILURES.add("eip bus", f"feedback {answer}, expected presets {robot}")
                self.checks += 1
            except (AssertionError, subprocess.TimeoutExpired, KeyError, IndexError, TypeError) as e:
                FAILURES.add("eip", f"check {k}: {e!r}")
            STOP.wait(max(0.0, 1.0 - (time.monotonic() - written)))

    def finish(self):
        self.thread.join(timeout=BUS_WAIT * 3)
        self.proc.write_line("quit")
        self.proc.wait(15)
        self.proc.stop()
        stats = self.events("stats")
        self.stats = stats[-1] if stats else None
        for e in self.events("disconnected"):
            FAILURES.add("eip scanner", f"disconnected at {e['t']} ms")
        for e in self.events("error"):
            FAILURES.add("eip scanner", e.get("message", ""))
        if self.stats is None or self.stats["received"] == 0:
            FAILURES.add("eip scanner", "no I/O data received")
        else:
            for key in ("missing", "duplicates", "reordered", "wrongSize"):
                if self.stats[key]:
                    FAILURES.add("eip scanner", f"{self.stats[key]} T->O datagrams {key}")


class Wire:
    """tshark on the peer's veth end, UDP 2222 only, into a classic pcap file
    (bounded by its own duration): the T->O datagrams as the wire saw them,
    independent of the scanner's event loop."""

    def __init__(self, pair, path, seconds):
        self.pair, self.path = pair, Path(path)
        self.proc = Process([*pair.peer_prefix(), eip_harness.TSHARK, "-i", pair.peer_if, "-f", "udp port 2222",
                             "-a", f"duration:{int(seconds)}", "-F", "pcap", "-s", "96", "-w", self.path, "-q"])
        if not self.proc.wait_line("Capturing on", timeout=BUS_WAIT, stream="err"):
            self.proc.stop()
            raise RuntimeError("tshark does not capture: " + "\n".join(self.proc.err()))
        self.result = None

    def stop(self):
        if self.proc.proc.poll() is None:
            self.proc.proc.send_signal(signal.SIGINT)
            if self.proc.wait(15) is None:
                self.proc.stop()

    def analyse(self):
        """Counts, sequence steps and intervals of the daemon's T->O datagrams."""
        data = self.path.read_bytes() if self.path.exists() else b""
        if len(data) < 24:
            return None
        magic = struct.unpack_from("<I", data)[0]
        scale = 1e-9 if magic == 0xA1B23C4D else 1e-6
        daemon_ip = bytes(int(x) for x in self.pair.daemon_ip.split("."))
        r = {"t2o": 0, "o2t": 0, "missing": 0, "duplicates": 0, "reordered": 0, "max_ms": 0.0, "over40": 0}
        last_seq = last_t = None
        at = 24
        while at + 16 <= len(data):
            sec, frac, incl, _ = struct.unpack_from("<IIII", data, at)
            packet = data[at + 16:at + 16 + incl]
            at += 16 + incl
            if len(packet) < 34 or packet[12:14] != b"\x08\x00":
                continue
            ihl = (packet[14] & 0x0F) * 4
            payload = packet[14 + ihl + 8:]
            if packet[26:30] != daemon_ip:
                r["o2t"] += 1
                continue
            if len(payload) < 14:
                continue
            r["t2o"] += 1
            t = sec + frac * scale
            seq = struct.unpack_from("<I", payload, 10)[0]
            if last_seq is not None:
                step = (seq - last_seq) & 0xFFFFFFFF
                if step == 0:
                    r["duplicates"] += 1
                elif step >= 0x80000000:
                    r["reordered"] += 1
                else:
                    r["missing"] += step - 1
                ms = (t - last_t) * 1000
                r["max_ms"] = max(r["max_ms"], ms)
                r["over40"] += ms > 40
            if last_seq is None or ((seq - last_seq) & 0xFFFFFFFF) < 0x80000000:
                last_seq = seq
            last_t = t
        r["max_ms"] = round(r["max_ms"], 3)
        dropped = [line for line in self.proc.err() if "dropped" in line]
        r["capture"] = dropped[-1].strip() if dropped else ""
        self.result = r
        return r


# ---- The run ----------------------------------------------------------------------------


def summary_of(daemon, ref_t):
    if not daemon.samples:
        return f"{daemon.name}: no samples"
    ref = min(daemon.samples, key=lambda s: abs(s[0] - ref_t))
    end = daemon.samples[-1]
    return (f"{daemon.name} rss_kib={ref[1]}->{end[1]} threads={ref[2]}->{end[2]} fds={ref[3]}->{end[3]} "
            f"(t={ref[0]:.0f}s->{end[0]:.0f}s)")


def check_growth(daemon, ref_t):
    if not daemon.samples:
        FAILURES.add(f"{daemon.name} resources", "no samples")
        return
    ref = min(daemon.samples, key=lambda s: abs(s[0] - ref_t))
    end = daemon.samples[-1]
    if not SANITIZE and end[1] - ref[1] > RSS_LIMIT_KIB:
        FAILURES.add(f"{daemon.name} resources", f"RSS grew {end[1] - ref[1]} KiB from {ref[0]:.0f} s to the end")
    if end[2] > ref[2]:
        FAILURES.add(f"{daemon.name} resources", f"threads grew {ref[2]} -> {end[2]}")
    if end[3] > ref[3]:
        FAILURES.add(f"{daemon.name} resources", f"descriptors grew {ref[3]} -> {end[3]}")


def parse_args():
    parser = argparse.ArgumentParser(
        prog="scripts/soak",
        description="Soak run: a Modbus-only and an EtherNet/IP-only daemon under load side by side "
                    "(the first Modbus client would stop EtherNet/IP on a daemon running both).",
        epilog="Fails on any wrong or lost answer, sanitizer report, scanner disconnection or missing I/O "
               "sequence number; on RSS growth over 1 MiB between the reference sample and the end "
               "(reported but not checked in sanitizer builds, whose allocators grow by design); and on "
               "any growth of threads or open descriptors over that span. The reference sample is the "
               "one at minute 2; for runs shorter than 3 minutes, the one at the end of the first third. "
               "The EtherNet/IP daemon needs root (network namespaces); without it only the Modbus "
               "daemon runs.")
    parser.add_argument("--minutes", type=float, default=10, help="length of the load (default 10)")
    parser.add_argument("--rate", type=float, default=None,
                        help="Modbus requests per second per client (default 1000)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder (logs, capture) also after a pass")
    args = parser.parse_args()
    if not 0.5 <= args.minutes <= 120:
        parser.error("--minutes must be between 0.5 and 120")
    return args


def main():
    args = parse_args()
    rate = args.rate or 1000
    total = args.minutes * 60
    ref_t = 120.0 if args.minutes >= 3 else total / 3
    eip_skip = eip_harness.skip_reason()
    started_at = time.monotonic()

    tmp = Path(tempfile.mkdtemp(prefix="am-soak-"))
    modbus = eip = pair = load = scanner = wire = None
    ok = False
    try:
        modbus = Daemon("modbus", tmp / "modbus", MODBUS_ONLY)
        modbus.start()
        if eip_skip is None:
            pair = eip_harness.NetnsPair()
            eip = Daemon("eip", tmp / "eip", EIP_ONLY, wrap=pair.daemon_prefix(),
                         env_changes={"AUTOMATION_IFACE": None, "AUTOMATION_MODBUS_PORT": None},
                         ready_line=eip_harness.EIP_RUNNING_LINE)
            eip.start()
        daemons = [d for d in (modbus, eip) if d is not None]
        for d in daemons:
            d.wait_ready()

        load = ModbusLoad(modbus, rate, total + 120)
        load.start()
        if eip is not None:
            wire = Wire(pair, tmp / "t2o.pcap", total + 300)
            scanner = EipLoad(eip, pair, total + 120)
            scanner.start()

        # Power cycles at CYCLE_OFFSET_S past each minute, samples every SAMPLE_S.
        t0 = time.monotonic()
        cycles = []
        for minute in range(int(args.minutes + 0.999)):
            at = minute * 60 + CYCLE_OFFSET_S
            if at + DISCONNECTED_S < total:
                cycles.append(at)

        def cycler(daemon, before, after):
            for at in cycles:
                if STOP.wait(max(0.0, t0 + at - time.monotonic())):
                    return
                power_cycle(daemon, before, after)
        threads = [threading.Thread(target=cycler, args=(modbus, load.hold, load.release), daemon=True)]
        if eip is not None:
            threads.append(threading.Thread(target=cycler, args=(eip, lambda: None, lambda: None), daemon=True))
        for t in threads:
            t.start()

        next_sample = 0.0
        while True:
            now = time.monotonic() - t0
            if now >= next_sample:
                for d in daemons:
                    d.sample(now)
                next_sample += SAMPLE_S
            if now >= total:
                break
            if any(d.proc.proc.poll() is not None for d in daemons):
                FAILURES.add("daemon", "a daemon ended during the run")
                break
            time.sleep(min(0.5, max(0.01, min(next_sample, total) - now)))
        # The last sample once no power-source window is open (the end of the run).
        wait_for(lambda: not any(d.in_window.is_set() for d in daemons), RECOVERY_WAIT, interval=0.1)
        for d in daemons:
            d.sample(time.monotonic() - t0)
        load_s = time.monotonic() - t0

        STOP.set()
        for t in threads:
            t.join(timeout=RECOVERY_WAIT)
        load.finish()
        if scanner is not None:
            scanner.finish()
            wire.stop()
            w = wire.analyse()
            if w is None or w["t2o"] == 0:
                FAILURES.add("eip wire", "tshark captured no T->O datagrams")
            else:
                for key in ("missing", "duplicates", "reordered"):
                    if w[key]:
                        FAILURES.add("eip wire", f"{w[key]} T->O datagrams {key} on the wire {w['capture']}")
        for d in daemons:
            if d.windows and not d.recovery_s:
                FAILURES.add(f"{d.name} power cycle", "never recovered")
        seen = load.summary["disconnect_seen"] if load.summary else 0
        if modbus.windows and seen == 0:
            FAILURES.add("modbus load", "no client saw PSConnected drop during the power-source windows")
        for d in daemons:
            check_growth(d, ref_t)
            d.shut_down()
        ok = True
    except KeyboardInterrupt:
        print("soak: interrupted", file=sys.stderr)
        FAILURES.add("run", "interrupted")
    except RuntimeError as e:
        FAILURES.add("run", str(e))
    finally:
        STOP.set()
        for p in (load, scanner, wire):
            if p is not None:
                p.proc.stop()
        for d in (modbus, eip):
            if d is not None:
                d.stop()
        if pair is not None:
            pair.close()
        (tmp / "samples.json").write_text(json.dumps(
            {d.name: [dict(zip(("t", "rss_kib", "threads", "fds"), x)) for x in d.samples]
             for d in (modbus, eip) if d is not None}, indent=1))
        save_output(load.proc if load else None, tmp / "soak-modbus")
        save_output(scanner.proc if scanner else None, tmp / "eip-scanner")
        for d in (modbus, eip):
            if d is not None:
                d.save_logs()
                for line in d.sanitizer_reports():
                    FAILURES.add("sanitizer", line)

    # One summary line (failure details before it).
    for line in FAILURES.details:
        print("soak: " + line)
    s = load.summary if load and load.summary else {}
    parts = [f"soak: {'PASS' if ok and FAILURES.count() == 0 else 'FAIL'}",
             f"minutes={args.minutes:g}", f"build={BUILD.name}{'/' + SANITIZE if SANITIZE else ''}",
             f"modbus: requests={s.get('requests', 0)} errors={s.get('errors', 0)} rate={s.get('rate_rps', 0)}/s "
             f"(paced {rate:g}/s x2) p50={s.get('p50_us', 0)}us p99={s.get('p99_us', 0)}us "
             f"max={s.get('max_us', 0)}us late={s.get('late', 0)} exceptions_due={s.get('exceptions_due', 0)} "
             f"bus_checks={load.bus_checks if load else 0} (unchecked {load.unchecked if load else 0}) "
             f"program_block_at_connect={load.program_at_connect() if load else '-'}"]
    if eip is not None:
        st = scanner.stats if scanner and scanner.stats else {}
        w = wire.result if wire and wire.result else {}
        parts.append(f"eip: io_rx={st.get('received', 0)} io_tx={st.get('sent', 0)} "
                     f"missing={st.get('missing', 0)} mean_interval={st.get('meanIntervalMs', 0)}ms "
                     f"max_interval={st.get('maxIntervalMs', 0)}ms over20ms={st.get('over20Ms', 0)} "
                     f"over40ms={st.get('over40Ms', 0)} checks={scanner.checks if scanner else 0} "
                     f"wire: t2o={w.get('t2o', 0)} o2t={w.get('o2t', 0)} missing={w.get('missing', 0)} "
                     f"max_interval={w.get('max_ms', 0)}ms over40ms={w.get('over40', 0)}")
    else:
        parts.append(f"eip: skipped ({eip_skip})")
    for d in (modbus, eip):
        if d is not None:
            parts.append(summary_of(d, ref_t) + f" power_cycles={d.windows} recovery_s="
                         + "/".join(f"{r:.1f}" for r in d.recovery_s))
    parts.append(f"failures={FAILURES.count()} wall={time.monotonic() - started_at:.0f}s")
    print(" | ".join(parts), flush=True)
    if ok and FAILURES.count() == 0:
        if args.keep:
            print(f"soak: scratch roots and logs kept in {tmp}", file=sys.stderr)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
        return 0
    print(f"soak: scratch roots and logs kept in {tmp}", file=sys.stderr)
    return 1


def _terminate(signum, frame):
    raise KeyboardInterrupt


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, _terminate)
    sys.exit(main())

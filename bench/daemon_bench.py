#!/usr/bin/python3
"""The daemon's part of scripts/bench: one daemon start, three measurements.

The daemon runs with both fieldbuses enabled in a network namespace (eth0 on
a veth pair, Modbus on port 502), beside the event-bus broker and
carrier-sim; its peers run in a second namespace. In this order:

1. Idle: once started and settled (both fieldbuses listening, no client,
   carrier link up), IDLE_SECONDS of CPU time (utime + stime of
   /proc/PID/stat, and of each thread) and VmRSS.
2. EtherNet/IP: the T->O interval per scanner and RPI (bench/eip_timing.py).
3. End-to-end, Modbus: bench/e2e_latency.py writes MemoryNumber CHANGES times
   (a Modbus client also ends EtherNet/IP for good, so this comes last).

    daemon_bench.py --rows FILE --notes FILE

Writes the rows of the bench table (the layout of scripts/bench) to --rows
and the lines that explain them to --notes; progress and failures go to
stderr. Exit status: 0 measured (or skipped, with a note saying why), 1
failed. Every wait is bounded and the whole step ends within LIMIT_SECONDS.
Run by scripts/bench with AM_BUILD_DIR set to the build folder."""

import argparse
import collections
import json
import math
import os
import platform
import signal
import struct
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests/integration"))

import eip_timing  # noqa: E402
from eip_harness import EIP_RUNNING_LINE, IP, NODE, PEERS, TSHARK, NetnsPair  # noqa: E402
from eip_timing import ANCHOR, Failed, log, percentile  # noqa: E402
from harness import BUILD, BUS, DAEMON, Process  # noqa: E402
from robot_harness import MODBUS_LINE, running_daemon  # noqa: E402

HERE = Path(__file__).resolve().parent
CARRIER_SIM = BUILD / "carrier-sim"
LIMIT_SECONDS = 420       # the whole step, daemon start-up (20-40 s) included
START_WAIT = 30           # the Modbus listener and the carrier link, after EtherNet/IP runs
SETTLE_SECONDS = 5        # then, before the idle window opens
IDLE_SECONDS = 30
CHANGES = 200
SLOTS = "1,2"
POLL_MS = 1
BOTH = '{"modbusEnabled":"1","eipEnabled":"1"}'
LINK_UP = "Carrier Comm Status - LinkActive: 1 LinkInit: 1"
# Another adapter stack, idle, measured earlier on this kind of machine (not in this run).
ANCHOR_IDLE = {"cpu": 0.7, "rss_mb": 1.8}

# Threads by the period they sleep (the daemon names none), after the thread
# table of the design: the serial link and the automation thread both sleep
# 5 ms and are told apart by start order (the serial link starts in main,
# before the shim's threads). The command server waits 6 ms at a time on a
# condition variable (a futex with a time-out).
LOOPS = {150: ["main loop"], 1000: ["EtherNet/IP"], 5000: ["carrier serial link", "automation"],
         6000: ["SPI link"]}
TIMED_WAITS = {6: "command server"}
# x86-64 system call numbers seen in /proc/PID/task/TID/syscall.
SYSCALLS = {0: "read", 7: "poll", 23: "select", 35: "nanosleep", 43: "accept", 202: "futex", 230: "clock_nanosleep",
            219: "restart_syscall", 232: "epoll_wait", 270: "pselect6", 271: "ppoll", 288: "accept4"}

ROW = "  {:<48} {:>10} {:<5} {:>10} {:<5} {:>8}"


def row(label, ours, unit, reference="", reference_unit="", ratio="-"):
    return ROW.format(label, ours, unit, reference, reference_unit, ratio)


def skip_reason():
    """Why the step cannot run on this machine, or None."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    if not Path(IP).exists():
        return "iproute2 (ip) is not installed"
    if subprocess.run([IP, "netns", "list"], capture_output=True, timeout=10).returncode != 0:
        return "ip netns is not usable here"
    return None


def missing_tools():
    """Tools scripts/setup installs and programs scripts/bench builds; their absence is a failure, not a skip."""
    missing = [name for name, path in (("node", NODE), ("tshark", TSHARK)) if path is None]
    if not (PEERS / "node_modules/st-ethernet-ip/package.json").exists():
        missing.append("st-ethernet-ip (tests/integration/eip)")
    missing += [str(p) for p in (DAEMON, BUS, CARRIER_SIM) if not p.exists()]
    return missing


# ---- Idle --------------------------------------------------------------------------


def daemon_pid(proc):
    """The daemon's PID: `ip netns exec` execs it, but look for a child in case it forked."""
    pid = proc.proc.pid
    if os.readlink(f"/proc/{pid}/exe") == str(DAEMON):
        return pid
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = Path(f"/proc/{entry}/stat").read_text()
                if int(stat.rsplit(")", 1)[1].split()[1]) == pid and os.readlink(f"/proc/{entry}/exe") == str(DAEMON):
                    return int(entry)
            except OSError:
                continue
    raise Failed(f"no {DAEMON} process under PID {pid}")


def cpu_ticks(path):
    """utime + stime of a /proc stat file."""
    fields = Path(path).read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12]), int(fields[11]), int(fields[12])


def wakeups(pid, tid):
    for line in Path(f"/proc/{pid}/task/{tid}/status").read_text().splitlines():
        if line.startswith("voluntary_ctxt_switches:"):
            return int(line.split()[1])
    return 0


def time_at_us(pid, address):
    with open(f"/proc/{pid}/mem", "rb") as memory:
        memory.seek(address)
        seconds, nanoseconds = struct.unpack("<qq", memory.read(16))
    return seconds * 1_000_000 + nanoseconds / 1000


def blocked_in(pid, tid):
    """What the thread waits in now: ("sleep", requested us), ("call", name), or None while it
    runs; and for a futex wait with a time-out, the microseconds left of it (else None)."""
    try:
        fields = Path(f"/proc/{pid}/task/{tid}/syscall").read_text().split()
    except OSError:
        return None, None
    if not fields or not fields[0].isdigit():
        return None, None
    number = int(fields[0])
    try:
        if number in (35, 230):
            # The requested time: nanosleep's first argument, clock_nanosleep's third.
            return ("sleep", round(time_at_us(pid, int(fields[1 if number == 35 else 3], 16)))), None
        if number == 202 and int(fields[2], 16) & 0x7F == 9 and int(fields[4], 16):
            # FUTEX_WAIT_BITSET: an absolute time-out on the monotonic clock, or the real-time one (flag 256).
            clock = time.CLOCK_REALTIME if int(fields[2], 16) & 256 else time.CLOCK_MONOTONIC
            left = time_at_us(pid, int(fields[4], 16)) - time.clock_gettime_ns(clock) / 1000
            return ("call", "futex"), left
    except (OSError, ValueError, struct.error):
        pass
    return ("call", SYSCALLS.get(number, f"system call {number}")), None


def measure_idle(pid, seconds):
    """CPU of the process and of each thread over `seconds`, VmRSS, and what each thread waits in."""
    clock = os.sysconf("SC_CLK_TCK")
    tids = sorted(int(t) for t in os.listdir(f"/proc/{pid}/task"))
    start = {tid: cpu_ticks(f"/proc/{pid}/task/{tid}/stat") for tid in tids}
    start_wakeups = {tid: wakeups(pid, tid) for tid in tids}
    start_total = cpu_ticks(f"/proc/{pid}/stat")[0]
    begun = time.monotonic()
    seen = collections.defaultdict(collections.Counter)
    longest_wait = {}
    x86 = platform.machine() == "x86_64"
    while time.monotonic() - begun < seconds:
        if x86:
            for tid in tids:
                state, left = blocked_in(pid, tid)
                if state:
                    seen[tid][state] += 1
                if left is not None:
                    longest_wait[tid] = max(left, longest_wait.get(tid, 0))
        time.sleep(0.25)
    elapsed = time.monotonic() - begun
    total = cpu_ticks(f"/proc/{pid}/stat")[0] - start_total
    threads = []
    for tid in tids:
        try:
            now = cpu_ticks(f"/proc/{pid}/task/{tid}/stat")
            woke = wakeups(pid, tid) - start_wakeups[tid]
        except OSError:
            continue
        threads.append({"tid": tid, "ticks": now[0] - start[tid][0], "user": now[1] - start[tid][1],
                        "system": now[2] - start[tid][2], "wakeups": woke / elapsed,
                        "state": seen[tid].most_common(1)[0][0] if seen[tid] else None,
                        "longest_wait": longest_wait.get(tid)})
    rss = next(int(line.split()[1]) for line in Path(f"/proc/{pid}/status").read_text().splitlines()
               if line.startswith("VmRSS:"))
    name_threads(pid, threads)
    percent = lambda ticks: ticks / clock / elapsed * 100  # noqa: E731
    for t in threads:
        t["cpu"] = percent(t["ticks"])
    return {"cpu": percent(total), "rss_kb": rss, "seconds": elapsed, "threads": threads, "clock": clock}


def name_threads(pid, threads):
    by_period = collections.defaultdict(list)
    for t in threads:
        if t["state"] and t["state"][0] == "sleep":
            by_period[t["state"][1]].append(t)
    for period, group in by_period.items():
        names = LOOPS.get(period)
        sleep = f"{period / 1000:g} ms sleep" if period >= 1000 else f"{period} us sleep"
        for i, t in enumerate(sorted(group, key=lambda t: t["tid"])):
            known = names[i] if names and len(names) == len(group) else None
            t["name"] = f"{known} ({sleep})" if known else f"a loop with a {sleep}"
    timed = collections.defaultdict(list)
    for t in threads:
        if "name" not in t and t["state"] == ("call", "futex") and t["longest_wait"]:
            timed[math.ceil(t["longest_wait"] / 1000)].append(t)
    for period, group in timed.items():
        if period in TIMED_WAITS and len(group) == 1:
            group[0]["name"] = f"{TIMED_WAITS[period]} ({period} ms waits)"
    for t in threads:
        if "name" not in t:
            t["name"] = f"blocked in {t['state'][1]}" if t["state"] else "running"
        if t["tid"] == pid and not t["name"].startswith("main"):
            t["name"] = f"main, {t['name']}"


def idle_rows(idle):
    lines = [f"Idle daemon, {IDLE_SECONDS} s: both fieldbuses listening, no client",
             row("CPU, % of one core (utime + stime)", f"{idle['cpu']:.2f}", "%", f"{ANCHOR_IDLE['cpu']}", "% *"),
             row("RSS (VmRSS)", f"{idle['rss_kb'] / 1024:.1f}", "MB", f"{ANCHOR_IDLE['rss_mb']}", "MB *")]
    busy = sorted((t for t in idle["threads"] if t["ticks"] > 0), key=lambda t: -t["ticks"])
    for t in busy:
        lines.append(row(f"  thread {t['tid']}: {t['name']}", f"{t['cpu']:.2f}", "%"))
    still = [t for t in idle["threads"] if t["ticks"] == 0]
    if still:
        calls = ", ".join(sorted({t["name"].removeprefix("blocked in ") for t in still}))
        lines.append(row(f"  {len(still)} more threads, blocked ({calls})"[:50], "0.00", "%"))
    return lines


def idle_notes(idle):
    main = next(t for t in idle["threads"] if t["name"].startswith("main"))
    eip = next((t for t in idle["threads"] if t["name"].startswith("EtherNet/IP")), None)
    share = lambda t: t["ticks"] / max(1, sum(x["ticks"] for x in idle["threads"])) * 100  # noqa: E731
    kernel = lambda t: t["system"] / max(1, t["ticks"]) * 100  # noqa: E731
    text = (f"idle: where the time goes: the main loop's 150 us sleep wakes the main thread {main['wakeups']:.0f}"
            f" times a second ({main['cpu']:.1f} % of a core, {share(main):.0f} % of the daemon's, {kernel(main):.0f} %"
            f" of it in the kernel: the sleep and wake-up themselves)")
    if eip:
        text += (f"; the EtherNet/IP thread's 1 ms cycle ({eip['wakeups']:.0f} wake-ups/s, {eip['cpu']:.1f} %,"
                 f" {kernel(eip):.0f} % in the kernel: the sleep and its select with a 1 us time-out) is next")
    return [text + ".",
            f"idle: over {idle['seconds']:.1f} s of /proc/PID/stat and /proc/PID/task/*/stat ({idle['clock']} ticks/s);"
            " threads are named by the period they sleep (read from the sleeping call) and start order;"
            " wake-ups/s from voluntary_ctxt_switches"]


# ---- EtherNet/IP -------------------------------------------------------------------


def eip_rows(rows):
    lines = ["EtherNet/IP T->O interval, daemon in a network namespace"]
    for r in rows:
        head = f"RPI {r['rpi']} ms, {r['scanner']}"
        anchor = ANCHOR.get(r["rpi"], {}) if r["scanner"] == "st-ethernet-ip" else {}
        reference = lambda key: (f"{anchor[key]}", "ms *") if key in anchor else ("", "")  # noqa: E731
        error_reference = (f"{(anchor['mean'] - r['rpi']) / r['rpi'] * 100:+.2f}", "% *") if "mean" in anchor \
            else ("", "")
        lines += [row(f"{head}: mean interval", f"{r['mean']:.3f}", "ms", *reference("mean")),
                  row(f"{head}: error of the mean", f"{r['error'] + 0.0:+.2f}".replace("-0.00", "+0.00"), "%",
                      *error_reference),
                  row(f"{head}: p99 |interval - RPI|", f"{r['dev99']:.3f}", "ms", *reference("dev99"))]
    return lines


def eip_notes(rows):
    lines = [
        f"EtherNet/IP: one exclusive-owner connection per row (config 128, O->T {eip_timing.OUTPUT[0]}"
        f" ({eip_timing.OUTPUT[1]} B), T->O {eip_timing.INPUT[0]} ({eip_timing.INPUT[1]} B)),"
        f" {eip_timing.STEADY_SECONDS} s of steady state; intervals between successive T->O datagrams"
        " from tshark's kernel time stamps on the scanner's veth end",
        "EtherNet/IP scanners: st-ethernet-ip = its I/O scanner (RPI of 8 ms or more; O->T on each T->O);"
        " bench = bench/eip_scanner.py (the same Forward_Open bytes; O->T on its own RPI timer)",
    ]
    for r in rows:
        lines.append(f"EtherNet/IP RPI {r['rpi']} ms, {r['scanner']}: T->O {r['t_to_o']}, O->T {r['o_to_t']},"
                     f" sequence gaps {len(r['gaps'])}; interval p50 {r['p50']:.3f}, p99 {r['p99']:.3f},"
                     f" max |interval - RPI| {r['devmax']:.3f} ms")
    return lines


# ---- End to end ----------------------------------------------------------------------


def end_to_end(pair, daemon):
    args = [*pair.peer_prefix(), sys.executable, HERE / "e2e_latency.py", "--target", pair.daemon_ip,
            "--port", str(daemon.port), "--bus", BUS, "--socket", daemon.root / "var/kavenor.unix",
            "--changes", str(CHANGES), "--slots", SLOTS, "--poll-ms", str(POLL_MS)]
    result = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=180)
    try:
        found = json.loads(result.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        raise Failed(f"e2e_latency.py: {result.stdout.strip()} {result.stderr.strip()}")
    if result.returncode != 0 or "error" in found:
        raise Failed(f"e2e_latency.py: {found.get('error', result.stderr.strip())}")
    return found


def e2e_rows(found):
    lines = [f"End to end, Modbus: robot writes MemoryNumber (HR 4), slots {SLOTS} in turn, {CHANGES} changes"]
    for key, what in (("bus_ms", "power source switched (bus)"), ("register_ms", "input register 10 shows it")):
        for p in (50, 99):
            lines.append(row(f"{what}, p{p}", f"{percentile(found[key], p):.2f}", "ms"))
    return lines


def e2e_notes(found):
    return [
        "end to end: from the write's send to the receipt of (a) the first sim_power_source_state message with the"
        " new activeSlot (through a kavenor-bus sub pipe), (b) the first reply of input register 10 with it"
        f" (read every {POLL_MS} ms, {found['reads']} reads); time stamps in one process, monotonic clock",
        f"end to end: min/max (a) {min(found['bus_ms']):.2f}/{max(found['bus_ms']):.2f} ms,"
        f" (b) {min(found['register_ms']):.2f}/{max(found['register_ms']):.2f} ms; both include the simulated"
        " select-slot action (60 ms in the built-in scenario)",
    ]


# ---- The run ---------------------------------------------------------------------------


def run(results):
    """Fills results with "idle", "eip" and "e2e" as each is measured."""
    missing = missing_tools()
    if missing:
        raise Failed("missing (scripts/setup, the build): " + ", ".join(missing))
    with tempfile.TemporaryDirectory(prefix="am-bench-") as scratch:
        folder = Path(scratch)
        # running_daemon puts its root here; the carrier link's pty goes in first.
        (folder / "root/dev").mkdir(parents=True)
        pair = NetnsPair()
        carrier = None
        try:
            carrier = Process([CARRIER_SIM, "--link", folder / "root/dev/ttymxc3"], stdin=True)
            if not carrier.wait_line("ready link=", timeout=10):
                raise Failed("carrier-sim did not start: " + "\n".join(carrier.err()))
            log("starting the daemon (EtherNet/IP serves 20-40 s after start)")
            with running_daemon(folder, {}, ["sim_power_source_state"], config=BOTH,
                                ready_line=EIP_RUNNING_LINE, wrap=pair.daemon_prefix(),
                                env_changes={"AUTOMATION_IFACE": None, "AUTOMATION_MODBUS_PORT": None}) as daemon:
                for line in (MODBUS_LINE, LINK_UP):
                    if not daemon.proc.wait_line(line, timeout=START_WAIT):
                        raise Failed(f"no line '{line}' from the daemon:\n" + "\n".join(daemon.proc.out()[-30:]))
                pid = daemon_pid(daemon.proc)
                time.sleep(SETTLE_SECONDS)
                log(f"idle: measuring {IDLE_SECONDS} s")
                results["idle"] = measure_idle(pid, IDLE_SECONDS)
                results["eip"] = []
                for name, rpi in eip_timing.ROWS:
                    results["eip"].append(eip_timing.measure(pair, daemon, name, rpi, folder))
                log(f"end to end: {CHANGES} memory changes")
                results["e2e"] = end_to_end(pair, daemon)
        finally:
            if carrier:
                carrier.stop()
            pair.close()


def on_signal(number, _frame):
    # Unwinds through the finally blocks (processes stopped, namespaces
    # deleted); a second signal must not cut that short.
    signal.alarm(0)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise Failed("time limit reached" if number == signal.SIGALRM else f"signal {number}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", required=True, type=Path)
    parser.add_argument("--notes", required=True, type=Path)
    args = parser.parse_args()
    reason = skip_reason()
    if reason:
        args.rows.write_text("")
        args.notes.write_text(f"daemon figures (EtherNet/IP, end to end, idle) skipped: {reason}\n")
        return 0
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGALRM, on_signal)
    signal.alarm(LIMIT_SECONDS)
    results = {}
    failed = False
    try:
        run(results)
    except (Failed, AssertionError, RuntimeError, OSError, subprocess.SubprocessError) as error:
        log(f"FAILED: {error}")
        failed = True
    finally:
        signal.alarm(0)
    rows, notes = [], []
    if results.get("eip"):
        rows += eip_rows(results["eip"])
        notes += eip_notes(results["eip"])
    if "e2e" in results:
        rows += e2e_rows(results["e2e"])
        notes += e2e_notes(results["e2e"])
    if "idle" in results:
        rows += idle_rows(results["idle"])
        notes += idle_notes(results["idle"])
    if any(key in results for key in ("eip", "idle")):
        notes.append("* another adapter stack under the same scanner, and idle, measured earlier on this kind of"
                     " machine, not in this run (no ratio)")
    args.rows.write_text("".join(line + "\n" for line in rows))
    args.notes.write_text("".join(textwrap.fill(line, 118, subsequent_indent="  ", break_on_hyphens=False) + "\n"
                                  for line in notes))
    for r in results.get("eip", []):
        for a32, b32, a16, b16 in r["gaps"][:5]:
            log(f"{r['scanner']} scanner, RPI {r['rpi']} ms: sequence {a32} -> {b32}, count {a16} -> {b16}")
    if any(r["gaps"] for r in results.get("eip", [])):
        log("FAILED: T->O sequence counts have gaps")
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

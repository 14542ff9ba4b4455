#!/usr/bin/python3
"""The daemon's part of scripts/bench: measure one build, then report one or two.

    daemon_bench.py measure --json FILE [--parts idle,eip,e2e,weld] [--idle-seconds 30] [--writes 1000]
    daemon_bench.py report --current FILE [--baseline FILE] --rows FILE --notes FILE

measure (AM_BUILD_DIR names the build) starts the daemon once, with both
fieldbuses enabled in a network namespace (eth0 on a veth pair, Modbus on
port 502), beside the event-bus broker and carrier-sim; its peers run in a
second namespace. The parts, in this order:

- idle: once started and settled (both fieldbuses listening, no client,
  carrier link up), per thread over IDLE seconds: CPU (utime + stime of
  /proc/PID/task/TID/stat), wake-ups (voluntary + involuntary context
  switches), the thread's name (comm) and what it waits in; the process's
  CPU and VmRSS. Then the same with one EtherNet/IP connection at RPI 10 ms
  (bench/eip_scanner.py). Before them, with --floor PROGRAM (wake-floor),
  what two threads that only sleep 5 and 6 ms cost on this machine over
  FLOOR_SECONDS, beside the idle daemon: the floor under its two cycle
  threads;
- eip: the T->O interval and count per scanner and RPI (bench/eip_timing.py);
- e2e: bench/e2e_latency.py writes MemoryNumber CHANGES times (a Modbus
  client also ends EtherNet/IP for good, so this comes last);
- weld: bench/weld_latency.py --writes N --slot-ms 0 on its own (it starts
  what it needs, the simulated slot actions taking 0 ms), in a network
  namespace of its own; "not available" for a build it cannot time.

Results go to the JSON file after each part (so a failure keeps the parts
before it); progress and failures go to stderr. report turns one or two
result files into the rows of the bench table (the layout of scripts/bench)
and the notes that explain them, the baseline's figures beside the current
ones. Exit status: 0 measured (or skipped, with a note saying why), 1
failed. Every wait is bounded and measure ends within its time limit."""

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
from eip_timing import ANCHOR, BenchScanner, Failed, log, percentile  # noqa: E402
from harness import BUILD, BUS, DAEMON, Process  # noqa: E402
from robot_harness import MODBUS_LINE, running_daemon  # noqa: E402

HERE = Path(__file__).resolve().parent
CARRIER_SIM = BUILD / "carrier-sim"
WELD_LATENCY = HERE / "weld_latency.py"
PARTS = ("idle", "eip", "e2e", "weld")
START_LIMIT = 60          # daemon start-up (20-40 s) and the set-up around it
START_WAIT = 30           # the Modbus listener and the carrier link, after EtherNet/IP runs
SETTLE_SECONDS = 5        # then, before the idle window opens
IDLE_RPI = 10             # ms, the EtherNet/IP connection of the second idle window
FLOOR_SECONDS = 10        # wake-floor's run
FLOOR_PERIODS_US = (5000, 6000)  # the daemon's two cycle threads: automation, SPI link
CONNECT_WAIT = 20
CHANGES = 200
SLOTS = "1,2"
POLL_MS = 1
WELD_LIMIT = 600          # weld_latency.py's own run
BOTH = '{"modbusEnabled":"1","eipEnabled":"1"}'
LINK_UP = "Carrier Comm Status - LinkActive: 1 LinkInit: 1"
# Another adapter stack, idle, measured earlier on this kind of machine (not in this run).
ANCHOR_IDLE = {"cpu": 0.7, "rss_mb": 1.8}

# Threads the daemon leaves unnamed are described by the period they sleep,
# after the thread table of the design: the serial link and the automation
# thread both sleep 5 ms and are told apart by start order (the serial link
# starts in main, before the shim's threads). The command server waits 6 ms
# at a time on a condition variable (a futex with a time-out).
LOOPS = {150: ["main loop"], 1000: ["EtherNet/IP"], 5000: ["carrier serial link", "automation"],
         6000: ["SPI link"]}
TIMED_WAITS = {6: "command server"}
# x86-64 system call numbers seen in /proc/PID/task/TID/syscall.
SYSCALLS = {0: "read", 7: "poll", 23: "select", 35: "nanosleep", 43: "accept", 202: "futex", 230: "clock_nanosleep",
            219: "restart_syscall", 232: "epoll_wait", 270: "pselect6", 271: "ppoll", 281: "epoll_pwait",
            288: "accept4", 441: "epoll_pwait2"}

ROW = "  {:<48} {:>10} {:<5} {:>10} {:<5} {:>8}"
THREAD_ROW = "  {:<58} {:>7} {:>10}   {:>7} {:>10}"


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


def switches(pid, tid):
    """Voluntary + involuntary context switches of a thread: each one a wake-up."""
    total = 0
    for line in Path(f"/proc/{pid}/task/{tid}/status").read_text().splitlines():
        if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
            total += int(line.split()[1])
    return total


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
    """CPU and wake-ups of the process and of each thread over `seconds`, VmRSS, and what each thread waits in."""
    clock = os.sysconf("SC_CLK_TCK")
    tids = sorted(int(t) for t in os.listdir(f"/proc/{pid}/task"))
    start = {tid: cpu_ticks(f"/proc/{pid}/task/{tid}/stat") for tid in tids}
    start_switches = {tid: switches(pid, tid) for tid in tids}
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
            woke = switches(pid, tid) - start_switches[tid]
            comm = Path(f"/proc/{pid}/task/{tid}/comm").read_text().strip()
        except OSError:
            continue
        threads.append({"tid": tid, "comm": comm, "ticks": now[0] - start[tid][0], "user": now[1] - start[tid][1],
                        "system": now[2] - start[tid][2], "wakeups": woke / elapsed,
                        "state": seen[tid].most_common(1)[0][0] if seen[tid] else None,
                        "longest_wait": longest_wait.get(tid)})
    rss = next(int(line.split()[1]) for line in Path(f"/proc/{pid}/status").read_text().splitlines()
               if line.startswith("VmRSS:"))
    describe_threads(pid, threads)
    percent = lambda ticks: ticks / clock / elapsed * 100  # noqa: E731
    for t in threads:
        t["cpu"] = percent(t["ticks"])
        t.pop("state")
        t.pop("longest_wait")
    return {"cpu": percent(total), "wakeups": sum(t["wakeups"] for t in threads), "rss_kb": rss,
            "seconds": elapsed, "threads": threads, "clock": clock}


def describe_threads(pid, threads):
    """Gives each thread "what": the loop it runs by the period it sleeps, else the call it waits in."""
    by_period = collections.defaultdict(list)
    for t in threads:
        if t["state"] and t["state"][0] == "sleep":
            by_period[t["state"][1]].append(t)
    for period, group in by_period.items():
        names = LOOPS.get(period)
        sleep = f"{period / 1000:g} ms sleep" if period >= 1000 else f"{period} us sleep"
        for i, t in enumerate(sorted(group, key=lambda t: t["tid"])):
            known = names[i] if names and len(names) == len(group) else None
            t["what"] = f"{known}, {sleep}" if known else f"a {sleep} loop"
    timed = collections.defaultdict(list)
    for t in threads:
        if "what" not in t and t["state"] == ("call", "futex") and t["longest_wait"]:
            timed[math.ceil(t["longest_wait"] / 1000)].append(t)
    for period, group in timed.items():
        if period in TIMED_WAITS and len(group) == 1:
            group[0]["what"] = f"{TIMED_WAITS[period]}, {period} ms waits"
    for t in threads:
        if "what" not in t:
            t["what"] = f"in {t['state'][1]}" if t["state"] else "running"
        if t["tid"] == pid:
            t["what"] = f"main thread, {t['what']}"


def wake_floor(program):
    """What threads that do nothing but sleep FLOOR_PERIODS_US cost here (bench/WakeFloor.cpp)."""
    result = subprocess.run([str(program), str(FLOOR_SECONDS), *map(str, FLOOR_PERIODS_US)], capture_output=True,
                            text=True, timeout=FLOOR_SECONDS + 30)
    if result.returncode != 0:
        raise Failed(f"idle: {program} failed ({result.returncode}): {result.stderr.strip()}")
    return json.loads(result.stdout)


def idle_with_connection(pair, pid, seconds):
    """measure_idle while bench/eip_scanner.py holds one connection at IDLE_RPI."""
    scanner = BenchScanner(pair, rpi=IDLE_RPI, duration=CONNECT_WAIT + SETTLE_SECONDS + seconds + 20)
    try:
        if not scanner.wait_connected(timeout=CONNECT_WAIT):
            raise Failed(f"idle: the scanner did not connect at RPI {IDLE_RPI} ms:\n"
                         + "\n".join(scanner.proc.out()[-20:] + scanner.proc.err()[-20:]))
        mark = scanner.mark()
        time.sleep(SETTLE_SECONDS)
        found = measure_idle(pid, seconds)
        if scanner.events("disconnected", since=mark) or scanner.proc.proc.poll() is not None:
            raise Failed("idle: the EtherNet/IP connection dropped during the measurement:\n"
                         + "\n".join(scanner.proc.out()[-20:]))
    finally:
        scanner.stop()
    errors = scanner.errors()
    if errors:
        raise Failed(f"idle: the scanner reported {errors}")
    return found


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


def weld_latency(writes):
    """bench/weld_latency.py in a network namespace of its own (loopback up), slot actions at 0 ms."""
    env = {**os.environ, "AM_BUILD_DIR": str(BUILD)}
    command = [sys.executable, str(WELD_LATENCY), "--writes", str(writes), "--slot-ms", "0"]
    if os.geteuid() == 0:
        command = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", *command]
    result = subprocess.run(command, capture_output=True, text=True, timeout=WELD_LIMIT, env=env)
    try:
        found = json.loads(result.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        raise Failed(f"weld_latency.py (status {result.returncode}): {result.stdout.strip()[-500:]}"
                     f" {result.stderr.strip()[-1500:]}")
    if result.returncode != 0 or not isinstance(found, dict) or not found.get("ms"):
        raise Failed(f"weld_latency.py (status {result.returncode}): {str(found)[:300]}"
                     f" {result.stderr.strip()[-1500:]}")
    return found


# ---- Measuring ---------------------------------------------------------------------------


def measure(parts, results, save, idle_seconds, writes, floor):
    """Fills results part by part, saving after each."""
    with tempfile.TemporaryDirectory(prefix="am-bench-") as scratch:
        folder = Path(scratch)
        if "weld" in parts:
            log(f"weld latency: {writes} writes (bench/weld_latency.py)")
            try:
                results["weld"] = weld_latency(writes)
            except Failed as failure:
                # A build without the hand-off stamps (an older baseline) cannot be timed
                # this way; the other parts are measured all the same.
                log(f"weld latency: {failure}")
                results["weld"] = {"unavailable": str(failure)}
            save()
        if not {"idle", "eip", "e2e"} & set(parts):
            return
        missing = missing_tools()
        if missing:
            raise Failed("missing (scripts/setup, the build): " + ", ".join(missing))
        # running_daemon puts its root here; the carrier link's pty goes in first.
        (folder / "root/dev").mkdir(parents=True)
        pair = NetnsPair()
        carrier = None
        try:
            carrier = Process([CARRIER_SIM, "--link", folder / "root/dev/ttymxc3"], stdin=True)
            if not carrier.wait_line("ready link=", timeout=10):
                raise Failed("carrier-sim did not start: " + "\n".join(carrier.err()))
            log(f"starting the daemon of {BUILD} (EtherNet/IP serves 20-40 s after start)")
            with running_daemon(folder, {}, ["sim_power_source_state"], config=BOTH,
                                ready_line=EIP_RUNNING_LINE, wrap=pair.daemon_prefix(),
                                env_changes={"AUTOMATION_IFACE": None, "AUTOMATION_MODBUS_PORT": None}) as daemon:
                for line in (MODBUS_LINE, LINK_UP):
                    if not daemon.proc.wait_line(line, timeout=START_WAIT):
                        raise Failed(f"no line '{line}' from the daemon:\n" + "\n".join(daemon.proc.out()[-30:]))
                pid = daemon_pid(daemon.proc)
                if "idle" in parts:
                    time.sleep(SETTLE_SECONDS)
                    if floor:
                        log(f"idle: the floor, two threads sleeping {FLOOR_PERIODS_US} us, {FLOOR_SECONDS} s")
                        results["floor"] = wake_floor(floor)
                    log(f"idle: measuring {idle_seconds} s, no client")
                    results["idle"] = measure_idle(pid, idle_seconds)
                    log(f"idle: measuring {idle_seconds} s, one EtherNet/IP connection at RPI {IDLE_RPI} ms")
                    results["idle_eip"] = idle_with_connection(pair, pid, idle_seconds)
                    save()
                if "eip" in parts:
                    results["eip"] = []
                    for name, rpi in eip_timing.ROWS:
                        results["eip"].append(eip_timing.measure(pair, daemon, name, rpi, folder))
                        save()
                if "e2e" in parts:
                    log(f"end to end: {CHANGES} memory changes")
                    results["e2e"] = end_to_end(pair, daemon)
                    save()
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


def time_limit(parts, idle_seconds):
    """Seconds the measurement may take: the sum of its parts' bounds."""
    limit = 0
    if {"idle", "eip", "e2e"} & set(parts):
        limit += START_LIMIT + START_WAIT
    if "idle" in parts:
        limit += 2 * (idle_seconds + SETTLE_SECONDS) + CONNECT_WAIT + 20 + FLOOR_SECONDS + 30
    if "eip" in parts:
        limit += len(eip_timing.ROWS) * (eip_timing.SETTLE_SECONDS + eip_timing.STEADY_SECONDS + 30)
    if "e2e" in parts:
        limit += 180
    if "weld" in parts:
        limit += WELD_LIMIT
    return limit


def measure_main(args):
    parts = [p for p in args.parts.split(",") if p]
    unknown = [p for p in parts if p not in PARTS]
    if unknown:
        log(f"unknown part {', '.join(unknown)} (parts: {', '.join(PARTS)})")
        return 2
    results = {"build": str(BUILD), "parts": parts, "idle_seconds": args.idle_seconds}
    save = lambda: args.json.write_text(json.dumps(results))  # noqa: E731
    reason = skip_reason()
    if reason and {"idle", "eip", "e2e"} & set(parts):
        results["skipped"] = reason
        parts = [p for p in parts if p == "weld"]
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGALRM, on_signal)
    signal.alarm(time_limit(parts, args.idle_seconds))
    failed = False
    try:
        measure(parts, results, save, args.idle_seconds, args.writes, args.floor)
    except (Failed, AssertionError, RuntimeError, OSError, subprocess.SubprocessError) as error:
        log(f"FAILED: {error}")
        results["failed"] = str(error)
        failed = True
    finally:
        signal.alarm(0)
    save()
    for r in results.get("eip", []):
        for a32, b32, a16, b16 in r["gaps"][:5]:
            log(f"{r['scanner']} scanner, RPI {r['rpi']} ms: sequence {a32} -> {b32}, count {a16} -> {b16}")
    if any(r["gaps"] for r in results.get("eip", [])):
        log("FAILED: T->O sequence counts have gaps")
        failed = True
    return 1 if failed else 0


# ---- Reporting ---------------------------------------------------------------------------


def thread_keys(idle):
    """Each thread under a key that finds the same thread in another build: its name (comm) where
    the daemon named it alone, else its start order among the threads not so named."""
    threads = sorted(idle["threads"], key=lambda t: t["tid"])
    process_comm = threads[0]["comm"]
    counts = collections.Counter(t["comm"] for t in threads)
    keyed, unnamed = {}, 0
    for t in threads:
        if t["comm"] != process_comm and counts[t["comm"]] == 1:
            keyed[t["comm"]] = t
        else:
            unnamed += 1
            keyed[f"#{unnamed}" if t["comm"] == process_comm else f"#{unnamed} {t['comm']}"] = t
    return keyed


def idle_table(title, now, before):
    """The rows of one idle window: the process, then each thread, now and (if given) in the baseline."""
    number = lambda value, form: form.format(value) if value is not None else "-"  # noqa: E731
    columns = lambda t: (number(t and t["cpu"], "{:.2f}"), number(t and t["wakeups"], "{:.0f}"))  # noqa: E731
    table = lambda *cells: THREAD_ROW.format(*cells).rstrip()  # noqa: E731
    lines = [title, table("", "now", "", "baseline" if before else "", ""),
             table("", "CPU %", "wake-ups/s", *(("CPU %", "wake-ups/s") if before else ("", ""))),
             table("whole process", *columns(now), *(columns(before) if before else ("", "")))]
    ours = thread_keys(now)
    theirs = thread_keys(before) if before else {}
    keys = list(ours) + [k for k in theirs if k not in ours]
    for key in keys:
        t, b = ours.get(key), theirs.get(key)
        name = (t or b)["what"]
        if t and b and b["what"] != t["what"]:
            name += f"; before: {b['what']}"
        lines.append(table(f"{key} {name}"[:58], *columns(t), *(columns(b) if before else ("", ""))))
    rss_before = f"{before['rss_kb'] / 1024:.1f}" if before else ""
    lines.append(table("RSS (VmRSS), MB", f"{now['rss_kb'] / 1024:.1f}", "", rss_before, ""))
    return lines


def idle_rows(current, baseline):
    seconds = current["idle_seconds"]
    lines = idle_table(f"Idle daemon, {seconds} s: both fieldbuses listening, no client, power source connected",
                       current["idle"], baseline.get("idle"))
    lines += floor_rows(current.get("floor"), baseline.get("floor"), bool(baseline.get("idle")))
    if "idle_eip" in current:
        lines += idle_table(f"Daemon with one EtherNet/IP connection at RPI {IDLE_RPI} ms (bench scanner), {seconds} s",
                            current["idle_eip"], baseline.get("idle_eip"))
    return lines


def floor_rows(now, before, with_baseline):
    """wake-floor's threads, as rows under the idle table: what the two cycle threads cost without their work."""
    if not now and not before:
        return []
    table = lambda *cells: THREAD_ROW.format(*cells).rstrip()  # noqa: E731
    columns = lambda f, i: (f"{f['threads'][i]['cpu']:.2f}", f"{f['threads'][i]['wakeups']:.0f}") if f \
        else ("-", "-")  # noqa: E731
    both = lambda f: (f"{f['cpu']:.2f}", "") if f else ("-", "")  # noqa: E731
    lines = [table(f"floor: a thread that only sleeps {period / 1000:g} ms (wake-floor)", *columns(now, i),
                   *(columns(before, i) if with_baseline else ("", "")))
             for i, period in enumerate(FLOOR_PERIODS_US)]
    lines.append(table("floor: both, the least the two cycle threads can cost", *both(now),
                       *(both(before) if with_baseline else ("", ""))))
    return lines


def idle_notes(current, baseline):
    idle = current["idle"]
    lines = [f"idle: over {idle['seconds']:.1f} s of /proc/PID/stat and /proc/PID/task/TID/stat (utime + stime,"
             f" {idle['clock']} ticks/s), wake-ups/s from voluntary + nonvoluntary_ctxt_switches of"
             " /proc/PID/task/TID/status; each thread by its name (comm) where the daemon gave it one of its own,"
             " else by start order among the others (#N), and so matched between the builds; then what it was seen"
             " waiting in (a sleep's period, a call); the scanner's own CPU is not counted",
             f"idle: floor: bench/WakeFloor.cpp over {FLOOR_SECONDS} s beside the idle daemon, just before its"
             " window: threads that do nothing but sleep the periods of the daemon's two cycle threads (automation"
             " 5 ms, SPI link 6 ms), CPU from their CLOCK_THREAD_CPUTIME_ID; what those threads cost above it is"
             " their work, the floor itself is the kernel's (and any hypervisor's) price of a wake-up",
             f"idle: another adapter stack, idle, measured earlier on this kind of machine: {ANCHOR_IDLE['cpu']} %"
             f" of one core, {ANCHOR_IDLE['rss_mb']} MB RSS (not in this run)"]
    if baseline.get("idle"):
        lines.append(f"idle: baseline build {baseline['build']}, the same harness and the same windows in its own"
                     " daemon start, right after the current one")
    return lines


def eip_rows(rows):
    lines = ["EtherNet/IP T->O, daemon in a network namespace"]
    for r in rows:
        head = f"RPI {r['rpi']} ms, {r['scanner']}"
        anchor = ANCHOR.get(r["rpi"], {}) if r["scanner"] == "st-ethernet-ip" else {}
        reference = lambda key: (f"{anchor[key]}", "ms *") if key in anchor else ("", "")  # noqa: E731
        error_reference = (f"{(anchor['mean'] - r['rpi']) / r['rpi'] * 100:+.2f}", "% *") if "mean" in anchor \
            else ("", "")
        expected = eip_timing.STEADY_SECONDS * 1000 / r["rpi"]
        lines += [row(f"{head}: mean interval", f"{r['mean']:.3f}", "ms", *reference("mean")),
                  row(f"{head}: error of the mean", f"{r['error'] + 0.0:+.2f}".replace("-0.00", "+0.00"), "%",
                      *error_reference),
                  row(f"{head}: p99 |interval - RPI|", f"{r['dev99']:.3f}", "ms", *reference("dev99")),
                  row(f"{head}: T->O in {eip_timing.STEADY_SECONDS} s, expected", r["t_to_o"], "", f"{expected:.0f}",
                      "", f"{r['t_to_o'] / expected:.3f}")]
    return lines


def eip_notes(rows):
    lines = [
        f"EtherNet/IP: one exclusive-owner connection per row (config 128, O->T {eip_timing.OUTPUT[0]}"
        f" ({eip_timing.OUTPUT[1]} B), T->O {eip_timing.INPUT[0]} ({eip_timing.INPUT[1]} B)),"
        f" {eip_timing.STEADY_SECONDS} s of steady state; intervals between successive T->O datagrams"
        " from tshark's kernel time stamps on the scanner's veth end; the count row: T->O datagrams captured in"
        " the window against window / RPI (ratio: count / expected)",
        "EtherNet/IP scanners: st-ethernet-ip = its I/O scanner (RPI of 8 ms or more; O->T on each T->O);"
        " bench = bench/eip_scanner.py (the same Forward_Open bytes; O->T on its own RPI timer)",
    ]
    for r in rows:
        lines.append(f"EtherNet/IP RPI {r['rpi']} ms, {r['scanner']}: T->O {r['t_to_o']}, O->T {r['o_to_t']},"
                     f" sequence gaps {len(r['gaps'])}; interval p50 {r['p50']:.3f}, p99 {r['p99']:.3f},"
                     f" max |interval - RPI| {r['devmax']:.3f} ms")
    lines.append("* another adapter stack under the same scanner, measured earlier on this kind of machine, not in"
                 " this run (no ratio)")
    return lines


def versus(now, before, form="{:.2f}"):
    """(baseline, ratio now/baseline) columns of a row, empty without a baseline."""
    if before is None:
        return "", "", "-"
    return form.format(before), "ms", f"{now / before:.2f}" if before > 0 else "-"


def e2e_rows(current, baseline):
    found, before = current["e2e"], baseline.get("e2e")
    lines = [f"End to end, Modbus: robot writes MemoryNumber (HR 4), slots {SLOTS} in turn, {CHANGES} changes"
             + ("; baseline beside" if before else "")]
    for key, what in (("bus_ms", "power source switched (bus)"), ("register_ms", "input register 10 shows it")):
        for p in (50, 99):
            now = percentile(found[key], p)
            lines.append(row(f"{what}, p{p}", f"{now:.2f}", "ms",
                             *versus(now, percentile(before[key], p) if before else None)))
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


def weld_rows(current, baseline):
    found, before = current["weld"], baseline.get("weld")
    title = "Robot write latency (bench/weld_latency.py), simulated slot actions 0 ms"
    if "unavailable" in found:
        return [title, f"  not available: {found['unavailable'][:200]}"]
    if before and "unavailable" in before:
        before = None
    lines = [f"{title}, {len(found['ms'])} writes" + ("; baseline beside" if before else "")]
    figures = (("p50", lambda v: percentile(v, 50)), ("p99", lambda v: percentile(v, 99)), ("max", max))
    for name, figure in figures:
        now = figure(found["ms"])
        lines.append(row(f"{name}", f"{now:.2f}", "ms", *versus(now, figure(before["ms"]) if before else None)))
    # weld_latency.py's own summary of each stage: p50 and p99 from the robot's send.
    for stage, value in (found.get("stages") or {}).items():
        then = ((before.get("stages") or {}).get(stage) or {}) if before else {}
        for name in ("p50", "p99"):
            lines.append(row(f"  {stage}, {name}"[:48], f"{value[name]:.2f}", "ms",
                             *versus(value[name], then.get(name))))
    return lines


def report_main(args):
    current = json.loads(args.current.read_text())
    baseline = json.loads(args.baseline.read_text()) if args.baseline else {}
    rows, notes = [], []
    if "skipped" in current:
        notes.append(f"daemon figures (idle, EtherNet/IP, end to end) skipped: {current['skipped']}")
    if "failed" in baseline:
        notes.append(f"baseline: measuring failed: {baseline['failed'][:300]}")
    if "idle" in current:
        rows += idle_rows(current, baseline)
        notes += idle_notes(current, baseline)
    if current.get("eip"):
        rows += eip_rows(current["eip"])
        notes += eip_notes(current["eip"])
    if "e2e" in current:
        rows += e2e_rows(current, baseline)
        notes += e2e_notes(current["e2e"])
    if "weld" in current:
        rows += weld_rows(current, baseline)
        notes.append("weld: bench/weld_latency.py --writes N --slot-ms 0 in a network namespace of its own (the"
                     " simulated slot actions take 0 ms); stages as it reports them")
    if baseline:
        notes.append(f"baseline: {baseline['build']}; ratio columns: now / baseline")
    args.rows.write_text("".join(line + "\n" for line in rows))
    args.notes.write_text("".join(textwrap.fill(line, 118, subsequent_indent="  ", break_on_hyphens=False) + "\n"
                                  for line in notes))
    # The current build's weld row must measure; only a baseline may lack it.
    return 1 if isinstance(current.get("weld"), dict) and "unavailable" in current["weld"] else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    measuring = commands.add_parser("measure")
    measuring.add_argument("--json", required=True, type=Path)
    measuring.add_argument("--parts", default=",".join(PARTS))
    measuring.add_argument("--idle-seconds", type=int, default=30)
    measuring.add_argument("--writes", type=int, default=1000)
    measuring.add_argument("--floor", type=Path, help="the wake-floor program; none: no floor row")
    reporting = commands.add_parser("report")
    reporting.add_argument("--current", required=True, type=Path)
    reporting.add_argument("--baseline", type=Path)
    reporting.add_argument("--rows", required=True, type=Path)
    reporting.add_argument("--notes", required=True, type=Path)
    args = parser.parse_args()
    return measure_main(args) if args.command == "measure" else report_main(args)


if __name__ == "__main__":
    sys.exit(main())

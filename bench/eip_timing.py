#!/usr/bin/python3
"""The EtherNet/IP step of scripts/bench: how evenly the daemon produces
T->O data at the requested packet interval.

One daemon start in a network namespace (eth0 on a veth pair), st-ethernet-ip's
I/O scanner in a second one. For each RPI in turn: one exclusive-owner
connection (config 128, O->T 112 of 24 bytes, T->O 100 of 18 bytes), a tshark
capture on the scanner's veth end, and from it the intervals between
successive T->O datagrams over STEADY_SECONDS of steady state. Sequence
counts must go up by one per datagram and the connection must stay up, or
the step fails.

Prints one section of the bench summary on stdout; progress and failures go
to stderr. Exit status: 0 measured (or skipped, with one line saying why),
1 failed. Every wait is bounded and the whole step ends within LIMIT_SECONDS.
Run by scripts/bench with AM_BUILD_DIR set to the build folder."""

import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests/integration"))

from eip_harness import EIP_RUNNING_LINE, IP, NODE, PEERS, TSHARK, Capture, NetnsPair, Scanner  # noqa: E402
from harness import BUILD  # noqa: E402
from robot_harness import running_daemon  # noqa: E402

RPIS_MS = (10, 8)
SETTLE_SECONDS = 1        # after "connected", before the measured window opens
STEADY_SECONDS = 20       # the measured window per RPI
CONNECT_WAIT = 20         # Forward_Open accepted and T->O flowing
LIMIT_SECONDS = 300       # the whole step, daemon start-up (20-40 s) included
EIP_ONLY = '{"modbusEnabled":"0","eipEnabled":"1"}'
OUTPUT, INPUT = (112, 24), (100, 18)
# A T->O datagram: item count, sequenced address item (id, 32-bit sequence),
# connected data item (16-bit count, the input assembly's data).
T_TO_O_SIZE = 2 + 4 + 8 + 4 + 2 + INPUT[1]
ANCHOR = "another adapter stack, same scanner: RPI 10 ms \u2192 mean 10.2 ms; granted 8 ms \u2192 mean 10.2 ms"


class Failed(Exception):
    pass


def log(text):
    print(f"eip_timing: {text}", file=sys.stderr, flush=True)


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
    """Tools scripts/setup installs; their absence is a failure, not a skip."""
    missing = [name for name, path in (("node", NODE), ("tshark", TSHARK)) if path is None]
    if not (PEERS / "node_modules/st-ethernet-ip/package.json").exists():
        missing.append("st-ethernet-ip (tests/integration/eip)")
    if not (BUILD / "AutomationModule").exists():
        missing.append(f"{BUILD}/AutomationModule")
    return missing


def epoch_ns(text):
    """frame.time_epoch ("1718000000.123456789") as integer nanoseconds, without float rounding."""
    whole, _, fraction = text.partition(".")
    return int(whole) * 1_000_000_000 + int((fraction + "000000000")[:9])


def datagrams(path, source_ip):
    """(time ns, UDP payload) of the UDP 2222 datagrams sent from source_ip."""
    result = subprocess.run([TSHARK, "-r", str(path), "-Y", f"ip.src == {source_ip} && udp.dstport == 2222",
                             "-T", "fields", "-e", "frame.time_epoch", "-e", "udp.payload"],
                            capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        raise Failed(f"tshark -r {path}: {result.stderr.strip()}")
    found = []
    for line in result.stdout.splitlines():
        fields = line.split("\t")
        if len(fields) == 2 and fields[1]:
            found.append((epoch_ns(fields[0]), bytes.fromhex(fields[1].replace(":", ""))))
    return found


def parse_t_to_o(payload):
    """(connection id, 32-bit sequence, 16-bit count) of a T->O datagram, or None if it is not one."""
    if len(payload) != T_TO_O_SIZE:
        return None
    count, kind, length, conn_id, sequence, data_kind, data_length, cip_count = \
        (int.from_bytes(payload[a:b], "little") for a, b in
         ((0, 2), (2, 4), (4, 6), (6, 10), (10, 14), (14, 16), (16, 18), (18, 20)))
    if (count, kind, length, data_kind, data_length) != (2, 0x8002, 8, 0x00B1, INPUT[1] + 2):
        return None
    return conn_id, sequence, cip_count


def percentile(values, p):
    """Linear interpolation between the closest ranks (numpy's default)."""
    ordered = sorted(values)
    rank = (len(ordered) - 1) * p / 100
    low = int(rank)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (rank - low)


def analyse(path, pair, rpi_ms, start_ns, end_ns):
    """The row of one RPI from its capture; raises Failed on a gap or a foreign datagram."""
    t_to_o = [(t, p) for t, p in datagrams(path, pair.daemon_ip) if start_ns <= t < end_ns]
    o_to_t = [t for t, _ in datagrams(path, pair.peer_ip) if start_ns <= t < end_ns]
    if len(t_to_o) < 2:
        raise Failed(f"RPI {rpi_ms} ms: {len(t_to_o)} T->O datagrams in the window")
    parsed = []
    for t, payload in t_to_o:
        fields = parse_t_to_o(payload)
        if fields is None:
            raise Failed(f"RPI {rpi_ms} ms: not a T->O datagram of assembly {INPUT[0]}: {payload.hex()}")
        parsed.append((t, *fields))
    ids = {conn_id for _, conn_id, _, _ in parsed}
    if len(ids) != 1:
        raise Failed(f"RPI {rpi_ms} ms: T->O under {len(ids)} connection ids ({', '.join(map(hex, ids))})")
    gaps = [(a[2], b[2], a[3], b[3]) for a, b in zip(parsed, parsed[1:])
            if b[2] != (a[2] + 1) & 0xFFFFFFFF or b[3] != (a[3] + 1) & 0xFFFF]
    intervals = [(b[0] - a[0]) / 1e6 for a, b in zip(parsed, parsed[1:])]
    deviations = [abs(i - rpi_ms) for i in intervals]
    mean = (parsed[-1][0] - parsed[0][0]) / 1e6 / len(intervals)
    return {
        "rpi": rpi_ms, "t_to_o": len(parsed), "o_to_t": len(o_to_t), "mean": mean,
        "error": (mean - rpi_ms) / rpi_ms * 100, "p50": percentile(intervals, 50), "p99": percentile(intervals, 99),
        "dev99": percentile(deviations, 99), "devmax": max(deviations), "gaps": gaps,
    }


def measure(pair, daemon, rpi_ms, folder):
    """One connection at rpi_ms, captured; returns its row."""
    path = folder / f"io-rpi{rpi_ms}.pcapng"
    # Started before the scanner, so the capture also holds the Forward_Open exchange.
    capture = Capture(pair, path, seconds=SETTLE_SECONDS + STEADY_SECONDS + CONNECT_WAIT + 20)
    try:
        scanner = Scanner(pair, output=OUTPUT, input=INPUT, rpi=rpi_ms,
                          duration=SETTLE_SECONDS + STEADY_SECONDS + CONNECT_WAIT + 20)
        try:
            if not scanner.wait_connected(timeout=CONNECT_WAIT):
                raise Failed(f"RPI {rpi_ms} ms: the scanner did not connect:\n"
                             + "\n".join(scanner.proc.out()[-20:] + scanner.proc.err()[-20:]))
            mark = scanner.mark()
            start_ns = time.time_ns() + SETTLE_SECONDS * 1_000_000_000
            end_ns = start_ns + STEADY_SECONDS * 1_000_000_000
            log(f"RPI {rpi_ms} ms: connected, measuring {STEADY_SECONDS} s")
            # The window, watching for a dropped connection or a scanner that ended.
            while time.time_ns() < end_ns + 200_000_000:
                if scanner.events("disconnected", since=mark) or scanner.proc.proc.poll() is not None:
                    raise Failed(f"RPI {rpi_ms} ms: the connection dropped during the measurement:\n"
                                 + "\n".join(scanner.proc.out()[-20:] + daemon.proc.out()[-20:]))
                time.sleep(0.2)
            errors = scanner.errors()
            if errors:
                raise Failed(f"RPI {rpi_ms} ms: the scanner reported {errors}")
        finally:
            scanner.stop()
    finally:
        capture.stop()
    return analyse(path, pair, rpi_ms, start_ns, end_ns)


def table(rows):
    lines = [
        "",
        "EtherNet/IP class-1 I/O: the daemon in a network namespace (eth0, veth), st-ethernet-ip scanner in another",
        f"connection: exclusive owner, config 128, O->T {OUTPUT[0]} ({OUTPUT[1]} B), T->O {INPUT[0]} ({INPUT[1]} B);"
        f" {STEADY_SECONDS} s of steady state per RPI",
        "interval: between successive T->O datagrams, kernel time stamps of tshark on the scanner's side, in ms",
        "",
        f"  {'RPI':>6} {'T->O':>6} {'O->T':>6} {'mean':>8} {'error':>8} {'p50':>7} {'p99':>7}"
        f" {'p99 |dev|':>10} {'max |dev|':>10} {'seq gaps':>9}",
    ]
    for r in rows:
        lines.append(f"  {r['rpi']:>3} ms {r['t_to_o']:>6} {r['o_to_t']:>6} {r['mean']:>8.3f} {r['error']:>+7.2f}%"
                     f" {r['p50']:>7.3f} {r['p99']:>7.3f} {r['dev99']:>10.3f} {r['devmax']:>10.3f}"
                     f" {len(r['gaps']):>9}")
    lines += ["error: mean interval against the RPI; |dev|: |interval - RPI|", ANCHOR]
    return "\n".join(lines)


def run(rows):
    """Appends a row per RPI to rows as it is measured."""
    missing = missing_tools()
    if missing:
        raise Failed("missing (scripts/setup, the build): " + ", ".join(missing))
    with tempfile.TemporaryDirectory(prefix="am-bench-eip-") as scratch:
        folder = Path(scratch)
        pair = NetnsPair()
        try:
            log("starting the daemon (EtherNet/IP serves 20-40 s after start)")
            with running_daemon(folder, {}, ["sim_power_source_state"], config=EIP_ONLY,
                                ready_line=EIP_RUNNING_LINE, wrap=pair.daemon_prefix(),
                                env_changes={"AUTOMATION_IFACE": None, "AUTOMATION_MODBUS_PORT": None}) as daemon:
                for rpi_ms in RPIS_MS:
                    rows.append(measure(pair, daemon, rpi_ms, folder))
        finally:
            pair.close()


def on_signal(number, _frame):
    # Unwinds through the finally blocks (processes stopped, namespaces
    # deleted); a second signal must not cut that short.
    signal.alarm(0)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise Failed("time limit reached" if number == signal.SIGALRM else f"signal {number}")


def main():
    reason = skip_reason()
    if reason:
        print(f"\nEtherNet/IP step skipped: {reason}")
        return 0
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGALRM, on_signal)
    signal.alarm(LIMIT_SECONDS)
    rows = []
    failed = False
    try:
        run(rows)
    except (Failed, AssertionError, RuntimeError, OSError, subprocess.SubprocessError) as error:
        log(f"FAILED: {error}")
        failed = True
    finally:
        signal.alarm(0)
    if rows:
        print(table(rows))
    for r in rows:
        for a32, b32, a16, b16 in r["gaps"][:5]:
            log(f"RPI {r['rpi']} ms: sequence {a32} -> {b32}, count {a16} -> {b16}")
    if any(r["gaps"] for r in rows):
        log("FAILED: T->O sequence counts have gaps")
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

"""The EtherNet/IP part of the daemon benchmark (bench/daemon_bench.py runs
it): how evenly the daemon produces T->O data at the requested packet
interval.

The daemon runs in one network namespace (eth0 on a veth pair), a scanner in
a second one: st-ethernet-ip's I/O scanner (it accepts RPIs of 8 ms and more)
or bench/eip_scanner.py (ours, the same Forward_Open, for shorter RPIs). Per
row: one exclusive-owner connection (config 128, O->T 112 of 24 bytes, T->O
100 of 18 bytes), a tshark capture on the scanner's veth end, and from it the
intervals between successive T->O datagrams over STEADY_SECONDS of steady
state. Sequence counts must go up by one per datagram and the connection
must stay up, or the row fails."""

import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests/integration"))

from eip_harness import TSHARK, Capture, Scanner  # noqa: E402
from harness import Process  # noqa: E402

HERE = Path(__file__).resolve().parent
# (scanner, RPI in ms), measured in this order.
ROWS = (("st-ethernet-ip", 10), ("st-ethernet-ip", 8), ("bench", 10), ("bench", 5), ("bench", 2))
SETTLE_SECONDS = 1        # after "connected", before the measured window opens
STEADY_SECONDS = 20       # the measured window per row
CONNECT_WAIT = 20         # Forward_Open accepted and T->O flowing
OUTPUT, INPUT = (112, 24), (100, 18)
# A T->O datagram: item count, sequenced address item (id, 32-bit sequence),
# connected data item (16-bit count, the input assembly's data).
T_TO_O_SIZE = 2 + 4 + 8 + 4 + 2 + INPUT[1]
# Another adapter stack under st-ethernet-ip, measured earlier on this kind of
# machine (not in this run): RPI 10 ms -> mean 10.2 ms, p99 |dev| 0.9 ms;
# granted 8 ms -> mean 10.2 ms.
ANCHOR = {10: {"mean": 10.2, "dev99": 0.9}, 8: {"mean": 10.2}}


class Failed(Exception):
    pass


class BenchScanner(Scanner):
    """bench/eip_scanner.py in namespace B: the same events on stdout, the same stop."""

    def __init__(self, pair, rpi, duration):
        self.output_size = OUTPUT[1]
        self.proc = Process([*pair.peer_prefix(), sys.executable, HERE / "eip_scanner.py", "--target", pair.daemon_ip,
                             "--local", pair.peer_ip, "--rpi", str(rpi), "--duration", str(duration),
                             "--connect-wait", str(CONNECT_WAIT)], stdin=True)


def log(text):
    print(f"daemon_bench: {text}", file=sys.stderr, flush=True)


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


def analyse(path, pair, name, rpi_ms, start_ns, end_ns):
    """The row of one connection from its capture; raises Failed on a gap or a foreign datagram."""
    what = f"{name} scanner, RPI {rpi_ms} ms"
    t_to_o = [(t, p) for t, p in datagrams(path, pair.daemon_ip) if start_ns <= t < end_ns]
    o_to_t = [t for t, _ in datagrams(path, pair.peer_ip) if start_ns <= t < end_ns]
    if len(t_to_o) < 2:
        raise Failed(f"{what}: {len(t_to_o)} T->O datagrams in the window")
    parsed = []
    for t, payload in t_to_o:
        fields = parse_t_to_o(payload)
        if fields is None:
            raise Failed(f"{what}: not a T->O datagram of assembly {INPUT[0]}: {payload.hex()}")
        parsed.append((t, *fields))
    ids = {conn_id for _, conn_id, _, _ in parsed}
    if len(ids) != 1:
        raise Failed(f"{what}: T->O under {len(ids)} connection ids ({', '.join(map(hex, ids))})")
    gaps = [(a[2], b[2], a[3], b[3]) for a, b in zip(parsed, parsed[1:])
            if b[2] != (a[2] + 1) & 0xFFFFFFFF or b[3] != (a[3] + 1) & 0xFFFF]
    intervals = [(b[0] - a[0]) / 1e6 for a, b in zip(parsed, parsed[1:])]
    deviations = [abs(i - rpi_ms) for i in intervals]
    mean = (parsed[-1][0] - parsed[0][0]) / 1e6 / len(intervals)
    return {
        "scanner": name, "rpi": rpi_ms, "t_to_o": len(parsed), "o_to_t": len(o_to_t), "mean": mean,
        "error": (mean - rpi_ms) / rpi_ms * 100, "p50": percentile(intervals, 50), "p99": percentile(intervals, 99),
        "dev99": percentile(deviations, 99), "devmax": max(deviations), "gaps": gaps,
    }


def measure(pair, daemon, name, rpi_ms, folder):
    """One connection of scanner `name` at rpi_ms, captured; returns its row."""
    path = folder / f"io-{name}-rpi{rpi_ms}.pcapng"
    duration = SETTLE_SECONDS + STEADY_SECONDS + CONNECT_WAIT + 20
    # Started before the scanner, so the capture also holds the Forward_Open exchange.
    capture = Capture(pair, path, seconds=duration)
    try:
        if name == "bench":
            scanner = BenchScanner(pair, rpi=rpi_ms, duration=duration)
        else:
            scanner = Scanner(pair, output=OUTPUT, input=INPUT, rpi=rpi_ms, duration=duration)
        try:
            if not scanner.wait_connected(timeout=CONNECT_WAIT):
                raise Failed(f"{name} scanner, RPI {rpi_ms} ms: it did not connect:\n"
                             + "\n".join(scanner.proc.out()[-20:] + scanner.proc.err()[-20:]))
            mark = scanner.mark()
            start_ns = time.time_ns() + SETTLE_SECONDS * 1_000_000_000
            end_ns = start_ns + STEADY_SECONDS * 1_000_000_000
            log(f"{name} scanner, RPI {rpi_ms} ms: connected, measuring {STEADY_SECONDS} s")
            # The window, watching for a dropped connection or a scanner that ended.
            while time.time_ns() < end_ns + 200_000_000:
                if scanner.events("disconnected", since=mark) or scanner.proc.proc.poll() is not None:
                    raise Failed(f"{name} scanner, RPI {rpi_ms} ms: the connection dropped during the measurement:\n"
                                 + "\n".join(scanner.proc.out()[-20:] + daemon.proc.out()[-20:]))
                time.sleep(0.2)
        finally:
            scanner.stop()
        # After the stop: ours reports a refused Forward_Close there.
        errors = scanner.errors()
        if errors:
            raise Failed(f"{name} scanner, RPI {rpi_ms} ms: it reported {errors}")
    finally:
        capture.stop()
    return analyse(path, pair, name, rpi_ms, start_ns, end_ns)

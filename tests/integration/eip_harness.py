"""The daemon's EtherNet/IP adapter against real peers: two network
namespaces joined by a veth pair (the daemon's end named eth0), the
st-ethernet-ip scanner and explicit client (node scripts in eip/), tshark,
and raw encapsulation sockets opened inside the scanner's namespace."""

import contextlib
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import threading
from pathlib import Path

from harness import BUILD, Process, wait_for

HERE = Path(__file__).resolve().parent
PEERS = HERE / "eip"
IP = shutil.which("ip") or "/usr/sbin/ip"
NODE = shutil.which("node")
TSHARK = shutil.which("tshark")
MBPOLL = shutil.which("mbpoll")

WAIT = 15
DAEMON_MAC = "02:00:11:22:33:44"
SERIAL = 0x11223344
EIP_RUNNING_LINE = "EIP Thread Running."
SETTINGS_FILE = "usr/sbin/pellam/eip_nvram.bin"

# Encapsulation commands.
LIST_SERVICES, LIST_IDENTITY, REGISTER, SEND_RR_DATA = 0x04, 0x63, 0x65, 0x6F
HEADER = struct.Struct("<HHII8sI")
# The ListServices item every reply carries: communications, CIP over TCP and class 0/1 over UDP.
SERVICES_ITEM = bytes.fromhex("0100 0001 1400 0100 2001") + b"Communications\0\0"


def skip_reason():
    """Why these tests cannot run here, or None."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    if not Path(IP).exists():
        return "iproute2 (ip) is not installed"
    if subprocess.run([IP, "netns", "list"], capture_output=True, timeout=10).returncode != 0:
        return "ip netns is not usable here"
    if NODE is None:
        return "node is not installed (scripts/setup)"
    if not (PEERS / "node_modules/st-ethernet-ip/package.json").exists():
        return "st-ethernet-ip is not installed: run scripts/setup"
    if TSHARK is None or MBPOLL is None:
        return "tshark or mbpoll is not installed (scripts/setup)"
    return None


def vendor_id():
    """The build's EtherNet/IP vendor id (CMake cache variable AM_EIP_VENDOR_ID)."""
    cache = (BUILD / "CMakeCache.txt").read_text()
    m = re.search(r"^AM_EIP_VENDOR_ID:\w+=(\d+)$", cache, re.M)
    assert m, f"AM_EIP_VENDOR_ID is not in {BUILD / 'CMakeCache.txt'}"
    return int(m.group(1))


def crc16_modbus(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def settings_record(timeout, counter=1, crc=None):
    """A settings file: record size 12, counter, inactivity time-out, CRC."""
    body = struct.pack("<IIH", 12, counter, timeout)
    return body + struct.pack("<H", crc16_modbus(body) if crc is None else crc)


def ip(*args):
    subprocess.run([IP, *args], check=True, capture_output=True, timeout=20)


_setns = ctypes.CDLL(None, use_errno=True).setns
CLONE_NEWNET = 0x40000000


def ns_socket(namespace, family=socket.AF_INET, kind=socket.SOCK_STREAM, proto=0):
    """A socket of a named network namespace (a thread enters it, makes the socket, ends)."""
    made = {}

    def make():
        with open(f"/run/netns/{namespace}") as ns:
            if _setns(ns.fileno(), CLONE_NEWNET) != 0:
                made["error"] = OSError(ctypes.get_errno(), "setns")
                return
        made["socket"] = socket.socket(family, kind, proto)
    t = threading.Thread(target=make)
    t.start()
    t.join()
    if "error" in made:
        raise made["error"]
    return made["socket"]


class NetnsPair:
    """Namespace A (the daemon, veth end eth0 at .1) and namespace B (the
    peers, at .2), joined by a veth pair, on a /24 of their own."""

    _count = 0

    def __init__(self, daemon_address=True):
        """daemon_address False: eth0 comes up without an IPv4 address."""
        NetnsPair._count += 1
        pid = os.getpid()
        tag = f"{pid % 100000:05d}{NetnsPair._count}"
        self.daemon_ns, self.peer_ns = f"am-eipa-{tag}", f"am-eipb-{tag}"
        self.peer_if = f"amb{tag}"
        subnet = f"10.{100 + NetnsPair._count % 100}.{pid % 250 + 1}"
        self.daemon_ip, self.peer_ip = f"{subnet}.1", f"{subnet}.2"
        try:
            ip("netns", "add", self.daemon_ns)
            ip("netns", "add", self.peer_ns)
            ip("link", "add", f"ama{tag}", "type", "veth", "peer", "name", self.peer_if)
            ip("link", "set", f"ama{tag}", "netns", self.daemon_ns)
            ip("link", "set", self.peer_if, "netns", self.peer_ns)
            ip("-n", self.daemon_ns, "link", "set", f"ama{tag}", "name", "eth0")
            ip("-n", self.daemon_ns, "link", "set", "eth0", "address", DAEMON_MAC)
            if daemon_address:
                ip("-n", self.daemon_ns, "addr", "add", f"{self.daemon_ip}/24", "dev", "eth0")
            ip("-n", self.daemon_ns, "link", "set", "eth0", "up")
            ip("-n", self.daemon_ns, "link", "set", "lo", "up")
            ip("-n", self.peer_ns, "addr", "add", f"{self.peer_ip}/24", "dev", self.peer_if)
            ip("-n", self.peer_ns, "link", "set", self.peer_if, "up")
            ip("-n", self.peer_ns, "link", "set", "lo", "up")
        except BaseException:
            self.close()
            raise
        # The veth link comes up asynchronously.
        wait_for(self._link_up, 10, interval=0.05)

    def _link_up(self):
        out = subprocess.run([IP, "-n", self.peer_ns, "-o", "link", "show", self.peer_if],
                             capture_output=True, text=True, timeout=10).stdout
        return "state UP" in out or "LOWER_UP" in out

    def daemon_prefix(self):
        return [IP, "netns", "exec", self.daemon_ns]

    def peer_prefix(self):
        return [IP, "netns", "exec", self.peer_ns]

    def socket(self, family=socket.AF_INET, kind=socket.SOCK_STREAM, proto=0):
        """A socket of namespace B."""
        return ns_socket(self.peer_ns, family, kind, proto)

    def close(self):
        for ns in (self.daemon_ns, self.peer_ns):
            subprocess.run([IP, "netns", "del", ns], capture_output=True, timeout=20)


# ---- st-ethernet-ip -------------------------------------------------------------------


class Scanner:
    """st-ethernet-ip's I/O scanner (eip/io-scanner.js) in namespace B: one
    class-1 connection; output words are written, input words read back."""

    def __init__(self, pair, output=(112, 24), input=(100, 18), rpi=10, duration=120):
        self.output_size = output[1]
        self.proc = Process([*pair.peer_prefix(), NODE, PEERS / "io-scanner.js", "--target", pair.daemon_ip,
                             "--local", pair.peer_ip, "--config", "128", "--output", f"{output[0]}:{output[1]}",
                             "--input", f"{input[0]}:{input[1]}", "--rpi", str(rpi), "--duration", str(duration)],
                            cwd=PEERS, stdin=True)

    def events(self, kind=None, since=0):
        found = []
        for line in self.proc.out()[since:]:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if kind is None or event["event"] == kind:
                found.append(event)
        return found

    def mark(self):
        return len(self.proc.out())

    def wait_event(self, kind, since=0, timeout=WAIT):
        found = wait_for(lambda: self.events(kind, since), timeout)
        return found[0] if found else None

    def inputs(self):
        """The input words now, or None before the first T->O data."""
        found = self.events("input")
        return found[-1]["words"] if found else None

    def wait_inputs(self, predicate, timeout=WAIT):
        """Waits until the input words satisfy predicate; returns the words read last."""
        last = []

        def check():
            words = self.inputs()
            last[:] = [words]
            return words is not None and predicate(words)
        wait_for(check, timeout, interval=0.01)
        return last[0] if last else None

    def wait_connected(self, timeout=WAIT):
        """Connected, with T->O data flowing (the first input event carries zeros before it)."""
        return self.wait_event("connected", timeout=timeout) is not None

    def write(self, words):
        words = list(words) + [0] * (self.output_size // 2 - len(words))
        assert self.proc.write_line(json.dumps({"words": words})), "the scanner has gone"

    def run(self, on):
        assert self.proc.write_line(json.dumps({"run": on}))

    def errors(self):
        return self.events("error")

    def kill(self):
        self.proc.proc.kill()
        self.proc.wait(5)

    def stop(self):
        if self.proc.proc.poll() is None:
            self.proc.write_line("quit")
            if self.proc.wait(5) is None:
                self.kill()


@contextlib.contextmanager
def connected_scanner(pair, **kwargs):
    """A scanner with T->O data flowing; no error of it is left unseen."""
    scanner = Scanner(pair, **kwargs)
    try:
        assert scanner.wait_connected(), "\n".join(scanner.proc.out() + scanner.proc.err())
        yield scanner
    finally:
        scanner.stop()
    assert scanner.errors() == []


def explicit(pair, *operations, timeout=20):
    """Runs eip/explicit.js in namespace B; returns its result objects."""
    result = subprocess.run([*pair.peer_prefix(), NODE, PEERS / "explicit.js", "--target", pair.daemon_ip,
                             "--timeout", str(timeout), *operations],
                            cwd=PEERS, capture_output=True, text=True, timeout=timeout + 10)
    results = [json.loads(line) for line in result.stdout.splitlines() if line.startswith("{")]
    return results, result


def explicit_ok(pair, *operations):
    """The reply bytes of each operation, asserting that all succeeded."""
    results, run = explicit(pair, *operations)
    assert [r.get("op") for r in results] == list(operations), run.stdout + run.stderr
    for r in results:
        assert r["ok"], r
    return results


# ---- tshark ---------------------------------------------------------------------------


class Capture:
    """tshark on namespace B's veth end, on the EtherNet/IP ports, bounded."""

    FILTER = "tcp port 44818 or udp port 44818 or udp port 2222"
    SUSPICIOUS = "(enip || cip || cipio) && (_ws.malformed || _ws.expert.severity >= warning)"

    def __init__(self, pair, path, seconds=120):
        self.path = Path(path)
        # -P -l: a line per packet on stdout while writing the file, which shows when capturing has begun.
        self.proc = Process([*pair.peer_prefix(), TSHARK, "-i", pair.peer_if, "-f", self.FILTER,
                             "-a", f"duration:{seconds}", "-w", self.path, "-P", "-l", "-T", "fields",
                             "-e", "frame.number", "-e", "udp.srcport"])
        self.pair = pair
        # "Capturing on" comes before packets are seen: probe until one shows.
        if not self._probe():
            self.proc.stop()
            raise AssertionError("tshark captures nothing: " + "\n".join(self.proc.err()))

    def _probe(self):
        """Sends ListServices datagrams until tshark reports one: then
        everything sent before it has been captured."""
        with self.pair.socket(kind=socket.SOCK_DGRAM) as probe:
            probe.bind((self.pair.peer_ip, 0))
            port = str(probe.getsockname()[1])

            def captured():
                probe.sendto(encap(LIST_SERVICES), (self.pair.daemon_ip, 44818))
                return any(line.split("\t")[-1] == port for line in self.proc.out())
            return wait_for(captured, WAIT, interval=0.1)

    def stop(self):
        """Ends the capture once what was sent before has reached the file."""
        if self.proc.proc.poll() is None:
            self._probe()
            self.proc.proc.send_signal(signal.SIGINT)
            if self.proc.wait(10) is None:
                self.proc.stop()

    def fields(self, display_filter, *fields):
        args = [TSHARK, "-r", self.path, "-Y", display_filter, "-T", "fields"]
        for f in fields:
            args += ["-e", f]
        result = subprocess.run(args, capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        return [line for line in result.stdout.splitlines() if line.strip()]

    def problems(self):
        """Frames Wireshark's dissectors find malformed or warn about."""
        return self.fields(self.SUSPICIOUS, "frame.number", "_ws.expert.message")


# ---- Raw encapsulation ------------------------------------------------------------------


def encap(command, session=0, data=b"", options=0, length=None):
    return HEADER.pack(command, len(data) if length is None else length, session, 0, bytes(8), options) + data


def encap_reply(command, session, status, data=b""):
    return HEADER.pack(command, len(data), session, status, bytes(8), 0) + data


def rr_data(request, extra_items=b"", count=2):
    """SendRRData data: interface 0, timeout 10, Null + Unconnected Data items."""
    return struct.pack("<IHHHHHH", 0, 10, count, 0, 0, 0x00B2, len(request)) + request + extra_items


class EncapClient:
    """A TCP connection to the daemon's port 44818 from namespace B."""

    def __init__(self, pair, timeout=5):
        self.sock = pair.socket()
        self.sock.settimeout(timeout)
        self.sock.connect((pair.daemon_ip, 44818))
        self.session = 0

    def send(self, data):
        self.sock.sendall(data)

    def receive(self, timeout=3):
        """One encapsulation message, b"" when the daemon closed, None on silence."""
        self.sock.settimeout(timeout)
        data = b""
        try:
            while len(data) < 24 or len(data) < 24 + struct.unpack_from("<H", data, 2)[0]:
                chunk = self.sock.recv(4096)
                if not chunk:
                    return data
                data += chunk
        except socket.timeout:
            return data or None
        return data

    def exchange(self, data, timeout=3):
        self.send(data)
        return self.receive(timeout)

    def closed(self, timeout=3):
        """True when the daemon closes the connection within timeout, False
        when it stays silent; anything it sends meanwhile is a failure."""
        self.sock.settimeout(timeout)
        try:
            chunk = self.sock.recv(4096)
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
        assert not chunk, f"unexpected data: {chunk.hex()}"
        return True

    def register(self):
        reply = self.exchange(encap(REGISTER, 0, bytes.fromhex("01000000")))
        assert reply is not None and len(reply) == 28, reply
        command, _, session, status, _, _ = HEADER.unpack_from(reply)
        assert (command, status) == (REGISTER, 0) and session != 0, reply.hex()
        self.session = session
        return session

    def request(self, message_router_request):
        """A Message Router request over SendRRData; the Message Router reply."""
        reply = self.exchange(encap(SEND_RR_DATA, self.session, rr_data(message_router_request)))
        assert reply is not None and len(reply) >= 40, reply
        _, length, _, status, _, _ = HEADER.unpack_from(reply)
        assert status == 0 and length == len(reply) - 24, reply.hex()
        assert struct.unpack_from("<HH", reply, 36) == (0x00B2, len(reply) - 40), reply.hex()
        return reply[40:]

    def close(self):
        self.sock.close()

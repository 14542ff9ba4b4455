"""The fieldbus servers of the real daemon when the network is late, changes
or runs short: an eth0 without an address at start, an address changed
while running, Modbus's port held by another socket, and a descriptor limit
that makes accept() fail.

The daemon runs in a network namespace on eth0 with port 502 (the peers in a
second one) or, for the descriptor limit, on loopback. A Modbus client stops
EtherNet/IP for the life of the process (both fieldbuses enabled), so each
check talks EtherNet/IP before it talks Modbus."""

import contextlib
import os
import resource
import socket
import struct
import subprocess
import time
import types

import pytest

from eip_harness import (EIP_RUNNING_LINE, LIST_IDENTITY, MBPOLL, WAIT, EncapClient, NetnsPair, encap, ip,
                         ns_socket, skip_reason)
from harness import MODBUS_ONLY, wait_for
from robot_harness import MODBUS_LINE, running_daemon

BOTH = '{"modbusEnabled":"1","eipEnabled":"1"}'
SCENARIO = {"timings": {"connectDelayMs": 300}}
CHANNELS = ["sim_power_source_state"]
IN_NAMESPACE = {"AUTOMATION_IFACE": None, "AUTOMATION_MODBUS_PORT": None}  # the built-in eth0 and 502
# The EtherNet/IP thread waits 5 s before it starts; under a sanitizer it is slower still.
EIP_WAIT = 60

MODBUS_WAITING = "Mb listener - waiting for an IPv4 address on eth0"
EIP_WAITING = "EIP adapter - waiting for an IPv4 address on eth0"

netns = pytest.mark.skipif(skip_reason() is not None, reason=skip_reason() or "")


def listener_started(address, port=502):
    return f"Mb listener Start - [IP, Port, FD, Listening, Error] {address}, {port}, "


def eip_started(address):
    """The adapter's address line: the address in hex."""
    return "IP:" + socket.inet_aton(address).hex()


def mark(proc):
    """Where a later wait_line starts: the lengths of stdout and stderr now."""
    return len(proc.out()), len(proc.err())


def wait_line(proc, text, since=(0, 0), timeout=WAIT):
    """The first stdout or stderr line after mark since that contains text;
    fails with the output when none comes."""
    def find():
        lines = proc.out()[since[0]:] + proc.err()[since[1]:]
        return next((line for line in lines if text in line), None)
    found = wait_for(find, timeout, interval=0.05)
    assert found is not None, f"no line with {text!r}:\n" + "\n".join(proc.out()[-60:] + proc.err()[-30:])
    return found


def count(proc, text):
    return sum(1 for line in proc.out() + proc.err() if text in line)


def set_address(pair, old, new):
    """Moves eth0 of the daemon's namespace from address old to new (None: none)."""
    if old:
        ip("-n", pair.daemon_ns, "addr", "del", f"{old}/24", "dev", "eth0")
    if new:
        ip("-n", pair.daemon_ns, "addr", "add", f"{new}/24", "dev", "eth0")


def list_identity(pair, address):
    """The ListIdentity reply from address over UDP, asked again every half
    second until one comes (bounded); None when none came."""
    with ns_socket(pair.peer_ns, kind=socket.SOCK_DGRAM) as udp:
        udp.bind((pair.peer_ip, 0))
        udp.settimeout(0.5)

        def ask():
            udp.sendto(encap(LIST_IDENTITY), (address, 44818))
            try:
                return udp.recv(512)
            except socket.timeout:
                return None
        return wait_for(ask, WAIT, interval=0)


def assert_eip_serves(pair, address):
    """ListIdentity over UDP names address; a session registers over TCP."""
    reply = list_identity(pair, address)
    assert reply is not None, f"no ListIdentity reply from {address}"
    assert struct.unpack_from("<H", reply, 0)[0] == LIST_IDENTITY
    assert reply[36:40] == socket.inet_aton(address), "the reply carries the adapter's address"
    client = EncapClient(types.SimpleNamespace(socket=pair.socket, daemon_ip=address))
    try:
        assert client.register() != 0
    finally:
        client.close()


def mbpoll(pair, address):
    """Reads discrete inputs 0..11 once with mbpoll from the peers' namespace."""
    result = subprocess.run([*pair.peer_prefix(), MBPOLL, "-m", "tcp", "-a", "1", "-0", "-1", "-t", "1", "-r", "0",
                             "-c", "12", "-o", "3", address], capture_output=True, text=True, timeout=30)
    return result.returncode == 0 and "[11]:" in result.stdout, result.stdout + result.stderr


@contextlib.contextmanager
def daemon_in(pair, tmp, config):
    with running_daemon(tmp, SCENARIO, CHANNELS, config=config, ready_line=MODBUS_LINE, wrap=pair.daemon_prefix(),
                        env_changes=IN_NAMESPACE) as daemon:
        yield daemon


@pytest.fixture
def late_pair():
    pair = NetnsPair(daemon_address=False)
    try:
        yield pair
    finally:
        pair.close()


@netns
def test_both_servers_wait_for_a_late_address_and_follow_a_changed_one(late_pair, tmp_path):
    pair = late_pair
    moved = pair.daemon_ip.rsplit(".", 1)[0] + ".3"
    with daemon_in(pair, tmp_path, BOTH) as daemon:
        proc = daemon.proc
        wait_line(proc, MODBUS_WAITING)
        wait_line(proc, EIP_WAITING, timeout=EIP_WAIT)
        wait_line(proc, EIP_RUNNING_LINE)
        # Said once each, however long the wait is.
        assert (count(proc, MODBUS_WAITING), count(proc, EIP_WAITING)) == (1, 1), "\n".join(proc.out())

        since = mark(proc)
        set_address(pair, None, pair.daemon_ip)
        wait_line(proc, listener_started(pair.daemon_ip), since)
        wait_line(proc, eip_started(pair.daemon_ip), since)
        assert_eip_serves(pair, pair.daemon_ip)

        since = mark(proc)
        set_address(pair, pair.daemon_ip, moved)
        wait_line(proc, listener_started(moved), since)
        wait_line(proc, eip_started(moved), since)
        assert_eip_serves(pair, moved)
        ok, output = mbpoll(pair, moved)
        assert ok, output


@netns
def test_modbus_answers_on_a_late_address_and_moves_with_it(late_pair, tmp_path):
    pair = late_pair
    moved = pair.daemon_ip.rsplit(".", 1)[0] + ".3"
    with daemon_in(pair, tmp_path, MODBUS_ONLY) as daemon:
        proc = daemon.proc
        wait_line(proc, MODBUS_WAITING)
        since = mark(proc)
        set_address(pair, None, pair.daemon_ip)
        wait_line(proc, listener_started(pair.daemon_ip), since)
        ok, output = mbpoll(pair, pair.daemon_ip)
        assert ok, output

        since = mark(proc)
        set_address(pair, pair.daemon_ip, moved)
        wait_line(proc, listener_started(moved), since)
        ok, output = mbpoll(pair, moved)
        assert ok, output


@pytest.fixture
def pair():
    pair = NetnsPair()
    try:
        yield pair
    finally:
        pair.close()


@netns
def test_a_taken_modbus_port_is_one_error_and_ethernet_ip_serves(pair, tmp_path):
    holder = ns_socket(pair.daemon_ns)
    try:
        holder.bind((pair.daemon_ip, 502))
        holder.listen(1)
        with daemon_in(pair, tmp_path, BOTH) as daemon:
            proc = daemon.proc
            error = f"Mb listener - cannot listen on eth0 address {pair.daemon_ip} port 502 (bind: Address already in use)"
            wait_line(proc, error)
            wait_line(proc, EIP_RUNNING_LINE, timeout=EIP_WAIT)
            wait_line(proc, eip_started(pair.daemon_ip))
            assert_eip_serves(pair, pair.daemon_ip)
            assert count(proc, error) == 1, "\n".join(proc.err())

            # Freed, the port is taken up within about a second.
            since = mark(proc)
            holder.close()
            wait_line(proc, listener_started(pair.daemon_ip), since)
            ok, output = mbpoll(pair, pair.daemon_ip)
            assert ok, output
            assert count(proc, error) == 1
    finally:
        holder.close()


# ---- A descriptor limit ------------------------------------------------------------------

ACCEPT_FAILED = "Mb listener - accept failed on lo address 127.0.0.1 port "
LINE_PERIOD = 1  # seconds between two accept-failure lines at most


def send_read(sock, tid):
    """Reads discrete inputs 0..11 with transaction id tid."""
    sock.sendall(struct.pack(">HHHBBHH", tid, 0, 6, 1, 2, 0, 12))


def reply_id(sock, timeout=WAIT):
    """The transaction id of the next reply (11 bytes), or None when none comes."""
    sock.settimeout(timeout)
    data = b""
    try:
        while len(data) < 11:
            chunk = sock.recv(11 - len(data))
            if not chunk:
                return None
            data += chunk
    except (socket.timeout, ConnectionError):
        return None
    return struct.unpack_from(">H", data)[0]


def lowest_free_descriptor(pid):
    """The lowest descriptor number the daemon does not use, the least of a
    few looks (a descriptor open for a moment must not count)."""
    def once():
        used = {int(name) for name in os.listdir(f"/proc/{pid}/fd")}
        return next(n for n in range(len(used) + 1) if n not in used)
    looks = []
    wait_for(lambda: looks.append(once()) or len(looks) == 3, WAIT, interval=0.05)
    return min(looks)


@pytest.mark.skipif(os.environ.get("AM_SANITIZE") == "address",
                    reason="under AddressSanitizer the daemon does not get through the descriptor limit")
def test_accept_without_a_free_descriptor_keeps_the_open_connection(tmp_path):
    with running_daemon(tmp_path, SCENARIO, CHANNELS) as daemon:
        proc, port, pid = daemon.proc, daemon.port, daemon.proc.proc.pid
        wait_line(proc, listener_started("127.0.0.1", port))
        saved = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        first = second = None
        try:
            # One descriptor left, for the first client: accepting the second fails with EMFILE.
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free_descriptor(pid) + 1, saved[1]))
            limited = time.monotonic()
            first = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
            send_read(first, 1)
            assert reply_id(first) == 1
            second = socket.create_connection(("127.0.0.1", port), timeout=WAIT)  # the kernel's backlog takes it
            send_read(second, 100)
            line = wait_line(proc, ACCEPT_FAILED)
            assert line.endswith(f"{port}: Too many open files; trying again"), line

            # The open connection is served throughout.
            for tid in range(2, 12):
                send_read(first, tid)
                assert reply_id(first) == tid

            # Once it closes its descriptor is free, and the waiting client is accepted.
            first.close()
            assert reply_id(second) == 100
            lines = count(proc, ACCEPT_FAILED)
            assert 1 <= lines <= 1 + (time.monotonic() - limited) / LINE_PERIOD, "\n".join(proc.err()[-20:])
        finally:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, saved)
            for client in (first, second):
                if client is not None:
                    client.close()

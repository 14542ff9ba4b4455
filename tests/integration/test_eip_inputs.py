"""The input assemblies of every EtherNet/IP connection that produces them,
and the robot link when a Modbus client takes over, against the real daemon
in a network namespace: st-ethernet-ip's scanner on input-only (O->T point
238), listen-only (237) and exclusive-owner (112) connections, each from an
address of its own, carrier-sim reporting the status indicators, and a
Modbus client on a raw socket.

One daemon with both fieldbuses enabled (no configuration file) serves the
module; the last check connects the Modbus client, which stops EtherNet/IP
for the life of the process."""

import contextlib
import struct
import types

import pytest

from eip_harness import EIP_RUNNING_LINE, WAIT, NetnsPair, connected_scanner, explicit_ok, ip, skip_reason
from harness import indicator_bytes, start_carrier, wait_for
from robot_harness import running_daemon

pytestmark = pytest.mark.skipif(skip_reason() is not None, reason=skip_reason() or "")

SHUTTING_LINE = "Shutting EIP Thread now."
MODBUS_GONE_LINE = "ConnectionHandler::exit_thread id = "
SCENARIO = {"timings": {"connectDelayMs": 300}}
CHANNELS = ["sim_power_source_state"]

# Indicator bits 0 and 1: robot client connected, robot communication active.
CLIENT, COMM = 0x01, 0x02
# Input word 0: the error bit; word 4 carries the error code.
ERROR = 0x100
# O->T points without data; an exclusive owner writes assembly 112.
INPUT_ONLY, LISTEN_ONLY, OWNER = (238, 0), (237, 0), (112, 24)
INPUTS = [(100, 18), (101, 22)]


class Adapter:
    def __init__(self, pair, daemon, carrier, addresses):
        self.pair, self.daemon, self.carrier = pair, daemon, carrier
        # The scanners' addresses in namespace B: each binds UDP 2222 on its own.
        self.addresses = addresses


@pytest.fixture(scope="module")
def adapter(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("eip_inputs")
    pair = NetnsPair()
    carrier = None
    try:
        subnet = pair.peer_ip.rsplit(".", 1)[0]
        extra = [f"{subnet}.3"]
        for address in extra:
            ip("-n", pair.peer_ns, "addr", "add", f"{address}/24", "dev", pair.peer_if)
        (tmp / "root/dev").mkdir(parents=True)
        carrier = start_carrier(tmp / "root/dev/ttymxc3", "--indicator-changes")
        with running_daemon(tmp, SCENARIO, CHANNELS, config=None, ready_line=EIP_RUNNING_LINE,
                            wrap=pair.daemon_prefix(),
                            # eth0 and port 502: the daemon's built-in interface and port
                            env_changes={"AUTOMATION_IFACE": None, "AUTOMATION_MODBUS_PORT": None}) as daemon:
            # The carrier link is up and carrier-sim reports indicator bytes.
            assert wait_for(lambda: indicator_bytes(carrier), WAIT), carrier.out()
            yield Adapter(pair, daemon, carrier, [pair.peer_ip, *extra])
    finally:
        if carrier is not None:
            carrier.stop()
        pair.close()
    assert carrier.sanitizer_reports() == []


@contextlib.contextmanager
def connection(adapter, address, output, input=INPUTS[0]):
    """A scanner's connection from one of namespace B's addresses, with T->O data flowing."""
    peer = types.SimpleNamespace(peer_prefix=adapter.pair.peer_prefix, daemon_ip=adapter.pair.daemon_ip,
                                 peer_ip=address)
    with connected_scanner(peer, output=output, input=input) as scanner:
        yield scanner


def power_source_error(adapter, code):
    """The simulated power source reports error `code` (0: no error)."""
    adapter.daemon.bus.sim({"error": True, "errorCode": code} if code else {"error": False})


def error_seen(scanner, code):
    """Waits until the input words carry error `code` with the error bit to match; True if they did."""
    words = scanner.wait_inputs(lambda w: w[4] == code and bool(w[0] & ERROR) == bool(code))
    return words is not None and words[4] == code and bool(words[0] & ERROR) == bool(code)


def indicator_mark(adapter):
    return len(adapter.carrier.out())


def wait_indicator(adapter, predicate, since):
    """The first indicator byte reported after mark since that satisfies predicate, or None."""
    return wait_for(lambda: next((b for b in indicator_bytes(adapter.carrier, since) if predicate(b)), None), WAIT)


@pytest.mark.parametrize("input", INPUTS, ids=[str(i[0]) for i in INPUTS])
def test_input_only_and_listen_only_connections_read_live_inputs(adapter, input):
    since = indicator_mark(adapter)
    with connection(adapter, adapter.addresses[0], INPUT_ONLY, input) as watcher, \
            connection(adapter, adapter.addresses[1], LISTEN_ONLY, input) as listener:
        try:
            for code in (77, 0):
                power_source_error(adapter, code)
                assert error_seen(watcher, code), watcher.inputs()
                assert error_seen(listener, code), listener.inputs()
        finally:
            power_source_error(adapter, 0)
    # Neither is a robot client and neither wrote a command: indicator bits 0
    # and 1 stayed off (the last byte reported before is still in force).
    reported = indicator_bytes(adapter.carrier)
    assert reported[-1] & (CLIENT | COMM) == 0, reported
    assert all(b & (CLIENT | COMM) == 0 for b in indicator_bytes(adapter.carrier, since)), reported


def test_an_input_only_connection_follows_the_image_after_an_owner_came_and_went(adapter):
    with connection(adapter, adapter.addresses[0], INPUT_ONLY) as watcher:
        try:
            since = indicator_mark(adapter)
            with connection(adapter, adapter.addresses[1], OWNER) as owner:
                assert wait_indicator(adapter, lambda b: b & CLIENT, since) is not None, "the owner is not seen"
                power_source_error(adapter, 61)
                assert error_seen(owner, 61), owner.inputs()
                assert error_seen(watcher, 61), watcher.inputs()
                since = indicator_mark(adapter)
            # The owner has stopped sending; its connection timed out.
            assert wait_indicator(adapter, lambda b: not b & CLIENT, since) is not None, "the owner is still seen"
            for code in (0, 62):
                power_source_error(adapter, code)
                assert error_seen(watcher, code), watcher.inputs()
        finally:
            power_source_error(adapter, 0)


def test_explicit_reads_of_the_input_assemblies_get_live_values(adapter):
    def errors_read():
        """(error bit, error code) of assemblies 100 and 101 read with Get_Attribute_Single."""
        results = explicit_ok(adapter.pair, *(f"get:4:{instance}:3" for instance, _ in INPUTS))
        words = [struct.unpack(f"<{size // 2}H", bytes.fromhex(r["hex"])) for r, (_, size) in zip(results, INPUTS)]
        return [(bool(w[0] & ERROR), w[4]) for w in words]

    try:
        for code in (73, 0):
            power_source_error(adapter, code)
            expected = [(bool(code), code)] * len(INPUTS)
            assert wait_for(lambda: errors_read() == expected, WAIT, interval=0.1), errors_read()
    finally:
        power_source_error(adapter, 0)


def read_input_register(client, transaction):
    """Input register 0 over Modbus TCP (unit 1): the reply's function code."""
    client.sendall(struct.pack(">HHHBBHH", transaction, 0, 6, 1, 4, 0, 1))
    reply = b""
    while len(reply) < 11:
        chunk = client.recv(64)
        assert chunk, "the Modbus server closed the connection"
        reply += chunk
    return reply[7]


def test_the_robot_link_indicator_goes_off_with_the_modbus_client_that_took_over(adapter):
    proc = adapter.daemon.proc
    assert SHUTTING_LINE not in proc.out(), "EtherNet/IP was stopped before this check"
    since = indicator_mark(adapter)
    with connection(adapter, adapter.addresses[0], OWNER) as owner:
        assert wait_indicator(adapter, lambda b: b & CLIENT and b & COMM, since) is not None

        scanner_mark = owner.mark()
        with contextlib.closing(adapter.pair.socket()) as client:
            client.settimeout(WAIT)
            client.connect((adapter.pair.daemon_ip, 502))
            assert read_input_register(client, 1) == 4
            # The Modbus client stops the EtherNet/IP thread; the scanner loses its connection.
            assert proc.wait_line(SHUTTING_LINE, timeout=WAIT)
            assert owner.wait_event("disconnected", since=scanner_mark) is not None
            # Re-arms the Modbus activity countdown (1 s) just before leaving.
            assert read_input_register(client, 2) == 4
            since, lines = indicator_mark(adapter), len(proc.out())
        assert wait_for(lambda: any(MODBUS_GONE_LINE in line for line in proc.out()[lines:]), WAIT)
        # Bit 0 goes off as the Modbus client leaves; bit 1 still shows its
        # activity, which times out a second later.
        first_off = wait_indicator(adapter, lambda b: not b & CLIENT, since)
        assert first_off is not None, indicator_bytes(adapter.carrier, since)
        assert first_off & COMM, indicator_bytes(adapter.carrier, since)
        assert wait_indicator(adapter, lambda b: not b & (CLIENT | COMM), since) is not None

"""The daemon's EtherNet/IP adapter against hostile peers in the scanner's
network namespace: a Forward_Open whose time-out would hold the exclusive
owner for weeks, O->T datagrams forged with guessed and sniffed connection
ids and a sequence number far ahead, and ListIdentity requests with the
longest delay. A real st-ethernet-ip scanner is the victim each time: it
must connect, keep its connection and be the only one whose outputs reach
the simulated power source; ordinary discovery must still be answered.

One daemon start (EtherNet/IP only) serves the module."""

import contextlib
import socket
import struct

import pytest

from eip_harness import (EIP_RUNNING_LINE, HEADER, LIST_IDENTITY, WAIT, EncapClient, NetnsPair, connected_scanner, encap, ip,
                         skip_reason)
from harness import wait_for
from robot_harness import running_daemon

pytestmark = pytest.mark.skipif(skip_reason() is not None, reason=skip_reason() or "")

EIP_ONLY = '{"modbusEnabled":"0","eipEnabled":"1"}'
SCENARIO = {"timings": {"connectDelayMs": 300}}
CHANNELS = ["sim_power_source_state"]

# Output assembly 112, word 0, and the simulated power source's actuator flags.
FEED_FORWARD, GAS_PURGE, WELD_START = 0x4, 0x8, 0x200
FEED_FORWARD_BIT = 0x0800
ETH_P_IP, ETH_P_ALL = 0x0800, 0x0003


def forward_open(rpi_us, vendor, serial, transport=0x01, params=(0x481E, 0x4814), path="20 04 24 80 2c 70 2c 64",
                 multiplier=3):
    """A Forward_Open as st-ethernet-ip builds it: exclusive owner 112/100 unless told otherwise."""
    path = bytes.fromhex(path)
    return (bytes.fromhex("54 02 20 06 24 01 03 7d 00 00 00 00")
            + struct.pack("<IHHIB3xIHIHBB", 0x10DCC836, serial, vendor, 0x7E57, multiplier, rpi_us, params[0],
                          rpi_us, params[1], transport, len(path) // 2) + path)


def o_to_t(connection_id, sequence, count, words):
    """An O->T datagram for assembly 112: sequenced address item, run header, 12 words."""
    data = struct.pack("<HI", count, 1) + struct.pack("<12H", *(list(words) + [0] * (12 - len(words))))
    return struct.pack("<HHHII", 2, 0x8002, 8, connection_id, sequence) + struct.pack("<HH", 0x00B1, len(data)) + data


def list_identity(delay_ms):
    """ListIdentity whose longest reply delay (sender context bytes 0-1) is delay_ms."""
    request = bytearray(encap(LIST_IDENTITY))
    struct.pack_into("<H", request, 12, delay_ms)
    return bytes(request)


@pytest.fixture(scope="module")
def adapter(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("eip_hostile")
    pair = NetnsPair()
    try:
        # The hostile peer's own address beside the scanner's.
        pair.hostile_ip = pair.peer_ip.rsplit(".", 1)[0] + ".3"
        ip("-n", pair.peer_ns, "addr", "add", f"{pair.hostile_ip}/24", "dev", pair.peer_if)
        with running_daemon(tmp, SCENARIO, CHANNELS, config=EIP_ONLY, ready_line=EIP_RUNNING_LINE,
                            wrap=pair.daemon_prefix(),
                            # eth0 and port 502: the daemon's built-in interface and port
                            env_changes={"AUTOMATION_IFACE": None, "AUTOMATION_MODBUS_PORT": None}) as daemon:
            pair.daemon = daemon
            yield pair
    finally:
        pair.close()


def test_an_rpi_above_10_s_is_refused_and_leaves_the_owner_free(adapter):
    client = EncapClient(adapter)
    try:
        client.register()
        reply = client.request(forward_open(0xFFFFFFFF, vendor=0x4242, serial=0x0BAD))
        # General status 1, extended status 0x0111 (RPI not supported), the triad.
        assert reply == bytes.fromhex("d4 00 01 01 11 01") + struct.pack("<HHI", 0x0BAD, 0x4242, 0x7E57) + bytes(2)
    finally:
        client.close()
    # Its TCP connection is gone: a real scanner takes the exclusive owner at once.
    with connected_scanner(adapter) as scanner:
        assert scanner.events("disconnected") == []


def sniff_o_to_t(adapter, timeout=WAIT):
    """(connection id, sequence, CIP count) of an O->T datagram the scanner sends, seen on namespace B's link."""
    daemon = socket.inet_aton(adapter.daemon_ip)
    # Packets a host sends reach only the sockets of every protocol.
    with contextlib.closing(adapter.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))) as raw:
        raw.bind((adapter.peer_if, ETH_P_ALL))
        raw.settimeout(0.5)

        def seen():
            try:
                packet, (_, protocol, *_) = raw.recvfrom(2048)
            except socket.timeout:
                return None
            header = (packet[0] & 0x0F) * 4
            if protocol != ETH_P_IP or len(packet) < header + 8 + 22 or packet[9] != 17 or packet[16:20] != daemon:
                return None
            if struct.unpack_from(">H", packet, header + 2)[0] != 2222:
                return None
            count, kind, _, connection_id, sequence = struct.unpack_from("<HHHII", packet, header + 8)
            return (connection_id, sequence, struct.unpack_from("<H", packet, header + 8 + 18)[0]) \
                if (count, kind) == (2, 0x8002) else None
        return wait_for(seen, timeout, interval=0)


def explicit_connection_id(client):
    """The O->T id the daemon gives a class 3 connection of the hostile peer: a neighbour of the scanner's when
    ids are handed out in sequence."""
    reply = client.request(forward_open(30000, vendor=0x4242, serial=0x0C0D, transport=0xA3, params=(0x43F4, 0x43F4),
                                        path="20 02 24 01", multiplier=7))
    assert reply[:4] == bytes.fromhex("d4 00 00 00"), reply.hex()
    return struct.unpack_from("<I", reply, 4)[0]


def test_forged_o_to_t_datagrams_do_not_reach_the_power_source(adapter):
    bus = adapter.daemon.bus
    with connected_scanner(adapter) as scanner:
        real = sniff_o_to_t(adapter)
        assert real is not None, "no O->T datagram of the scanner seen"
        connection_id, sequence, count = real
        client = EncapClient(adapter)
        try:
            client.register()
            neighbour = explicit_connection_id(client)
            guesses = [(neighbour + d) & 0xFFFFFFFF for d in range(-8, 9) if d != 0]
            since, mark = bus.mark(), scanner.mark()
            # From the scanner's own address (the daemon checks it), another port.
            with contextlib.closing(adapter.socket(kind=socket.SOCK_DGRAM)) as forger:
                forger.bind((adapter.peer_ip, 0))
                for forged_id in [connection_id, *guesses]:
                    forger.sendto(o_to_t(forged_id, (sequence + 1_000_000) & 0xFFFFFFFF, (count + 100) & 0xFFFF,
                                         [WELD_START | GAS_PURGE]), (adapter.daemon_ip, 2222))
        finally:
            client.close()

        # The genuine datagrams still count: the scanner's next output reaches the power source, then its last.
        scanner.write([FEED_FORWARD])
        assert bus.wait("sim_power_source_state", lambda s: s["actuatorFlags"] == FEED_FORWARD_BIT,
                        since=since) is not None
        scanner.write([0])
        assert bus.wait("sim_power_source_state", lambda s: s["actuatorFlags"] == 0, since=since) is not None
        states = bus.messages("sim_power_source_state", since)
        assert not any(s["contactor"] or s["gas"] for s in states), states
        assert scanner.events("disconnected", since=mark) == []


def test_list_identity_with_the_longest_delay_holds_back_no_other_request(adapter):
    broadcast = adapter.peer_ip.rsplit(".", 1)[0] + ".255"
    with contextlib.ExitStack() as sockets:
        def udp():
            s = sockets.enter_context(contextlib.closing(adapter.socket(kind=socket.SOCK_DGRAM)))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
            s.bind((adapter.hostile_ip, 0))
            return s
        for _ in range(4):
            udp().sendto(list_identity(0xFFFF), (broadcast, 44818))
        # Then ordinary discovery: broadcasts answered within 2 s (delay 0) and 0.5 s, and a unicast at once.
        ordinary = [(udp(), list_identity(0), broadcast), (udp(), list_identity(500), broadcast),
                    (udp(), list_identity(0), adapter.daemon_ip)]
        for s, request, to in ordinary:
            s.sendto(request, (to, 44818))
        for s, _, to in ordinary:
            s.settimeout(WAIT)
            reply, source = s.recvfrom(600)
            command, _, _, status, _, _ = HEADER.unpack_from(reply)
            assert (command, status) == (LIST_IDENTITY, 0), (to, reply.hex())
            assert source == (adapter.daemon_ip, 44818)

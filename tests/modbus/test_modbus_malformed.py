"""Malformed requests against the real server: the exact reply, or a clean close."""

import socket
import time

import pytest
from pymodbus.client import ModbusTcpClient

from modbus_harness import exception_reply, frame, receive_exactly, words

T = 0x4D21  # transaction id, echoed in every reply

# (name, bytes sent, expected reply); after each a second reply must not follow.
ROWS = [
    ("unsupported function 7", frame(T, 7, words(0, 1)), exception_reply(T, 7, 1)),
    ("unsupported code, length 2", frame(T, 0x2B, b"", length=2), exception_reply(T, 0x2B, 1)),
    ("unsupported code, length 300", frame(T, 0x2B, bytes(298), length=300), exception_reply(T, 0x2B, 1)),
    ("only header and function code", frame(T, 3, b"", length=2), exception_reply(T, 3, 3)),
    ("length 0xFFFF", frame(T, 3, words(0, 1), length=0xFFFF), exception_reply(T, 3, 3)),
    ("length 256", frame(T, 16, bytes(254), length=256), exception_reply(T, 16, 3)),
    ("read holding count 0", frame(T, 3, words(0, 0)), exception_reply(T, 3, 3)),
    ("read holding count 126", frame(T, 3, words(0, 126)), exception_reply(T, 3, 3)),
    ("read holding count 125 (map: outside)", frame(T, 3, words(0, 125)), exception_reply(T, 3, 2)),
    ("read input count 126", frame(T, 4, words(0, 126)), exception_reply(T, 4, 3)),
    ("read coils count 2001", frame(T, 1, words(0, 2001)), exception_reply(T, 1, 3)),
    ("read coils count 2000 (map: outside)", frame(T, 1, words(0, 2000)), exception_reply(T, 1, 2)),
    ("read discrete count 0", frame(T, 2, words(0, 0)), exception_reply(T, 2, 3)),
    ("write coils count 124", frame(T, 15, words(0, 124) + bytes([16]) + bytes(16)), exception_reply(T, 15, 3)),
    ("write registers count 124", frame(T, 16, words(0, 124) + bytes([248]) + bytes(240)),
     exception_reply(T, 16, 3)),
    ("write registers count 123 (map: outside)", frame(T, 16, words(500, 123) + bytes([246]) + bytes(246)),
     exception_reply(T, 16, 2)),
    ("write coils byte count 2 for 6 coils", frame(T, 15, words(3000, 6) + bytes([2, 0x3F, 0])),
     exception_reply(T, 15, 3)),
    ("write registers byte count 3 for 2", frame(T, 16, words(500, 2) + bytes([3, 0, 1, 0])),
     exception_reply(T, 16, 3)),
    ("write registers byte count beyond the length", frame(T, 16, words(500, 2) + bytes([4, 0, 9])),
     exception_reply(T, 16, 3)),
    ("write coils byte count beyond the length", frame(T, 15, words(3000, 9) + bytes([2, 0xFF])),
     exception_reply(T, 15, 3)),
    ("read holding, length short of the count", frame(T, 3, words(0), length=4), exception_reply(T, 3, 3)),
    ("write coil value 0x00FF", frame(T, 5, words(3000, 0x00FF)), exception_reply(T, 5, 3)),
    ("write coil value 0xFF00", frame(T, 5, words(3000, 0xFF00)), frame(T, 5, words(3000, 0xFF00))),
]


@pytest.mark.parametrize("name,sent,reply", ROWS, ids=[r[0] for r in ROWS])
def test_malformed_request(server, name, sent, reply):
    before = server.dump("SequenceCommandValues")[1]
    with server.connect() as s:
        s.sendall(sent)
        assert receive_exactly(s, len(reply)) == reply
        assert receive_exactly(s, 1, timeout=0.2) == b""  # one reply only
    assert server.dump("SequenceCommandValues")[1] == before  # nothing was applied


def test_header_announcing_more_than_sent_waits_then_closes_cleanly(server):
    with server.connect() as s:
        s.sendall(frame(T, 6, words(500, 9), length=12))  # 6 body bytes announced beyond the 4 sent
        assert receive_exactly(s, 1, timeout=0.3) == b""
        s.shutdown(socket.SHUT_WR)
        assert receive_exactly(s, 1, timeout=3) == b""  # closed without a reply
    server.wait_count(0)
    assert server.dump("SequenceCommandValues")[1][0] == 0


def test_silent_peer_does_not_delay_the_other_connection(server):
    with server.connect() as silent, server.connect() as busy:
        silent.sendall(frame(T, 3, words(0, 1))[:4])
        for i in range(20):
            started = time.monotonic()
            busy.sendall(frame(i, 3, words(0, 5)))
            assert len(receive_exactly(busy, 19, timeout=2)) == 19
            assert time.monotonic() - started < 1.0
        assert server.count()[0] == 2


def closed_by_peer(sock, timeout=3.0):
    """True when the server ends the connection within timeout, False when it stays silent."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def assert_real_client_works(server):
    """pymodbus is still served on the same daemon."""
    client = ModbusTcpClient("127.0.0.1", port=server.port, timeout=3)
    assert client.connect()
    try:
        assert not client.write_registers(500, [9, 10], slave=1).isError()
        assert client.read_holding_registers(500, 2, slave=1).registers == [9, 10]
    finally:
        client.close()
    assert server.dump("SequenceCommandValues")[1][:2] == [9, 10]


def test_split_unsupported_frame_then_a_request(verbose_server):
    server = verbose_server
    assert server.command("set SequenceCommandValues 0 77") == "set ok"
    unsupported = frame(T, 7, words(0, 1))
    with server.connect() as s:
        mark = server.mark()
        s.sendall(unsupported[:8])
        server.wait_for(r"Unsupported function - 7$", mark)
        # The rest belongs to that frame; it must not be taken for the next header.
        s.sendall(unsupported[8:] + frame(T + 1, 3, words(500, 1)))
        expected = exception_reply(T, 7, 1) + frame(T + 1, 3, bytes([2]) + words(77))
        assert receive_exactly(s, len(expected)) == expected
        assert receive_exactly(s, 1, timeout=0.2) == b""
    assert_real_client_works(server)


def test_pipelined_requests_with_unsupported_codes_all_answered_in_order(server):
    assert server.command("set SequenceCommandValues 0 5") == "set ok"
    assert server.command("set SequenceCommandValues 1 6") == "set ok"
    # (request, reply); the write at T+14 has a length field of 255.
    pipelined = [
        (frame(T + 10, 3, words(500, 2)), frame(T + 10, 3, bytes([4]) + words(5, 6))),
        (frame(T + 11, 7, words(0, 1)), exception_reply(T + 11, 7, 1)),
        (frame(T + 12, 6, words(501, 0x1234)), frame(T + 12, 6, words(501, 0x1234))),
        (frame(T + 13, 0x2B, b"", length=2), exception_reply(T + 13, 0x2B, 1)),
        (frame(T + 14, 6, words(500, 0x42) + bytes(249)), frame(T + 14, 6, words(500, 0x42))),
        (frame(T + 15, 3, words(500, 2)), frame(T + 15, 3, bytes([4]) + words(0x42, 0x1234))),
    ]
    assert len(pipelined[4][0]) == 6 + 255
    with server.connect() as s:
        s.sendall(b"".join(sent for sent, _ in pipelined))
        expected = b"".join(reply for _, reply in pipelined)
        assert receive_exactly(s, len(expected)) == expected
        assert receive_exactly(s, 1, timeout=0.2) == b""
    assert server.dump("SequenceCommandValues")[1][:2] == [0x42, 0x1234]
    assert_real_client_works(server)


@pytest.mark.parametrize("sent,reply", [
    (frame(T, 3, words(0, 1), length=0xFFFF), exception_reply(T, 3, 3)),
    (frame(T, 0x2B, bytes(298), length=300), exception_reply(T, 0x2B, 1)),
    (frame(T, 3, b"", length=1), exception_reply(T, 3, 3)),
], ids=["length 0xFFFF", "unsupported code, length 300", "length 1"])
def test_length_no_frame_can_have_is_answered_then_closed(server, sent, reply):
    mark = server.mark()
    with server.connect() as s:
        s.sendall(sent)
        assert receive_exactly(s, len(reply)) == reply
        assert closed_by_peer(s)
    server.wait_for(r"leaves the frame's end unknown - closing the connection\.$", mark)
    with server.connect() as s:  # the server itself serves on
        s.sendall(frame(T, 3, words(500, 1)))
        assert len(receive_exactly(s, 11)) == 11

"""The Modbus server against real clients (pymodbus, mbpoll) on loopback."""

import re
import socket
import subprocess
import time

import pytest
from pymodbus.client import ModbusTcpClient

from modbus_harness import frame, receive_exactly, request, words

# (block, first address, size) of each table, in window order.
HOLDING = [("WeldCommandValues", 0, 5), ("SequenceCommandValues", 500, 22), ("ProgramCommandValues", 1000, 4),
           ("RobotFeedbackValues", 1500, 1), ("CPCommandValues", 2000, 3)]
INPUT = [("WeldFbValues", 0, 17), ("SequenceFbValues", 500, 22), ("ATLConfigFbValues", 1000, 3),
         ("CPFbValues", 1500, 3)]
COILS = [("WeldCommandFlags", 0, 6), ("CPCommandFlags", 3000, 6)]
DISCRETE = [("WeldOutputFlags", 0, 12), ("CPOutputFlags", 3000, 3)]


def pattern(base, size):
    return [(base // 100 + 1) * 100 + i for i in range(size)]


def bits(base, size):
    return [(i + base // 3000) % 3 == 0 for i in range(size)]


def client(server):
    c = ModbusTcpClient("127.0.0.1", port=server.port, timeout=3)
    assert c.connect()
    return c


def test_pymodbus_every_table_in_element_order(server):
    c = client(server)
    try:
        for block, base, size in HOLDING:
            values = pattern(base, size)
            assert not c.write_registers(base, values, slave=1).isError()
            assert server.dump(block)[1] == values, block
            assert c.read_holding_registers(base, size, slave=1).registers == values
            # a single write lands on the block's last element
            assert not c.write_register(base + size - 1, 7, slave=1).isError()
            assert server.dump(block)[1] == values[:-1] + [7]
        for block, base, size in INPUT:
            values = pattern(base, size)
            for i, v in enumerate(values):
                assert server.command(f"set {block} {i} {v}") == "set ok"
            assert c.read_input_registers(base, size, slave=1).registers == values, block
        for block, base, size in COILS:
            flags = bits(base, size)
            assert not c.write_coils(base, flags, slave=1).isError()
            assert server.dump(block)[1] == [int(f) for f in flags], block
            assert c.read_coils(base, size, slave=1).bits[:size] == flags
            assert not c.write_coil(base + size - 1, True, slave=1).isError()
            assert server.dump(block)[1][-1] == 1
        for block, base, size in DISCRETE:
            flags = bits(base, size)
            for i, f in enumerate(flags):
                server.command(f"set {block} {i} {int(f)}")
            assert c.read_discrete_inputs(base, size, slave=1).bits[:size] == flags, block
    finally:
        c.close()


def mbpoll(server, table, address, count=None, values=()):
    cmd = ["mbpoll", "-m", "tcp", "-a", "1", "-0", "-1", "-t", table, "-r", str(address), "-p", str(server.port),
           "-o", "3"]
    if count is not None:
        cmd += ["-c", str(count)]
    cmd += ["127.0.0.1"] + [str(v) for v in values]
    result = subprocess.run(cmd, capture_output=True, text=True, timeout=20)
    # Each run is a connection of its own: let its thread finish, so the next
    # run does not meet the two-connection limit.
    server.wait_count(0)
    return result


def mbpoll_values(out):
    return [int(v) for v in re.findall(r"^\[\d+\]:\s+(-?\d+)", out, re.M)]


def test_mbpoll_every_table(server):
    for block, base, size in HOLDING:
        values = pattern(base, size)
        r = mbpoll(server, "4", base, values=values)
        assert r.returncode == 0, r.stdout + r.stderr
        assert server.dump(block)[1] == values
        r = mbpoll(server, "4", base, count=size)
        assert mbpoll_values(r.stdout) == values, r.stdout
    for block, base, size in INPUT:
        values = pattern(base, size)
        for i, v in enumerate(values):
            server.command(f"set {block} {i} {v}")
        r = mbpoll(server, "3", base, count=size)
        assert mbpoll_values(r.stdout) == values, block + r.stdout
    for block, base, size in COILS:
        flags = [int(f) for f in bits(base, size)]
        r = mbpoll(server, "0", base, values=flags)
        assert r.returncode == 0, r.stdout + r.stderr
        assert server.dump(block)[1] == flags
        # Every mbpoll run is a new connection, and a new connection turns the weld command flags off.
        expected = [0] * size if block == "WeldCommandFlags" else flags
        assert mbpoll_values(mbpoll(server, "0", base, count=size).stdout) == expected
    for block, base, size in DISCRETE:
        flags = [int(f) for f in bits(base, size)]
        for i, f in enumerate(flags):
            server.command(f"set {block} {i} {f}")
        assert mbpoll_values(mbpoll(server, "1", base, count=size).stdout) == flags, block


OUTSIDE_THE_MAP = [
    ("read_holding_registers", 0, 6), ("read_holding_registers", 5, 1), ("read_holding_registers", 1500, 2),
    ("read_holding_registers", 2003, 1), ("read_holding_registers", 2500, 1),
    ("read_input_registers", 17, 1), ("read_input_registers", 1502, 2), ("read_input_registers", 2000, 1),
    ("read_coils", 6, 1), ("read_coils", 3004, 3), ("read_coils", 6000, 1),
    ("read_discrete_inputs", 12, 1), ("read_discrete_inputs", 3002, 2),
    ("write_register", 5, 1), ("write_registers", 2001, [1, 2, 3]), ("write_registers", 521, [1, 2]),
    ("write_coil", 6, True), ("write_coils", 3005, [True, True]),
]


def test_gaps_and_block_ends_answer_exception_2(server):
    c = client(server)
    try:
        for name, address, arg in OUTSIDE_THE_MAP:
            reply = getattr(c, name)(address, arg, slave=1)
            assert reply.isError() and reply.exception_code == 2, (name, address, arg, reply)
    finally:
        c.close()
    r = mbpoll(server, "4", 5, count=1)
    assert r.returncode != 0 and "Illegal data address" in r.stdout + r.stderr, r.stdout + r.stderr


def test_third_client_refused_then_accepted_after_one_leaves(server):
    first, second = server.connect(), server.connect()
    try:
        for i, s in enumerate((first, second)):
            assert len(request(s, frame(i, 3, words(0, 1)), 11)) == 11
        mark = server.wait_for(r"Mb listener Closed - ")[0]
        with pytest.raises(ConnectionRefusedError):
            server.connect().close()
        first.close()
        left = time.monotonic()
        server.wait_for(r"Mb listener Start - ", start=mark)
        third = server.connect()
        reopened = time.monotonic() - left
        try:
            assert reopened < 2.5, reopened
            assert len(request(third, frame(9, 3, words(0, 1)), 11)) == 11
        finally:
            third.close()
    finally:
        first.close()
        second.close()


def test_new_connection_finds_weld_flags_off_and_changed(server):
    for i in range(6):
        server.command(f"set WeldCommandFlags {i} 1")
    server.command("clear WeldCommandFlags")
    assert server.dump("WeldCommandFlags") == (False, [1] * 6)
    c = client(server)
    try:
        assert c.read_coils(0, 6, slave=1).bits[:6] == [False] * 6
        assert server.dump("WeldCommandFlags") == (True, [0] * 6)
    finally:
        c.close()


def test_closing_client_is_cleaned_up(server):
    mark = server.mark()
    s = server.connect()
    assert len(request(s, frame(1, 4, words(0, 1)), 11)) == 11
    assert server.count() == (1, True)
    s.close()
    i, _ = server.wait_for(r"ModbusClientInterface state Idle - Client Disconnected\.$", mark)
    i, _ = server.wait_for(r"MB Server connection to client disconnected\.$", i + 1)
    i, _ = server.wait_for(r"MB Connection handler exiting\.$", i + 1)
    server.wait_for(r"ConnectionHandler::exit_thread id = \d+ peer 127\.0\.0\.1:\d+$", i + 1)
    server.wait_count(0)


def test_clearing_g_running_ends_the_loops(server):
    s = server.connect()
    try:
        assert len(request(s, frame(1, 3, words(0, 1)), 11)) == 11
        mark = server.mark()
        assert server.command("stop") == "stop ok"
        # A connection thread waiting in receive answers one more request, then
        # ends; one that is between requests ends at once and closes.
        try:
            reply = request(s, frame(2, 3, words(0, 1)), 11)
        except ConnectionError:
            reply = b""
        assert len(reply) in (0, 11)
        server.wait_for(r"MB Connection handler exiting\.$", mark)
        # The listener, blocked in accept, ends after the next connection attempt.
        try:
            server.connect().close()
        except OSError:
            pass
        server.wait_for(r"Closing Modbus listener thread$", mark)
        server.wait_count(0)
    finally:
        s.close()


def test_listener_shutdown_cancels_idle_connections(server):
    with server.connect() as idle:
        assert len(request(idle, frame(1, 3, words(0, 1)), 11)) == 11  # its thread now waits in receive
        mark = server.mark()
        server.command("stop")
        with server.connect():  # wakes the listener from accept
            server.wait_for(r"Closing Modbus listener thread$", mark)
            server.wait_count(0)
        server.wait_for(r"ConnectionHandler::exit_thread id = \d+ peer 127\.0\.0\.1:\d+$", mark)
        assert receive_exactly(idle, 1) == b""  # the clean-up closed it

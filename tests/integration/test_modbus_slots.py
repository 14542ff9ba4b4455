"""The two Modbus connection slots of the real daemon against peers that
hold them: clients that never complete a request are closed after the idle
time, and a slot is free again as soon as its connection has ended."""

import socket
import struct
import time

import pytest

from harness import wait_for
from robot_harness import WAIT, running_daemon

IDLE_S = 1
CONFIG = '{"modbusEnabled":"1","eipEnabled":"0","modbusIdleTimeoutS":%d}' % IDLE_S
SCENARIO = {"timings": {"connectDelayMs": 300}}
CHANNELS = ["sim_power_source_state"]
LISTENING = "Mb listener Start - "
CLOSED = "Mb listener Closed - "
ROUNDS = 10
# A robot's second client comes this long after the robot's reconnection:
# the client's own pace, not a wait for the daemon.
SECOND_CLIENT_DELAY = 0.1


@pytest.fixture(scope="module")
def daemon(tmp_path_factory):
    with running_daemon(tmp_path_factory.mktemp("slots"), SCENARIO, CHANNELS, config=CONFIG) as d:
        assert d.proc.wait_line(LISTENING, timeout=WAIT)
        yield d


def connect(daemon):
    return socket.create_connection(("127.0.0.1", daemon.port), timeout=WAIT)


def peer(sock):
    """How the daemon names this client: address:port."""
    return "%s:%d" % sock.getsockname()


def read_register(sock, tid):
    """FC3 of holding register 0; the reply's 11 bytes (fewer if the daemon closed)."""
    sock.sendall(struct.pack(">HHHBBHH", tid, 0, 6, 1, 3, 0, 1))
    reply = b""
    while len(reply) < 11:
        chunk = sock.recv(11 - len(reply))
        if not chunk:
            break
        reply += chunk
    return reply


def wait_line(daemon, text, since=0):
    """Index of the first stdout line at or after since containing text; fails with the output."""
    def find():
        lines = daemon.proc.out()
        return next((i + 1 for i in range(since, len(lines)) if text in lines[i]), None)
    found = wait_for(find, WAIT)
    assert found, f"no line with {text!r}:\n" + "\n".join(daemon.proc.out()[-60:])
    return found - 1


def wait_exit(daemon, name, since):
    """Index of the line that says the connection of peer name has ended."""
    def find():
        lines = daemon.proc.out()
        return next((i + 1 for i in range(since, len(lines))
                     if "exit_thread id = " in lines[i] and lines[i].endswith(f" peer {name}")), None)
    found = wait_for(find, WAIT)
    assert found, f"the connection of {name} did not end:\n" + "\n".join(daemon.proc.out()[-60:])
    return found - 1


def wait_listening(daemon):
    """Until the listener listens: it closes while both slots are taken and
    opens again once one is free."""
    lines = daemon.proc.out()
    closed = max((i for i, line in enumerate(lines) if CLOSED in line), default=-1)
    if closed > max((i for i, line in enumerate(lines) if LISTENING in line), default=-1):
        wait_line(daemon, LISTENING, closed)


def ended(sock):
    """True once the daemon has closed this connection."""
    sock.settimeout(WAIT)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


def test_silent_clients_are_closed_after_the_idle_time(daemon):
    mark = len(daemon.proc.out())
    started = time.monotonic()
    silent = connect(daemon)
    partial = connect(daemon)
    try:
        partial.sendall(struct.pack(">HHHB", 1, 0, 6, 1))  # 7 of a request's 12 bytes
        # Both slots are taken: the listener is closed and refuses the robot.
        closed = wait_line(daemon, CLOSED, mark)
        with pytest.raises(ConnectionRefusedError):
            connect(daemon).close()
        for s in (silent, partial):
            line = wait_line(daemon, f"{peer(s)} sent no complete request for {IDLE_S} s - closing the connection",
                             mark)
            assert ended(s), line
        assert time.monotonic() - started >= IDLE_S
        wait_line(daemon, LISTENING, closed)  # again, once a slot is free
        with connect(daemon) as robot:
            assert len(read_register(robot, 7)) == 11
    finally:
        silent.close()
        partial.close()


def test_a_reconnecting_robot_leaves_the_other_slot_free(daemon):
    wait_listening(daemon)
    robot = connect(daemon)
    try:
        assert len(read_register(robot, 1)) == 11
        for round_ in range(ROUNDS):
            wait_listening(daemon)  # the second client of the round before took the other slot
            mark = len(daemon.proc.out())
            old = peer(robot)
            robot.close()
            robot = connect(daemon)
            assert len(read_register(robot, 2)) == 11, f"round {round_}: the reconnected robot got no reply"
            wait_exit(daemon, old, mark)
            time.sleep(SECOND_CLIENT_DELAY)
            try:
                second = connect(daemon)
            except ConnectionRefusedError:
                pytest.fail(f"round {round_}: the second client was refused:\n" + "\n".join(daemon.proc.out()[mark:]))
            with second:
                assert len(read_register(second, 3)) == 11, f"round {round_}: the second client got no reply"
                gone = peer(second)
            wait_exit(daemon, gone, mark)
    finally:
        robot.close()

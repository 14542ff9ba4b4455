"""Faults injected into the real daemon from outside: a coprocessor whose
transfers fail or whose answers carry a bad CRC, a power source lost in
the middle of a weld, a third Modbus client against two held slots and
connection churn, a carrier that falls silent, an event-bus broker that is
killed and started again, and a power source that never becomes ready.

Three daemons, each under its own scratch root and broker. The one whose
power source never becomes ready is started first and checked last: its
network restarts come 25 s apart, so its waiting overlaps the other two
groups. Every process is started here and stopped by its PID; every wait
is bounded and polls for the line or the state."""

import json
import os
import socket
import struct
import time

import pytest

from harness import (DAEMON, Process, cpu_seconds, indicator_bytes, log_lines, open_descriptors, scratch_root,
                     start_broker, start_carrier, thread_count, wait_for, wait_log)
from robot_harness import (GOOD_BOOTCMD, MODBUS_LINE, RUN_LINE, BusWatch, Robot, count_lines, line_index, polling,
                           running_daemon)

SLOW = bool(os.environ.get("AM_SANITIZE"))
WAIT = 40 if SLOW else 15          # bound of one expected event; normally met in well under a second
READY_WAIT = 150 if SLOW else 60   # start-up: 2 s pause, power-source connection, memory cycle

SCENARIO = {"timings": {"connectDelayMs": 300}}
CHANNELS = ["sim_power_source_state", "sim_hardware_state", "automation_status"]

# Coils and discrete inputs.
WELD_START, GAS = 1, 2
ARC_DETECT, CONTACTOR_STATUS, GAS_STATUS, PS_CONNECTED, READY_INPUT = 0, 1, 2, 10, 11
# Indicator bits on the carrier's wire.
READY_BIT, FAULT_BIT = 1 << 3, 1 << 5

LINK_UP = "Automation: Carrier Comm Status - LinkActive: 1 LinkInit: 1"
LINK_DOWN = "Automation: Carrier Comm Status - LinkActive: 0 LinkInit: 1"
SPI_UP = "Automation: CSpi - Coproc Spi link status UP."
TRANSFER_FAILED = "Automation: CoprocSpiLink::ThreadRun - Transfer failed."
CRC_ERROR = "Automation: CSpi RX Error (!CRC: "

# Read discrete inputs 0..11 of unit 1, transaction 1.
READ_INPUTS = struct.pack(">HHHBBHH", 1, 0, 6, 1, 2, 0, 12)


def coils(*on):
    return [i in on for i in range(6)]


def since_line(proc, text, start):
    """Waits for a stdout line containing text at or after line start; its index or None."""
    return wait_for(lambda: line_index(proc, text, start), WAIT)


def bytes_seen(carrier, predicate, since, timeout=WAIT):
    """Waits for an indicator byte reported after mark since that satisfies predicate."""
    return wait_for(lambda: any(predicate(b) for b in indicator_bytes(carrier, since)), timeout)


def last_byte(carrier):
    found = indicator_bytes(carrier)
    return found[-1] if found else None


def write_until_seen(daemon, robot, flags, predicate):
    """Writes the coils every half second, as a robot writes its command,
    until the power source's state satisfies predicate; returns that state.
    A write right after connecting can be turned off with the departure of
    the previous client, which the daemon may handle a cycle later."""
    since, deadline = daemon.bus.mark(), time.monotonic() + WAIT
    while time.monotonic() < deadline:
        robot.write_coils(0, flags)
        state = daemon.bus.wait("sim_power_source_state", predicate, since=since, timeout=0.5)
        if state is not None:
            return state
    return None


def resources(pid):
    return open_descriptors(pid), thread_count(pid)


# ---- The never-ready power source: started first, checked last ---------------------


RESTART_SCRIPT = "Kavenor/Scripts/restart_TL_networks.sh"
NEVER_READY_TEST = "test_a_power_source_that_never_becomes_ready_gets_three_network_restarts"


class NeverReady:
    def __init__(self, root, env, marker, broker, bus, carrier, proc):
        self.root, self.env, self.marker = root, env, marker
        self.broker, self.bus, self.carrier, self.proc = broker, bus, carrier, proc

    def restarts(self):
        """(time, script path) of every run of the restart script."""
        if not self.marker.exists():
            return []
        return [(float(line.split(" ", 1)[0]), line.split(" ", 1)[1]) for line in self.marker.read_text().splitlines()]


@pytest.fixture(scope="module", autouse=True)
def never_ready(request, tmp_path_factory):
    """The daemon, its broker and carrier, started before the first test of
    the module when the never-ready test is to run."""
    if not any(item.name == NEVER_READY_TEST for item in request.session.items):
        yield None
        return
    base = tmp_path_factory.mktemp("never_ready")
    # Blanks, a quote and a semicolon in the root: the restart command line
    # runs the script only if its path is quoted for the shell.
    tmp = base / "it's a root; x"
    tmp.mkdir()
    root, env = scratch_root(tmp, bootcmd=GOOD_BOOTCMD)
    (root / "dev").mkdir()
    (root / "srv/www").mkdir(parents=True)
    marker = base / "restarts.txt"
    script = root / RESTART_SCRIPT
    script.parent.mkdir(parents=True)
    script.write_text("#!/bin/sh\n"
                      f"printf '%s %s\\n' \"$(date +%s.%N)\" \"$0\" >> '{marker}'\n"
                      "echo restart-noise; echo restart-noise >&2\n")
    script.chmod(0o755)
    scenario = base / "scenario.json"
    scenario.write_text(json.dumps(dict(SCENARIO, neverReady=True)))
    env["AUTOMATION_SIM"] = str(scenario)

    broker, bus_socket = start_broker(root, env)
    bus = carrier = proc = None
    try:
        bus = BusWatch(bus_socket, env, ["sim_power_source_state"])
        carrier = start_carrier(root / "dev/ttymxc3", "--indicator-changes", env=env)
        proc = Process([DAEMON, "-f", "-v", "1"], env=env)
        yield NeverReady(root, env, marker, broker, bus, carrier, proc)
        bus.pub("power_down_status", "PowerDownStatus", {"source": "pytest", "description": "end of module"})
        assert proc.wait(timeout=WAIT) == 0, "\n".join(proc.err()[-50:])
    finally:
        for p in (proc, carrier, bus and bus.sub, broker):
            if p is not None:
                p.stop()
    for p in (proc, carrier, broker):
        assert p.sanitizer_reports() == [], p.args[0]


# ---- Coprocessor, power source, Modbus slots and carrier on one daemon ---------------


class TestBoardAndLinks:
    """One daemon with carrier-sim and the simulated coprocessor; the checks
    run in order and each leaves the weld flags off and its clients closed."""

    @pytest.fixture(scope="class")
    def board(self, tmp_path_factory):
        tmp = tmp_path_factory.mktemp("board")
        root, env = scratch_root(tmp, bootcmd=GOOD_BOOTCMD)
        (root / "dev").mkdir()
        (root / "srv/www").mkdir(parents=True)
        carrier = start_carrier(root / "dev/ttymxc3", "--indicator-changes", env=env)
        try:
            with running_daemon(tmp, SCENARIO, CHANNELS, ready_line=RUN_LINE) as daemon:
                yield daemon, carrier
        finally:
            carrier.stop()
        assert carrier.sanitizer_reports() == []

    def test_coprocessor_transfer_failure_and_bad_crc(self, board):
        daemon, carrier = board
        proc, bus = daemon.proc, daemon.bus
        assert proc.wait_line(SPI_UP, timeout=WAIT), "\n".join(proc.out()[-30:])
        robot = daemon.robot()
        try:
            bus.hardware({"spi": {"measure": {"voltage": 234, "current": 1500}}})
            assert robot.wait_ir(1, [234, 150]) == [234, 150]

            # Failing transfers zero the arc values and light the fault indicator.
            printed, mark = len(proc.out()), len(carrier.out())
            bus.hardware({"spi": {"failTransfer": True}})
            assert since_line(proc, TRANSFER_FAILED, printed) is not None
            assert robot.wait_ir(1, [0, 0]) == [0, 0]
            assert bytes_seen(carrier, lambda b: b & FAULT_BIT, mark), indicator_bytes(carrier, mark)
            bus.hardware({"spi": {"failTransfer": False}})
            assert since_line(proc, SPI_UP, printed) is not None
            assert robot.wait_ir(1, [234, 150]) == [234, 150]
            assert wait_for(lambda: last_byte(carrier) & FAULT_BIT == 0, WAIT), indicator_bytes(carrier, mark)

            # Bad CRCs: the link is reported down once, the new measurement is
            # not taken, and persistent ones take the coprocessor down.
            printed, mark = len(proc.out()), len(carrier.out())
            bus.hardware({"spi": {"badCrc": True}})
            at = since_line(proc, CRC_ERROR, printed)
            assert at is not None
            # The eight words of the refused answer: voltage and current in words 2 and 3.
            assert proc.out()[at].split(" ): ", 1)[1].split(", ")[2:4] == ["234", "1500"], proc.out()[at]
            since = bus.mark()
            bus.hardware({"spi": {"measure": {"voltage": 100, "current": 500}}})
            assert bus.wait("sim_hardware_state", lambda s: s["spi"]["answer"] == {"voltage": 100, "current": 500},
                            since=since) is not None
            assert robot.wait_ir(1, [0, 0]) == [0, 0]
            assert bytes_seen(carrier, lambda b: b & FAULT_BIT, mark), indicator_bytes(carrier, mark)
            assert sum(CRC_ERROR in line for line in proc.out()[printed:]) == 1
            bus.hardware({"spi": {"badCrc": False}})
            assert since_line(proc, SPI_UP, printed) is not None
            assert robot.wait_ir(1, [100, 50]) == [100, 50]
            assert wait_for(lambda: last_byte(carrier) & FAULT_BIT == 0, WAIT), indicator_bytes(carrier, mark)
        finally:
            bus.hardware({"spi": {"failTransfer": False, "badCrc": False, "measure": None}})
            robot.close()

    def test_power_source_lost_mid_weld(self, board):
        daemon, carrier = board
        proc, bus = daemon.proc, daemon.bus
        robot = daemon.robot()
        try:
            robot.show_weld_commands_off()
            with polling(robot):
                assert write_until_seen(daemon, robot, coils(WELD_START, GAS),
                                        lambda s: s["contactor"] and s["gas"] and s["arcDetect"]) is not None
                assert robot.wait_di(ARC_DETECT, True)

                printed, mark, since = len(proc.out()), len(carrier.out()), bus.mark()
                runs = count_lines(proc, RUN_LINE)
                lost = time.monotonic()
                bus.sim({"connected": False})
                assert robot.wait_di(PS_CONNECTED, False)
                assert robot.di(READY_INPUT, 1) == [False]
                assert since_line(proc, "Automation: AutomationMonitor - PS not ready!", printed) is not None
                assert bus.wait("automation_status", lambda s: not s["psReady"], since=since) is not None
                # The connection fault follows after 3 s disconnected, with the fault indicator.
                assert since_line(proc, "Automation: AutomationMonitor - PS connection fault.", printed) is not None
                assert time.monotonic() - lost > 2.5
                assert bytes_seen(carrier, lambda b: b & FAULT_BIT and not b & READY_BIT, mark), \
                    indicator_bytes(carrier, mark)

                printed, mark, since = len(proc.out()), len(carrier.out()), bus.mark()
                bus.sim({"connected": True})
                assert since_line(proc, "Automation: AutomationMonitor - PS connection regained. Clearing fault.",
                                  printed) is not None
                assert wait_for(lambda: count_lines(proc, RUN_LINE) == runs + 1, READY_WAIT)
                assert robot.wait_di(READY_INPUT, True)
                assert bytes_seen(carrier, lambda b: b & READY_BIT and not b & FAULT_BIT, mark), \
                    indicator_bytes(carrier, mark)
                # The robot still holds WeldStart and gas, but the returning
                # power source keeps its outputs off: no arc on its own.
                assert robot.coils() == coils(WELD_START, GAS)
                assert bus.sim_state()["actuatorFlags"] == 0
                states = [s for s in bus.messages("sim_power_source_state", since) if s["connected"]]
                assert states and all(s["actuatorFlags"] == 0 and not s["arcDetect"] for s in states), states[-1]
                assert robot.wait_di(ARC_DETECT, False) and robot.di(CONTACTOR_STATUS, 1) == [False]

                # A new weld start from the robot welds again, once the daemon
                # has seen the robot's commands off.
                robot.show_weld_commands_off()
                since = bus.mark()
                robot.write_coils(0, coils(WELD_START, GAS))
                assert bus.wait("sim_power_source_state", lambda s: s["contactor"] and s["arcDetect"],
                                since=since) is not None
                robot.write_coils(0, coils())
                assert bus.wait("sim_power_source_state", lambda s: s["actuatorFlags"] == 0, since=since) is not None
        finally:
            robot.close()

    def test_a_third_modbus_client_is_refused_and_churn_leaks_nothing(self, board):
        daemon, _ = board
        proc, bus, pid = daemon.proc, daemon.bus, daemon.proc.proc.pid
        assert bus.wait("automation_status", lambda s: not s["modbusConnected"], since=bus.mark()) is not None
        idle = resources(pid)

        exit_line = "Automation: ConnectionHandler::exit_thread id = "
        closed = count_lines(proc, "Automation: Mb listener Closed - ")
        started = count_lines(proc, "Automation: Mb listener Start - ")
        exits = count_lines(proc, exit_line)
        first, second = daemon.robot(), daemon.robot()
        try:
            assert wait_for(lambda: count_lines(proc, "Automation: Mb listener Closed - ") == closed + 1, WAIT)
            held = resources(pid)
            outcomes = [third_client(daemon.port) for _ in range(1000)]
            assert "answered" not in outcomes and "timed out" not in outcomes, \
                {o: outcomes.count(o) for o in set(outcomes)}
            # Both slots are still served.
            assert first.di(PS_CONNECTED, 1) == [True] and second.di(PS_CONNECTED, 1) == [True]
            assert wait_for(lambda: resources(pid) == held, WAIT), (resources(pid), held)
        finally:
            first.close()
            second.close()

        # With the slots free the listener listens again; 300 clients in a row
        # each get their own connection thread, served and cleaned up. A freed
        # slot wakes the listener before its thread prints its cleanup line, so
        # both robots' lines are awaited first: counted after the listener's,
        # one of them could be taken for the first client's.
        assert wait_for(lambda: count_lines(proc, exit_line) == exits + 2, WAIT), "the robots left no cleanup lines"
        assert wait_for(lambda: count_lines(proc, "Automation: Mb listener Start - ") == started + 1, WAIT)
        for n in range(1, 301):
            assert one_request(daemon.port), f"client {n} was not served"
            assert wait_for(lambda: count_lines(proc, exit_line) == exits + 2 + n, WAIT, interval=0.002), \
                f"client {n} left no cleanup line"
        assert wait_for(lambda: resources(pid) == idle, WAIT), (resources(pid), idle)

    def test_a_silent_carrier_times_the_coprocessor_out_and_back(self, board):
        daemon, carrier = board
        proc, bus = daemon.proc, daemon.bus
        printed, since = len(proc.out()), bus.mark()
        assert carrier.write_line("silence")
        assert wait_for(lambda: line_index(proc, LINK_DOWN, printed), WAIT + 5) is not None
        down_at = time.monotonic()
        assert since_line(proc, "Automation: AutomationMonitor:: CoProc NOT connected timeout count started",
                          printed) is not None
        assert since_line(proc, "Automation: AutomationMonitor:: CoProc NOT connected timeout!", printed) is not None
        assert time.monotonic() - down_at > 2.5
        assert bus.wait("automation_status", lambda s: not s["carrierLinkActive"], since=since) is not None

        printed, since = len(proc.out()), bus.mark()
        assert carrier.write_line("resume")
        assert since_line(proc, LINK_UP, printed) is not None
        assert since_line(proc, "Automation: AutomationMonitor:: CoProc Connected - timeout flag cleared.",
                          printed) is not None
        assert bus.wait("automation_status", lambda s: s["carrierLinkActive"], since=since) is not None


def third_client(port):
    """What a client gets that connects while both slots are taken."""
    with socket.socket() as s:
        s.settimeout(WAIT)
        try:
            s.connect(("127.0.0.1", port))
        except ConnectionRefusedError:
            return "refused"
        try:
            s.sendall(READ_INPUTS)
            return "closed" if s.recv(260) == b"" else "answered"
        except (ConnectionResetError, BrokenPipeError):
            return "reset"
        except socket.timeout:
            return "timed out"


def one_request(port):
    """Connects, reads the discrete inputs once and disconnects; whether the answer came."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
        s.sendall(READ_INPUTS)
        reply = s.recv(260)
    return len(reply) == 11 and reply[7] == 2 and reply[8] == 2


# ---- The event-bus broker killed under a running daemon ------------------------------


class TestBrokerLoss:
    """A daemon with its carrier whose broker is killed and later started
    again: its clients reconnect, and a carrier power fail then ends it."""

    @pytest.fixture(scope="class")
    def orphan(self, tmp_path_factory):
        tmp = tmp_path_factory.mktemp("broker_loss")
        root, env = scratch_root(tmp, bootcmd=GOOD_BOOTCMD)
        (root / "dev").mkdir()
        (root / "srv/www").mkdir(parents=True)
        scenario = tmp / "scenario.json"
        scenario.write_text(json.dumps(SCENARIO))
        env["AUTOMATION_SIM"] = str(scenario)
        state = {"root": root, "env": env}
        state["broker"], state["socket"] = start_broker(root, env)
        started = [state["broker"]]
        try:
            started.append(start_carrier(root / "dev/ttymxc3", env=env))
            state["carrier"] = started[-1]
            proc = state["proc"] = Process([DAEMON, "-f", "-v", "1"], env=env)
            started.insert(0, proc)
            assert proc.wait_line(MODBUS_LINE, timeout=READY_WAIT), "\n".join(proc.out()[-50:] + proc.err())
            assert proc.wait_line(RUN_LINE, timeout=WAIT)
            assert proc.wait_line(LINK_UP, timeout=WAIT)
            yield state
        finally:
            started += [state[name] for name in ("broker2",) if name in state]
            for p in started:
                p.stop()
        for p in started:
            assert p.sanitizer_reports() == [], p.args[0]

    def test_the_daemon_reports_the_loss_once_and_keeps_serving_without_spinning(self, orphan):
        proc, root, port = orphan["proc"], orphan["root"], int(orphan["env"]["AUTOMATION_MODBUS_PORT"])
        pid = proc.proc.pid
        robot = Robot(port)
        try:
            before = cpu_rate(pid, 3)
            errors = len(proc.err())
            orphan["broker"].proc.kill()
            assert orphan["broker"].wait(WAIT) is not None
            lost = (f"Kavenor::EventClient: connection to the event bus at {orphan['socket']} lost "
                    "(the broker closed the connection)")
            assert proc.wait_line(lost, timeout=WAIT, stream="err")
            # Retrying with back-off: the waits grow to 2 s, so the 5 s below see several attempts.
            after = cpu_rate(pid, 5)
            assert proc.proc.poll() is None, "the daemon ended"
            # Each of the daemon's clients says so once, naming the channels it
            # receives no more until it is back, on stderr and in the log;
            # the failing attempts report nothing.
            reported = proc.err()[errors:]
            assert reported and all(line.startswith(lost + "; reconnecting, ") for line in reported), reported
            assert any("no messages on power_down_status" in line for line in reported), reported
            logged = [line.split("], ", 1)[-1] for line in log_lines(root) if "],[error], " in line]
            assert sorted(line for line in logged if line.startswith(lost)) == sorted(reported), logged
            # Not spinning: a looping thread would add a whole core.
            assert after < before + 0.5 and after < 0.9, (before, after)

            # The power source is in the process: the robot still welds, and
            # the failing publishes behind that report nothing more.
            with polling(robot):
                robot.show_weld_commands_off()
                robot.write_coils(0, coils(GAS))
                assert robot.wait_di(GAS_STATUS, True)
                robot.write_coils(0, coils())
                assert robot.wait_di(GAS_STATUS, False)
            assert proc.err()[errors:] == reported
            assert proc.proc.poll() is None
        finally:
            robot.close()

    def test_a_carrier_power_fail_after_the_broker_came_back_ends_the_daemon(self, orphan):
        proc, carrier = orphan["proc"], orphan["carrier"]
        assert proc.proc.poll() is None
        errors = len(proc.err())
        clients = len([line for line in proc.err() if " lost (" in line])
        orphan["broker2"], _ = start_broker(orphan["root"], orphan["env"])
        back = f"Kavenor::EventClient: connection to the event bus at {orphan['socket']} back after "

        # Every client that reported the loss reports its return, once.
        def returned():
            return [line for line in proc.err()[errors:] if line.startswith(back)]
        assert clients > 0
        assert wait_for(lambda: len(returned()) == clients, WAIT), proc.err()[errors:]
        assert [line for line in returned() if "subscribed again to " in line and "power_down_status" in line]
        # The daemon publishes the notice and then acknowledges the carrier;
        # it may be gone before the acknowledgement goes out.
        assert carrier.write_line("powerfail")
        assert proc.wait(timeout=WAIT) == 0, (carrier.out()[-10:], proc.out()[-10:], proc.err()[errors:])
        assert len(returned()) == clients
        assert wait_log(orphan["root"], "Powerdown received from Automation - Carrier indicated a power fail")


def cpu_rate(pid, seconds):
    """CPU cores the process used on average over the next seconds."""
    start, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - start) / (time.monotonic() - t0)


# ---- The never-ready power source, checked last -------------------------------------


def test_a_power_source_that_never_becomes_ready_gets_three_network_restarts(never_ready):
    nr = never_ready
    proc, carrier = nr.proc, nr.carrier
    # 25 s connected but not ready before each restart; the module's other
    # groups ran meanwhile.
    assert wait_for(lambda: len(nr.restarts()) >= 3, 3 * 25 + READY_WAIT, interval=0.5), \
        (nr.restarts(), proc.out()[-20:])
    restarts = nr.restarts()
    script = str(nr.root / RESTART_SCRIPT)
    assert [path for _, path in restarts] == [script] * 3
    times = [t for t, _ in restarts]
    assert all(b - a > 20 for a, b in zip(times, times[1:])), times
    attempts = [line for line in proc.out() if "AutomationMonitor - Attempting TL network restart. Attempt: " in line]
    assert [line.rsplit(" ", 1)[1] for line in attempts[:3]] == ["1", "2", "3"]
    assert count_lines(proc, "Automation: AutomationMonitor - PS ready fault.") == 1
    assert count_lines(proc, "AutomationMonitor - PS Connected and ready!") == 0
    assert not any("restart-noise" in line for line in proc.out() + proc.err())
    # The ready fault shows on the carrier's indicators, never the ready bit.
    assert bytes_seen(carrier, lambda b: b & FAULT_BIT, 0), indicator_bytes(carrier)
    assert not any(b & READY_BIT for b in indicator_bytes(carrier))

    # Ready at last: the fault clears and no further restart runs.
    printed, mark = len(proc.out()), len(carrier.out())
    nr.bus.sim({"neverReady": False})
    assert since_line(proc, "Automation: AutomationMonitor - PS Connected and ready!", printed) is not None
    assert since_line(proc, "Automation: AutomationMonitor - PS ready. Clearing fault.", printed) is not None
    assert bytes_seen(carrier, lambda b: b & READY_BIT and not b & FAULT_BIT, mark), indicator_bytes(carrier, mark)
    assert len(nr.restarts()) == 3

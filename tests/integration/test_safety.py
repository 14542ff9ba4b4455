"""The weld outputs' safety rules on the real daemon, with its simulated
power source driven over the bus, a pymodbus robot and, in network
namespaces, the st-ethernet-ip scanner:

- the weld outputs (contactor, gas, wire feed forward, retract) are on only
  while a robot is connected and communicating and the power source is in
  Run without error; after any loss each needs its command off, then on;
- the robot's last weld value always reaches the power source, however full
  the command queue was;
- a robot that only connects and reads asks for no program.

Every wait is for an event: a state the simulated power source publishes, a
console line or a bus message. To know that the daemon's automation cycle
has seen a command (say WeldStart off), the robot writes a new wire feed
speed after it and waits for the power source to hold it: the cycle hands
over weld values after it has looked at the weld flags."""

import itertools
import os
import time

import pytest

from eip_harness import NetnsPair, connected_scanner, skip_reason
from harness import wait_for
from robot_harness import RUN_LINE, count_lines, polling, running_daemon

SLOW = bool(os.environ.get("AM_SANITIZE"))
WAIT = 40 if SLOW else 15

PROGRAMS = [
    {"processCode": 4360, "processMode": 49284, "wireType": 100, "wireSize": 35, "gas": 1020, "partNumber": 70001},
    {"processCode": 4367, "wireType": 6000, "wireSize": 45, "gas": 120, "partNumber": 70002},
]
# Slot selection slowed down, so the memory cycle after a power-source
# return lasts a few seconds: longer than the robot's activity time-out.
SCENARIO = {
    "timings": {"connectDelayMs": 300, "selectSlotMs": 300},
    "metric": False,
    "market": "US",
    "activeSlot": 2,
    "programs": PROGRAMS,
    "slots": [{"number": n, "program": 1 + n % 2, "wireSpeed": 300 + n, "voltage": 200 + n, "arcLength": 500,
               "arcControl": 500} for n in range(1, 9)],
}
CHANNELS = ["sim_power_source_state", "automation_status"]

# Modbus coils and discrete inputs.
WELD_START, GAS = 1, 2
ERROR, PS_CONNECTED, READY = 9, 10, 11
CYCLE_LINE = "Automation: Automation Run: AutomationState_e::CycleMemories"
DEPARTURE_LINE = "Robot client disconnect - turn off weld commands."
QUEUE_FULL_LINE = "Automation: HandleCommandRequest - Command queue full - "
PROGRAM_LINE = "SendProgramCommands: Published program command:"

# Wire feed speeds the fences write, each new.
FENCE_SPEEDS = itertools.count(401)


def coils(*on):
    return [i in on for i in range(6)]


def states(bus, since, predicate=lambda s: True):
    return [s for s in bus.messages("sim_power_source_state", since) if predicate(s)]


@pytest.fixture(scope="module")
def daemon(tmp_path_factory):
    with running_daemon(tmp_path_factory.mktemp("safety"), SCENARIO, CHANNELS, ready_line=RUN_LINE) as d:
        yield d


@pytest.fixture
def robot(daemon):
    r = daemon.robot()
    yield r
    # The next test's client starts once the daemon has handled this one's departure.
    departed = count_lines(daemon.proc, DEPARTURE_LINE)
    r.close()
    wait_for(lambda: count_lines(daemon.proc, DEPARTURE_LINE) > departed, WAIT)


def seen(daemon, robot):
    """Returns once the automation cycle has handled what the robot wrote before."""
    speed = next(FENCE_SPEEDS)
    since = daemon.bus.mark()
    robot.write_hr(0, [speed])
    assert daemon.bus.wait("sim_power_source_state", lambda s: s["presets"]["wireSpeed"] == speed, since=since,
                           timeout=WAIT) is not None, f"wire feed speed {speed} did not reach the power source"


def weld(daemon, robot, flags, predicate):
    """Commands off (seen by the daemon), then flags; waits for predicate on the power source's state."""
    robot.write_coils(0, coils())
    seen(daemon, robot)
    since = daemon.bus.mark()
    robot.write_coils(0, flags)
    state = daemon.bus.wait("sim_power_source_state", predicate, since=since, timeout=WAIT)
    assert state is not None, daemon.bus.sim_state()
    return state


def power_source_returns(daemon):
    """Drops the power source and brings it back; returns once the daemon is in Run again."""
    bus, proc = daemon.bus, daemon.proc
    runs = count_lines(proc, RUN_LINE)
    since = bus.mark()
    bus.sim({"connected": False})
    assert bus.wait("sim_power_source_state", lambda s: not s["connected"], since=since, timeout=WAIT) is not None
    bus.sim({"connected": True})
    assert wait_for(lambda: count_lines(proc, RUN_LINE) == runs + 1, 3 * WAIT), proc.out()[-20:]


# ---- Modbus ------------------------------------------------------------------------------


def test_a_robot_that_connects_and_only_reads_asks_for_no_program(daemon, robot):
    """First in the module: the daemon has never seen a program request."""
    bus, proc = daemon.bus, daemon.proc
    program = bus.sim_state()["program"]["number"]
    since = bus.mark()
    with polling(robot):
        # Served for more than a second: two status messages of the automation thread.
        assert bus.wait("automation_status", since=since, timeout=WAIT) is not None
        second = bus.mark()
        assert bus.wait("automation_status", since=second, timeout=WAIT) is not None
        assert robot.hr(1000, 4) == [65535] * 4
    assert count_lines(proc, PROGRAM_LINE) == 0
    assert count_lines(proc, "command request failed/not handled - cmd type: 4") == 0
    assert all(s["program"]["number"] == program for s in states(bus, since))


def test_a_power_source_error_turns_the_weld_outputs_off_until_weld_start_goes_off_and_on(daemon, robot):
    bus = daemon.bus
    with polling(robot):
        weld(daemon, robot, coils(WELD_START, GAS), lambda s: s["contactor"] and s["gas"] and s["arcDetect"])

        since = bus.mark()
        bus.sim({"error": True, "errorCode": 77})
        try:
            assert bus.wait("sim_power_source_state", lambda s: s["error"] and s["actuatorFlags"] == 0,
                            since=since, timeout=WAIT) is not None
            assert robot.wait_di(ERROR, True)
            seen(daemon, robot)
            off = next(i for i, s in enumerate(states(bus, since)) if s["actuatorFlags"] == 0)
            assert all(s["actuatorFlags"] == 0 for s in states(bus, since)[off:]), "back on during the error"
        finally:
            cleared = bus.mark()
            bus.sim({"error": False})
        assert robot.wait_di(ERROR, False)
        # Still held by the robot, but nothing comes back by itself.
        seen(daemon, robot)
        assert robot.coils() == coils(WELD_START, GAS)
        assert all(s["actuatorFlags"] == 0 and not s["arcDetect"] for s in states(bus, cleared))

        # WeldStart off, then on: the contactor; gas still needs its own edge.
        robot.write_coils(0, coils(GAS))
        seen(daemon, robot)
        since = bus.mark()
        robot.write_coils(0, coils(WELD_START, GAS))
        state = bus.wait("sim_power_source_state", lambda s: s["contactor"] and s["arcDetect"], since=since,
                         timeout=WAIT)
        assert state is not None and not state["gas"], state
        robot.write_coils(0, coils())
        assert bus.wait("sim_power_source_state", lambda s: s["actuatorFlags"] == 0, since=since,
                        timeout=WAIT) is not None


def test_a_power_source_that_returns_while_the_robot_holds_weld_start_does_not_weld(daemon, robot):
    bus = daemon.bus
    with polling(robot):
        weld(daemon, robot, coils(WELD_START), lambda s: s["contactor"] and s["arcDetect"])
        returned = bus.mark()
        power_source_returns(daemon)
        assert robot.wait_di(READY, True)
        seen(daemon, robot)
        assert robot.coils() == coils(WELD_START)
        connected = states(bus, returned, lambda s: s["connected"])
        assert connected and all(s["actuatorFlags"] == 0 and not s["arcDetect"] for s in connected), connected[-1:]

        weld(daemon, robot, coils(WELD_START), lambda s: s["contactor"] and s["arcDetect"])
        since = bus.mark()
        robot.write_coils(0, coils())
        assert bus.wait("sim_power_source_state", lambda s: s["actuatorFlags"] == 0, since=since,
                        timeout=WAIT) is not None


def test_weld_start_written_during_the_memory_cycle_by_a_robot_that_then_falls_silent(daemon, robot):
    bus, proc = daemon.bus, daemon.proc
    runs, cycles = count_lines(proc, RUN_LINE), count_lines(proc, CYCLE_LINE)
    with polling(robot):
        since = bus.mark()
        bus.sim({"connected": False})
        assert bus.wait("sim_power_source_state", lambda s: not s["connected"], since=since,
                        timeout=WAIT) is not None
        bus.sim({"connected": True})
        assert wait_for(lambda: count_lines(proc, CYCLE_LINE) == cycles + 1, 3 * WAIT)
    # Connected, but silent from this write on.
    written = bus.mark()
    robot.write_coils(0, coils(WELD_START, GAS))
    assert wait_for(lambda: count_lines(proc, RUN_LINE) == runs + 1, 3 * WAIT), proc.out()[-20:]
    # More than a second of Run cycles: two status messages of the automation thread.
    first = bus.mark()
    assert bus.wait("automation_status", since=first, timeout=WAIT) is not None
    second = bus.mark()
    assert bus.wait("automation_status", since=second, timeout=WAIT) is not None
    assert all(s["actuatorFlags"] == 0 and not s["arcDetect"] for s in states(bus, written))


def test_the_last_value_of_a_fast_ramp_reaches_the_power_source(daemon, robot):
    bus, proc = daemon.bus, daemon.proc
    printed = len(proc.out())
    start = time.monotonic()
    # The power source stays busy through the ramp: the command queue fills.
    bus.sim({"stuckBusy": True})
    try:
        value = 1000
        while time.monotonic() - start < 2:
            value += 1
            robot.write_hr(0, [value])
    finally:
        since = bus.mark()
        bus.sim({"stuckBusy": False})
    assert robot.hr(0, 1) == [value]
    assert bus.wait("sim_power_source_state", lambda s: s["presets"]["wireSpeed"] == value, since=since,
                    timeout=WAIT) is not None, bus.sim_state()["presets"]
    seen(daemon, robot)  # nothing older comes after it
    full = [line for line in proc.out()[printed:] if line.startswith(QUEUE_FULL_LINE)]
    assert full, "no queue-full report"
    # At most one report a second.
    assert len(full) <= time.monotonic() - start + 1, full


# ---- EtherNet/IP ---------------------------------------------------------------------------


EIP_ONLY = '{"modbusEnabled":"0","eipEnabled":"1"}'
# Output assembly 112, word 0.
EIP_GAS, EIP_WELD_START = 0x8, 0x200


def eip_outputs(flags, speed):
    """The 12 words of assembly 112: flags, WFS, voltage, arc length, memory 2 (active)."""
    return [flags, speed, 253, 37, 2, 0, 0, 0, 0, 0, 0, 0]


@pytest.fixture(scope="module")
def adapter(tmp_path_factory):
    reason = skip_reason()
    if reason is not None:
        pytest.skip(reason)
    pair = NetnsPair()
    try:
        with running_daemon(tmp_path_factory.mktemp("safety_eip"), SCENARIO, CHANNELS, config=EIP_ONLY,
                            ready_line="EIP Thread Running.", wrap=pair.daemon_prefix(),
                            env_changes={"AUTOMATION_IFACE": None, "AUTOMATION_MODBUS_PORT": None}) as d:
            yield d, pair
    finally:
        pair.close()




def eip_write(daemon, scanner, flags):
    """Writes flags with a new wire feed speed; returns once the power source holds the speed."""
    speed = next(FENCE_SPEEDS)
    since = daemon.bus.mark()
    scanner.write(eip_outputs(flags, speed))
    assert daemon.bus.wait("sim_power_source_state", lambda s: s["presets"]["wireSpeed"] == speed, since=since,
                           timeout=WAIT) is not None, f"wire feed speed {speed} did not reach the power source"
    return since


def test_a_scanner_that_keeps_sending_weld_start_through_a_power_source_return_does_not_weld(adapter):
    daemon, pair = adapter
    bus = daemon.bus
    with connected_scanner(pair) as scanner:
        eip_write(daemon, scanner, 0)
        since = eip_write(daemon, scanner, EIP_WELD_START | EIP_GAS)
        assert bus.wait("sim_power_source_state", lambda s: s["contactor"] and s["gas"] and s["arcDetect"],
                        since=since, timeout=WAIT) is not None

        returned = bus.mark()
        power_source_returns(daemon)
        # Every datagram still carries WeldStart and gas.
        eip_write(daemon, scanner, EIP_WELD_START | EIP_GAS)
        connected = states(bus, returned, lambda s: s["connected"])
        assert connected and all(s["actuatorFlags"] == 0 and not s["arcDetect"] for s in connected), connected[-1:]

        # WeldStart off, then on: the contactor; gas still needs its own edge.
        eip_write(daemon, scanner, EIP_GAS)
        since = eip_write(daemon, scanner, EIP_WELD_START | EIP_GAS)
        state = bus.wait("sim_power_source_state", lambda s: s["contactor"] and s["arcDetect"], since=since,
                         timeout=WAIT)
        assert state is not None and not state["gas"], state
        since = eip_write(daemon, scanner, 0)
        assert bus.wait("sim_power_source_state", lambda s: s["actuatorFlags"] == 0, since=since,
                        timeout=WAIT) is not None

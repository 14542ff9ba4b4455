"""Wire speeds and lengths from the robot's side, with English and with
metric units: the real daemon, its simulated power source and a pymodbus
client. The power source keeps whole in/min (inches for the retract
distance); the robot and bus clients see the same numbers with English
units and cm/min (x 2.54 to the nearest) with metric units. Whatever the
robot reads and writes back reaches the power source unchanged.

One daemon per unit system serves the main checks, in order; one more starts
with a metric power source whose first unit reads fail."""

import time

import pytest

from robot_harness import MODBUS_LINE, READY_WAIT, polling, running_daemon

WAIT = 15

# The power source's values of slot 1, odd on purpose: x 2.54 they fall
# between whole cm/min.
SLOT1_WIRE_SPEED, SLOT1_VOLTAGE = 301, 235
# Sequence lengths: register (holding and input), bus key, slot field token,
# the power source's value at start, and the one the checks write.
SEQUENCE = {
    "RunInWFS": (503, 8, "1589", 333, 301),
    "StartWFS": (505, 10, "1595", 301, 333),
    "RetractDistance": (516, 21, "1698", 11, 13),
    "ProfilePulseWFS": (520, 25, "1601", 309, 307),
}
WFS_KEY = 0
PREFLOW_TIME = 501

# Power-source value -> what the robot reads with metric units (x 2.54 to
# the nearest), and a robot value that is not a read one but goes to the
# power source as that value (/ 2.54 to the nearest).
METRIC_READ = {301: 765, 333: 846, 11: 28, 13: 33, 307: 780, 309: 785, 300: 762}
METRIC_WRITE = {301: 764, 333: 847, 13: 34, 307: 781}

SCENARIO = {
    "timings": {"connectDelayMs": 300},
    "market": "US",
    "activeSlot": 1,
    "slots": [{"number": 1, "wireSpeed": SLOT1_WIRE_SPEED, "voltage": SLOT1_VOLTAGE,
               "fields": {token: start for _, _, token, start, _ in SEQUENCE.values()}}],
}

CHANNELS = ["sim_power_source_state", "powersource_command_response"]
RETRY_LINE = "PSCommandServer - units not known yet: reading the configuration again"
WAIT_LINE = "PSCommandServer - units not known yet: a command with wire speeds or lengths waits for them"


class Units:
    def __init__(self, metric):
        self.metric = metric

    def read(self, at_power_source):
        """What the robot reads for a power-source value."""
        return METRIC_READ[at_power_source] if self.metric else at_power_source

    def write(self, at_power_source):
        """A robot value that is no read value (in metric) and reaches the power source as at_power_source."""
        return METRIC_WRITE[at_power_source] if self.metric else at_power_source


def start(tmp_path_factory, metric, name, ready_line):
    return running_daemon(tmp_path_factory.mktemp(name), dict(SCENARIO, metric=metric), CHANNELS,
                          ready_line=ready_line)


@pytest.fixture(scope="module", params=[False, True], ids=["english", "metric"])
def units(request, tmp_path_factory):
    with start(tmp_path_factory, request.param, "units", MODBUS_LINE) as d:
        d.units = Units(request.param)
        yield d


@pytest.fixture
def robot(units):
    r = units.robot()
    yield r
    r.close()


def presets_at_power_source(daemon, predicate, since):
    state = daemon.bus.wait("sim_power_source_state", lambda s: predicate(s["presets"]), since=since)
    assert state is not None, f"the power source's presets never matched; last: {daemon.bus.sim_state()['presets']}"
    return state["presets"]


def bus_command(bus, command_type, items):
    since = bus.mark()
    bus.pub("powersource_command_request", "PSCommand",
            {"commandType": command_type, "publishResponse": True,
             "values": [{"label": "", "key": k, "value": v, "valid": True} for k, v in items]})
    response = bus.wait("powersource_command_response", lambda d: d["commandType"] == command_type, since=since)
    assert response is not None and response["responseValid"] is True
    return [v["value"] for v in response["values"]]


def sequence_registers(robot, read):
    return {name: read(register, 1)[0] for name, (register, *_rest) in SEQUENCE.items()}


def check_sequence(daemon, robot, stage):
    """Holding and input registers and a bus read all give the robot-side
    value of what the power source holds: stage 3 the start values, 4 the
    written ones. The robot-side values are distinct for distinct
    power-source values, so this also pins what the power source holds."""
    u = daemon.units
    expected = {name: u.read(entry[stage]) for name, entry in SEQUENCE.items()}
    assert sequence_registers(robot, robot.ir) == expected
    keys = [key for _, key, *_rest in SEQUENCE.values()]
    assert dict(zip(SEQUENCE, daemon.bus.sequence_at_power_source(keys))) == expected


def weld_until_actual_speed(robot, weld, expected):
    """Writes the weld-start coil again every half second, each time after
    the daemon has seen it off (a weld needs a fresh command after the
    client connects), until ActualWFS reads expected. Right after a client
    connects, a write can be turned off with the previous client's
    departure."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if weld:
            robot.show_weld_commands_off()
        robot.write_coils(0, [False, weld, False, False, False, False])
        if robot.wait_ir(0, [expected], timeout=0.5) == [expected]:
            return True
    return False


def test_the_robot_reads_wire_speeds_and_lengths_in_its_unit(units, robot):
    u = units.units
    assert robot.wait_ir(1000, [1 if u.metric else 0]) == [1 if u.metric else 0]
    # The preset, also loaded into the command block, and the actual speed
    # while welding (the preset).
    assert robot.wait_ir(6, [u.read(SLOT1_WIRE_SPEED)]) == [u.read(SLOT1_WIRE_SPEED)]
    assert robot.hr(0) == [u.read(SLOT1_WIRE_SPEED)]
    with polling(robot):
        assert weld_until_actual_speed(robot, True, u.read(SLOT1_WIRE_SPEED))
        assert weld_until_actual_speed(robot, False, 0)
    # The sequence block starts from the power source's values.
    assert sequence_registers(robot, robot.hr) == {name: u.read(e[3]) for name, e in SEQUENCE.items()}
    check_sequence(units, robot, 3)
    assert units.bus.sequence_at_power_source([WFS_KEY]) == [u.read(SLOT1_WIRE_SPEED)]


def test_a_written_wire_speed_reaches_the_power_source_and_reads_back_without_drift(units, robot):
    u, bus = units.units, units.bus
    since = bus.mark()
    robot.write_hr(0, [u.write(333), 240])
    assert presets_at_power_source(units, lambda p: p["voltage"] == 240, since)["wireSpeed"] == 333
    # Written back as read, twice: each write goes out (the voltage changes
    # with it) and the power source keeps 333.
    for voltage in (241, 242):
        read = robot.wait_ir(6, [u.read(333)])
        assert read == [u.read(333)]
        since = bus.mark()
        robot.write_hr(0, read + [voltage])
        presets = presets_at_power_source(units, lambda p: p["voltage"] == voltage, since)
        assert presets["wireSpeed"] == 333
    assert robot.hr(0, 2) == [u.read(333), 242]


def test_written_sequence_lengths_reach_the_power_source_and_read_back_without_drift(units, robot):
    u = units.units
    block = robot.hr(500, 22)
    block[PREFLOW_TIME - 500] = 7
    for register, _, _, _, written in SEQUENCE.values():
        block[register - 500] = u.write(written)
    robot.write_hr(500, block)
    assert robot.wait_ir(PREFLOW_TIME, [7]) == [7]
    check_sequence(units, robot, 4)

    # What the robot read, written back: a second sequence write (the preflow
    # time changes with it), and the power source holds the same.
    read = sequence_registers(robot, robot.ir)
    block = robot.hr(500, 22)
    block[PREFLOW_TIME - 500] = 8
    for name, (register, *_rest) in SEQUENCE.items():
        block[register - 500] = read[name]
    robot.write_hr(500, block)
    assert robot.wait_ir(PREFLOW_TIME, [8]) == [8]
    check_sequence(units, robot, 4)
    assert sequence_registers(robot, robot.hr) == read


def test_bus_clients_write_and_read_in_the_robot_unit(units):
    u, bus = units.units, units.bus
    since = bus.mark()
    assert bus_command(bus, 2, [(WFS_KEY, u.write(301))]) == [u.read(301)]
    presets_at_power_source(units, lambda p: p["wireSpeed"] == 301, since)
    read = bus.sequence_at_power_source([WFS_KEY])
    assert read == [u.read(301)]
    assert bus_command(bus, 2, [(WFS_KEY, read[0])]) == read
    assert bus.sim_state()["presets"]["wireSpeed"] == 301


def test_a_failed_unit_read_at_start_up_still_ends_metric(tmp_path_factory):
    u = Units(True)
    with start(tmp_path_factory, True, "failed-unit-read", None) as d:
        bus, proc = d.bus, d.proc
        # The simulation is on the bus once it reports; the command server
        # reads the units seconds later. Its first two actions fail.
        assert bus.wait("sim_power_source_state", lambda s: s["connected"], timeout=READY_WAIT) is not None
        since = bus.mark()
        bus.sim({"failNextActions": 2})
        assert bus.wait("sim_power_source_state", lambda s: s["failNextActions"] == 2, since=since) is not None
        assert proc.wait_line(MODBUS_LINE, timeout=READY_WAIT), "\n".join(proc.out()[-100:])

        robot = d.robot()
        try:
            assert robot.wait_ir(1000, [1]) == [1]
            assert robot.wait_ir(6, [u.read(SLOT1_WIRE_SPEED)]) == [u.read(SLOT1_WIRE_SPEED)]
            assert robot.hr(0) == [u.read(SLOT1_WIRE_SPEED)]
            assert sequence_registers(robot, robot.hr) == {name: u.read(e[3]) for name, e in SEQUENCE.items()}
            since = bus.mark()
            robot.write_hr(0, [762])
            presets_at_power_source(d, lambda p: p["wireSpeed"] == 300, since)
            assert robot.wait_ir(6, [762]) == [762]
        finally:
            robot.close()
        # Both failures were unit reads: the one at ready and the first retry,
        # while the sequence read waited; the retries are said once.
        assert bus.sim_state()["failNextActions"] == 0
        assert sum(RETRY_LINE in line for line in proc.out()) == 1
        assert proc.wait_line(WAIT_LINE, timeout=0)

"""The live view on the real daemon: automation_diagnostics, automation_event
and automation_weld_record while a pymodbus robot welds on the simulated
power source, with carrier-sim so the simulated coprocessor measures the
arc (fixed to known values here).

- a weld gives arc_on and arc_off events and one weld record whose actual
  values are what the simulators delivered;
- the robot's connection closed mid-weld gives robot_left, a failsafe event
  and a record that ended in link_loss; the power source lost and back
  gives ps_lost and ps_connected;
- identical refused commands are folded into one "repeated" event.

Every wait is for a bus message."""

import os

import pytest

from harness import start_carrier
from robot_harness import GOOD_BOOTCMD, RUN_LINE, polling, running_daemon

SLOW = bool(os.environ.get("AM_SANITIZE"))
WAIT = 40 if SLOW else 15

SCENARIO = {"timings": {"connectDelayMs": 300}, "metric": False, "market": "US"}
CHANNELS = ["automation_event", "automation_weld_record", "automation_diagnostics", "sim_power_source_state"]
# The coprocessor's measurement: arc voltage as it reports it, current in tenths of an ampere.
MEASURE = {"voltage": 185, "current": 1500}
WELD_START = [False, True, False, False, False, False]
ALL_OFF = [False] * 6


@pytest.fixture(scope="module")
def daemon(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("live_view")
    (tmp / "root/dev").mkdir(parents=True)
    carrier = start_carrier(tmp / "root/dev/ttymxc3")
    try:
        with running_daemon(tmp, SCENARIO, CHANNELS, bootcmd=GOOD_BOOTCMD, ready_line=RUN_LINE) as d:
            d.bus.hardware({"spi": {"measure": MEASURE}})
            yield d
    finally:
        carrier.stop()
    assert carrier.sanitizer_reports() == []


def event(bus, kind, since, predicate=lambda e: True, timeout=WAIT):
    found = bus.wait("automation_event", lambda e: e["kind"] == kind and predicate(e), since=since, timeout=timeout)
    assert found is not None, f"no {kind} event; events: {[e['text'] for e in bus.messages('automation_event', since)]}"
    return found


def weld(robot, bus):
    """Starts a weld; returns the diagnostics message that shows the arc with its actual values."""
    since = bus.mark()
    robot.write_coils(0, WELD_START)
    event(bus, "arc_on", since)
    welding = bus.wait("automation_diagnostics", lambda d: d["blocks"]["WeldOutputFlags"]["ArcDetect"] == 1
                       and d["blocks"]["WeldFbValues"]["ActualArcCurrent"] != 0
                       and d["blocks"]["WeldFbValues"]["ActualWFS"] != 0, since=since)
    assert welding is not None
    return welding


def test_diagnostics_label_every_block_and_show_the_robot_link(daemon):
    bus = daemon.bus
    since = bus.mark()
    robot = daemon.robot()
    try:
        with polling(robot):
            connected = event(bus, "robot_connected", since)
            assert connected["fieldbus"] == "modbus" and connected["peer"].startswith("127.0.0.1:")
            diag = bus.wait("automation_diagnostics", lambda d: d["link"]["communicating"], since=since)
            assert diag is not None
            assert diag["state"] == "Run"
            assert diag["link"]["fieldbus"] == "modbus" and diag["link"]["peer"] == connected["peer"]
            assert diag["link"]["modbus"]["connections"] == 1 and diag["link"]["modbus"]["requests"] > 0
            assert diag["powerSource"]["connected"] and diag["powerSource"]["ready"]
            assert set(diag["blocks"]) == {
                "WeldCommandFlags", "CPCommandFlags", "WeldCommandValues", "SequenceCommandValues",
                "ProgramCommandValues", "RobotFeedbackValues", "CPCommandValues", "WeldOutputFlags",
                "CPOutputFlags", "WeldFbValues", "SequenceFbValues", "CPFbValues", "ATLConfigFbValues"}
            assert "WeldStart" in diag["blocks"]["WeldCommandFlags"]
            assert [p["slot"] for p in diag["presets"]] == list(range(1, 9))
            # At least one a second while nothing changes, seq rising by one.
            later = bus.wait("automation_diagnostics", lambda d: d["seq"] >= diag["seq"] + 2, since=since)
            assert later is not None
    finally:
        robot.close()
    event(bus, "robot_left", since, lambda e: e["peer"] == connected["peer"])


def test_a_weld_gives_arc_events_and_one_record_with_the_simulated_values(daemon):
    bus = daemon.bus
    robot = daemon.robot()
    try:
        with polling(robot):
            robot.show_weld_commands_off()
            welding = weld(robot, bus)
            wfs = welding["blocks"]["WeldFbValues"]["ActualWFS"]
            commanded = welding["blocks"]["WeldCommandValues"]
            since = bus.mark()
            robot.write_coils(0, ALL_OFF)
            arc_off = event(bus, "arc_off", since)
            record = bus.wait("automation_weld_record", since=since)
            assert record is not None
    finally:
        robot.close()
    assert record["durationMs"] == arc_off["durationMs"] > 0
    assert record["end"] == "robot" and record["faults"] == []
    assert record["actual"]["current"] == {"mean": MEASURE["current"] // 10, "min": 150, "max": 150}
    assert record["actual"]["voltage"] == {"mean": MEASURE["voltage"], "min": 185, "max": 185}
    assert record["actual"]["wireSpeed"]["max"] == wfs
    assert record["commanded"]["wireSpeed"] == commanded["WFS"]
    assert record["memorySlot"] == welding["activeMemory"]
    assert len(bus.messages("automation_weld_record", since)) == 1


def test_the_robot_leaving_mid_weld_trips_the_outputs_and_ends_the_record_in_link_loss(daemon):
    bus = daemon.bus
    robot = daemon.robot()
    try:
        with polling(robot):
            robot.show_weld_commands_off()
            weld(robot, bus)
            since = bus.mark()
    finally:
        robot.close()
    event(bus, "robot_left", since)
    failsafe = event(bus, "failsafe", since)
    assert "contactor" in failsafe["output"] and failsafe["reason"] == "robot client disconnected"
    record = bus.wait("automation_weld_record", since=since)
    assert record is not None and record["end"] == "link_loss"


def test_the_power_source_lost_and_back(daemon):
    bus = daemon.bus
    since = bus.mark()
    bus.sim({"connected": False})
    event(bus, "ps_lost", since)
    diag = bus.wait("automation_diagnostics", lambda d: not d["powerSource"]["connected"], since=since)
    assert diag is not None
    bus.sim({"connected": True})
    event(bus, "ps_connected", since)
    event(bus, "ps_ready", since, timeout=WAIT * 2)


def test_identical_refused_commands_are_folded(daemon):
    bus = daemon.bus
    since = bus.mark()
    for _ in range(4):
        # Slot 9 does not exist: the command server refuses it.
        bus.pub("powersource_command_request", "PSCommand",
                {"commandType": 5, "values": [{"label": "", "key": 4, "value": 9, "valid": True}]})
    bus.pub("powersource_command_request", "PSCommand",
            {"commandType": 2, "values": [{"label": "", "key": 99, "value": 1, "valid": True}]})
    event(bus, "command_refused", since, lambda e: e["command"] == "Write")
    kinds = [(e["kind"], e.get("command"), e.get("count")) for e in bus.messages("automation_event", since)]
    assert kinds == [("command_refused", "SetMemory", None), ("repeated", None, 3),
                     ("command_refused", "Write", None)], kinds
    lines = [line for line in daemon.proc.out() if "Event " in line and "SetMemory command refused" in line]
    assert len(lines) == 2, lines  # the first, and the fold

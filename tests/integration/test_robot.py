"""The real daemon from the robot's side: a pymodbus client against the
daemon and its simulated power source, with the simulations driven and
watched over the bus.

One daemon start serves the module's main group; the checks run in order on
it and each leaves the weld flags off behind it. Two more daemons cover the
configuration file and a failed self test."""

import json
import socket
import time

import pytest

from robot_harness import MODBUS_LINE, RUN_LINE, count_lines, line_index, polling, running_daemon
from harness import wait_for

WAIT = 15

# Slot presets in the power source's own units, and the same presets as the
# robot reads them (input registers 6..9, holding registers 0..3). Slot 3's
# arc length and arc control are no multiples of 5 and 20: written back from
# the robot's values they would become 550 and 600.
SLOTS = {
    1: (310, 201, 505, 520), 2: (320, 202, 510, 540), 3: (330, 203, 553, 610), 4: (340, 204, 500, 500),
    5: (350, 205, 500, 500), 6: (360, 206, 500, 500), 7: (370, 207, 500, 500), 8: (380, 208, 500, 500),
}
ROBOT_PRESETS = {2: [320, 202, 102, 27], 3: [330, 203, 110, 30]}
# Programs by list position, and the robot's ids of each (Proc, WT, WS, GT).
PROGRAMS = [
    {"processCode": 4360, "processMode": 49284, "wireType": 100, "wireSize": 35, "gas": 1020, "partNumber": 70001},
    {"processCode": 4367, "wireType": 6000, "wireSize": 45, "gas": 120, "partNumber": 70002},
]
PROGRAM_IDS = {1: [0, 0, 1, 2], 2: [1, 1, 3, 7]}
SLOT_PROGRAM = {1: 1, 2: 2, 3: 1, 4: 1, 5: 2, 6: 1, 7: 2, 8: 1}
# Sequence fields by token: slot 2 differs from the built-in values in a
# number, an on/off, a three-way and an arc-length field; slot 3 in its
# preflow time.
SLOT_FIELDS = {2: {"1588": 22, "1669": 49158, "1623": 49163, "1597": 650}, 3: {"1588": 33}}
# Slot 2's sequence values as the robot reads them (holding and input 500..521).
SLOT2_SEQUENCE = [1, 22, 2, 150, 0, 250, 220, 130, 1, 1, 0, 0, 5, 1, 10, 0, 0, 0, 200, 100, 0, 0]

SCENARIO = {
    "timings": {"connectDelayMs": 300},
    "metric": False,
    "market": "US",
    "activeSlot": 2,
    "programs": PROGRAMS,
    "slots": [dict({"number": n, "program": SLOT_PROGRAM[n], "wireSpeed": w, "voltage": v, "arcLength": a,
                    "arcControl": c}, **({"fields": SLOT_FIELDS[n]} if n in SLOT_FIELDS else {}))
              for n, (w, v, a, c) in SLOTS.items()],
}

CHANNELS = ["sim_power_source_state", "sim_hardware_state", "powersource_memory_slot_request",
            "powersource_machine_feedback_request", "can_kavenor_update_reply", "api_error",
            "powersource_command_response"]

# Coils, discrete inputs and the actuator bits of the simulated power source.
SIMULATION, WELD_START, GAS, FEED_FORWARD, FEED_RETRACT, TOUCH_ENABLE = range(6)
ARC_DETECT, CONTACTOR_STATUS, TOUCH_ENABLED, TOUCH_DETECTED, ERROR, PS_CONNECTED, READY = 0, 1, 5, 6, 9, 10, 11
CONTACTOR_BIT, GAS_BIT, FEED_FORWARD_BIT, FEED_RETRACT_BIT = 0x0008, 0x0100, 0x0800, 0x4000
NO_REQUEST = [65535] * 4

SERVICE_CHANNEL = "request_power_source_to_enter_service_mode_for_update"
KAVENOR_UPDATING = {"code": 13, "text": "Shim Error - Kavenor is updating."}


def coils(*on):
    return [i in on for i in range(6)]


def presets(slot):
    return dict(zip(("wireSpeed", "voltage", "arcLength", "arcControl"), SLOTS[slot]))


def slot_programs(overrides=None):
    ids = {n: PROGRAM_IDS[p] for n, p in SLOT_PROGRAM.items()}
    ids.update(overrides or {})
    return [dict(zip(("process", "wireType", "wireSize", "gasType"), ids[n])) for n in range(1, 9)]


def distinct(values):
    """values with runs of equal neighbours collapsed."""
    return [v for i, v in enumerate(values) if i == 0 or values[i - 1] != v]


@pytest.fixture(scope="module")
def daemon(tmp_path_factory):
    # No configuration file: both fieldbuses start, on loopback. The only
    # daemon of the suite that serves EtherNet/IP there.
    with running_daemon(tmp_path_factory.mktemp("robot"), SCENARIO, CHANNELS, config=None) as d:
        yield d


@pytest.fixture
def robot(daemon):
    r = daemon.robot()
    r.show_weld_commands_off()
    yield r
    # The next test's client starts once the daemon has handled this one's
    # departure: a write landing before that would be turned off with it.
    departed = count_lines(daemon.proc, DEPARTURE_LINE)
    r.close()
    wait_for(lambda: count_lines(daemon.proc, DEPARTURE_LINE) > departed, WAIT)


DEPARTURE_LINE = "Robot client disconnect - turn off weld commands."


def sim_waits(daemon, predicate, since):
    return daemon.bus.wait("sim_power_source_state", predicate, since=since)


def write_coils_until_seen(daemon, robot, flags, predicate):
    """Writes the coils again every half second, as a robot writes its command
    cyclically, until the power source's state satisfies predicate; returns
    that state. Right after a client connects, a write can be turned off with
    the previous client's departure, which the daemon may handle a cycle later."""
    since = daemon.bus.mark()
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        robot.write_coils(0, flags)
        state = daemon.bus.wait("sim_power_source_state", predicate, since=since, timeout=0.5)
        if state is not None:
            return state
    return None


def sequence_at_power_source(bus, keys):
    return bus.sequence_at_power_source(keys)


# ---- Start-up ------------------------------------------------------------------------


def test_start_up_reads_cycles_the_memories_and_then_starts_modbus(daemon):
    proc, bus = daemon.proc, daemon.bus
    assert not (daemon.root / "Kavenor/automationConfig.json").exists(), "no configuration file: Modbus starts"

    # The memory cycle selected slots 1..8 and returned to slot 2, active before it.
    slots = distinct([s["activeSlot"] for s in bus.messages("sim_power_source_state") if s["connected"]])
    assert slots == [2, 1, 2, 3, 4, 5, 6, 7, 8, 2]
    assert bus.sim_state()["activeSlot"] == 2

    # The debug file lists the program each slot carried during the cycle.
    debug = json.loads((daemon.root / "Kavenor/slot_data_initial_debug.json").read_text())
    assert debug == {"memory": 2, "programs": slot_programs()}

    # The ReadInit read is answered before the first memory change; the
    # listener starts after the last memory change of the cycle.
    read = line_index(proc, "Automation: HandleReadPSCommand slot list request success.")
    first_change = line_index(proc, "Automation: HandleMemoryChange - Request: 1 ")
    last_change = line_index(proc, "Publish memory change command Active: 8 Command: 2")
    cycle = line_index(proc, "Automation: Automation Run: AutomationState_e::CycleMemories")
    modbus = line_index(proc, MODBUS_LINE)
    assert None not in (read, first_change, cycle, last_change, modbus)
    assert read < first_change and cycle < last_change < modbus
    assert proc.wait_line(RUN_LINE, timeout=WAIT)

    robot = daemon.robot()
    try:
        # The ReadInit read loaded slot 2's sequence values into both blocks.
        assert robot.hr(500, 22) == SLOT2_SEQUENCE
        assert robot.ir(500, 22) == SLOT2_SEQUENCE
        assert robot.hr(0, 5) == ROBOT_PRESETS[2] + [0]
        weld_fb = robot.ir(0, 17)
        assert weld_fb[6:15] == ROBOT_PRESETS[2] + [2] + PROGRAM_IDS[2]
        assert robot.ir(1000, 3) == [0, 0, 0]  # English units, US market, no self-test fault
        assert robot.wait_di(READY, True)
        assert robot.di(PS_CONNECTED, 1) == [True]
    finally:
        robot.close()


# ---- Weld values, memory, sequence, program ------------------------------------------


def test_memory_number_selects_the_slot_and_loads_its_presets_without_echo(daemon, robot):
    bus = daemon.bus
    since = bus.mark()
    robot.write_hr(4, [3])
    assert sim_waits(daemon, lambda s: s["activeSlot"] == 3, since) is not None
    assert robot.wait_ir(10, [3]) == [3]
    assert robot.wait_ir(6, ROBOT_PRESETS[3]) == ROBOT_PRESETS[3]
    assert robot.hr(0, 5) == ROBOT_PRESETS[3] + [3]
    # The memory change is followed by a read of the new slot's sequence
    # values, queued after anything the loaded presets could have triggered.
    assert robot.wait_hr(501, [33]) == [33]
    assert robot.ir(501, 1) == [33]
    assert bus.sim_state()["presets"] == presets(3)
    assert all(s["presets"] == presets(3) for s in bus.messages("sim_power_source_state", since)
               if s["activeSlot"] == 3), "the loaded presets were written back"


@pytest.mark.parametrize("written,at_sim,read_back", [
    # WFS, Voltage, ArcLength, ArcControl, MemoryNumber -> the slot's fields -> input registers 6..9
    ([380, 253, 0, 0, 9], (380, 253, 0, 0), [380, 253, 0, 0]),
    ([390, 254, 100, 25, 0], (390, 254, 500, 500), [390, 254, 100, 25]),
    ([350, 250, 250, 60, 3], (350, 250, 1000, 1000), [350, 250, 200, 50]),
    ([360, 251, 200, 50, 3], (360, 251, 1000, 1000), [360, 251, 200, 50]),
    ([370, 252, 123, 37, 3], (370, 252, 615, 740), [370, 252, 123, 37]),
])
def test_weld_values_reach_the_active_slot_scaled(daemon, robot, written, at_sim, read_back):
    since = daemon.bus.mark()
    robot.write_hr(0, written)
    fields = dict(zip(("wireSpeed", "voltage", "arcLength", "arcControl"), at_sim))
    state = sim_waits(daemon, lambda s: s["presets"] == fields, since)
    assert state is not None, daemon.bus.sim_state()["presets"]
    # A memory number outside 1..8 selects nothing.
    assert state["activeSlot"] == 3
    assert robot.wait_ir(6, read_back) == read_back
    assert robot.ir(10, 1) == [3]
    assert robot.hr(0, 5) == written


def test_a_slot_chosen_elsewhere_is_replaced_by_the_robots_memory_number(daemon, robot):
    proc = daemon.proc
    assert robot.hr(4, 1) == [3]
    reads = count_lines(proc, "HandleReadPSCommand slot list request success.")
    since = daemon.bus.mark()
    daemon.bus.sim({"activeSlot": 5})
    assert sim_waits(daemon, lambda s: s["activeSlot"] == 5, since) is not None
    assert sim_waits(daemon, lambda s: s["activeSlot"] == 3, since) is not None
    assert robot.wait_ir(10, [3]) == [3]
    assert robot.hr(0, 5) == [370, 252, 123, 37, 3]
    # The memory change ends with a read of the slot's sequence values; once
    # it is answered, it can no longer overwrite what the next test writes.
    assert wait_for(lambda: count_lines(proc, "HandleReadPSCommand slot list request success.") > reads, WAIT)


@pytest.mark.parametrize("written,read_back", [
    # above the limits; ProfilePulseMode 7 is off, CraterMode 2 is off (two-way)
    ([1, 400, 2, 123, 1, 234, 500, 250, 150, 150, 7, 2, 17, 0, 400, 1, 12, 55, 199, 120, 345, 50],
     [1, 300, 2, 123, 1, 234, 440, 200, 100, 100, 0, 0, 17, 0, 300, 1, 12, 55, 199, 120, 345, 30]),
    # below the limits; the modes at their first settings
    ([0, 0, 1, 0, 2, 0, 5, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0],
     [0, 1, 1, 0, 2, 0, 10, 0, 1, 1, 1, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0]),
])
def test_sequence_values_reach_the_power_source_with_their_limits(daemon, robot, written, read_back):
    robot.write_hr(500, written)
    # The power source's answer to the write shows in the input registers.
    assert robot.wait_ir(500, read_back) == read_back
    # The robot's block keeps what it wrote.
    assert robot.hr(500, 22) == written
    # A fresh read of the slot gives the same.
    assert sequence_at_power_source(daemon.bus, range(5, 27)) == read_back


def test_program_selection_and_an_already_active_program(daemon, robot):
    proc, bus = daemon.proc, daemon.bus
    assert robot.ir(11, 4) == PROGRAM_IDS[1]  # slot 3 carries program 1
    sent = count_lines(proc, "SendProgramCommands: Published program command:")

    since = bus.mark()
    robot.write_hr(1000, PROGRAM_IDS[2])
    state = sim_waits(daemon, lambda s: s["program"]["processCode"] == 4367, since)
    assert state is not None, "the program was not selected"
    assert state["activeSlot"] == 3 and state["program"]["number"] == 2
    assert robot.wait_ir(11, PROGRAM_IDS[2]) == PROGRAM_IDS[2]
    assert robot.wait_hr(1000, NO_REQUEST) == NO_REQUEST
    assert count_lines(proc, "SendProgramCommands: Published program command:") == sent + 1

    # The same program again: handled (the block resets) without a command.
    robot.write_hr(1000, PROGRAM_IDS[2])
    assert robot.wait_hr(1000, NO_REQUEST) == NO_REQUEST
    assert count_lines(proc, "SendProgramCommands: Published program command:") == sent + 1


def test_unknown_program_is_sent_refused_and_changes_nothing(daemon, robot):
    proc, bus = daemon.proc, daemon.bus
    refused = count_lines(proc, "command request failed/not handled - cmd type: 4")
    since = bus.mark()
    robot.write_hr(1000, [4, 8, 8, 18])
    assert robot.wait_hr(1000, NO_REQUEST) == NO_REQUEST
    assert wait_for(lambda: count_lines(proc, "command request failed/not handled - cmd type: 4") == refused + 1,
                    WAIT)
    assert proc.wait_line("HandlePSProgramCommand Proc: 4 WT: 8 WS: 8 GT: 18", timeout=WAIT)
    assert robot.ir(11, 4) == PROGRAM_IDS[2]
    assert all(s["program"]["number"] == 2 for s in bus.messages("sim_power_source_state", since))


# ---- Weld flags ----------------------------------------------------------------------


@pytest.mark.parametrize("coil,bit,status,sim_flag", [
    (WELD_START, CONTACTOR_BIT, CONTACTOR_STATUS, "contactor"),
    (GAS, GAS_BIT, 2, "gas"),
    (FEED_FORWARD, FEED_FORWARD_BIT, 3, "wireFeedForward"),
    (FEED_RETRACT, FEED_RETRACT_BIT, 4, "wireRetract"),
])
def test_weld_flags_drive_the_actuators(daemon, robot, coil, bit, status, sim_flag):
    with polling(robot):
        since = daemon.bus.mark()
        robot.write_coils(0, coils(coil))
        state = sim_waits(daemon, lambda s: s[sim_flag], since)
        assert state is not None, f"{sim_flag} did not come on"
        assert state["actuatorFlags"] == bit
        assert robot.wait_di(status, True)
        if coil == WELD_START:
            assert sim_waits(daemon, lambda s: s["arcDetect"], since) is not None
            assert robot.wait_di(ARC_DETECT, True)
            preset = daemon.bus.sim_state()["presets"]["wireSpeed"]
            assert robot.wait_ir(0, [preset]) == [preset]

        since = daemon.bus.mark()
        robot.write_coils(0, coils())
        assert sim_waits(daemon, lambda s: s["actuatorFlags"] == 0 and not s["arcDetect"], since) is not None
        assert robot.wait_di(status, False)
        assert robot.wait_di(ARC_DETECT, False)
        assert robot.wait_ir(0, [0]) == [0]


def test_simulation_mode_keeps_the_contactor_off_and_echoes_weld_start(daemon, robot):
    with polling(robot):
        # Gas purge with it: the power source's answer refreshes the outputs.
        since = daemon.bus.mark()
        robot.write_coils(0, coils(SIMULATION, WELD_START, GAS))
        state = sim_waits(daemon, lambda s: s["gas"], since)
        assert state is not None
        assert state["actuatorFlags"] == GAS_BIT and not state["contactor"]
        assert robot.wait_di(ARC_DETECT, True)
        assert robot.di(CONTACTOR_STATUS, 1) == [False]
        assert not any(s["contactor"] or s["arcDetect"] for s in daemon.bus.messages("sim_power_source_state", since))

        since = daemon.bus.mark()
        robot.write_coils(0, coils(SIMULATION))
        assert sim_waits(daemon, lambda s: s["actuatorFlags"] == 0, since) is not None
        assert robot.wait_di(ARC_DETECT, False)


def test_simulation_mode_echoes_weld_start_by_itself(daemon, robot):
    with polling(robot):
        robot.write_coils(0, coils(SIMULATION, WELD_START))
        assert robot.wait_di(ARC_DETECT, True, timeout=3)
        robot.write_coils(0, coils(SIMULATION))
        assert robot.wait_di(ARC_DETECT, False, timeout=3)


def test_error_indication_blocks_every_weld_output(daemon, robot):
    bus = daemon.bus
    bus.sim({"error": True, "errorCode": 77})
    try:
        assert robot.wait_di(ERROR, True)
        assert robot.wait_ir(16, [77]) == [77]
        with polling(robot):
            since = bus.mark()
            # Touch enable with it: the touch-sense output shows the flags were taken.
            robot.write_coils(0, coils(GAS, FEED_FORWARD, TOUCH_ENABLE))
            assert robot.wait_di(TOUCH_ENABLED, True)
            assert robot.di(2, 3) == [False, False, False]
            assert robot.di(CONTACTOR_STATUS, 1) == [False]
            assert all(s["actuatorFlags"] == 0 for s in bus.messages("sim_power_source_state", since))
            robot.write_coils(0, coils())
            assert robot.wait_di(TOUCH_ENABLED, False)
    finally:
        bus.sim({"error": False})
    assert robot.wait_di(ERROR, False)
    assert robot.wait_ir(16, [0]) == [0]


# ---- Touch sense ---------------------------------------------------------------------


def hardware_waits(daemon, predicate, since):
    return daemon.bus.wait("sim_hardware_state", predicate, since=since)


@pytest.mark.parametrize("flags", [coils(TOUCH_ENABLE, WELD_START), coils(), coils(WELD_START)],
                         ids=["enable-and-weld-start", "nothing", "weld-start"])
def test_touch_enable_output_follows_enable_and_not_weld_start(daemon, robot, flags):
    with polling(robot):
        since = daemon.bus.mark()
        robot.write_coils(0, coils(TOUCH_ENABLE))
        assert hardware_waits(daemon, lambda s: s["touchEnable"], since) is not None
        assert robot.wait_di(TOUCH_ENABLED, True)

        since = daemon.bus.mark()
        robot.write_coils(0, flags)
        assert hardware_waits(daemon, lambda s: not s["touchEnable"], since) is not None
        assert robot.wait_di(TOUCH_ENABLED, False)
        robot.write_coils(0, coils())
        assert wait_for(lambda: daemon.bus.sim_state()["actuatorFlags"] == 0, WAIT)


def test_touch_is_detected_only_while_enabled(daemon, robot):
    bus = daemon.bus
    with polling(robot):
        since = bus.mark()
        robot.write_coils(0, coils(TOUCH_ENABLE))
        assert hardware_waits(daemon, lambda s: s["touchEnable"], since) is not None
        assert robot.wait_di(TOUCH_ENABLED, True)
        assert robot.di(TOUCH_DETECTED, 1) == [False]

        bus.hardware({"touched": True})
        assert robot.wait_di(TOUCH_DETECTED, True)
        bus.hardware({"touched": False})
        assert robot.wait_di(TOUCH_DETECTED, False)

        since = bus.mark()
        robot.write_coils(0, coils())
        assert hardware_waits(daemon, lambda s: not s["touchEnable"], since) is not None
        assert robot.wait_di(TOUCH_ENABLED, False)
        since = bus.mark()
        bus.hardware({"touched": True})
        assert hardware_waits(daemon, lambda s: s["touched"], since) is not None
        # Enabling now brings no touch: the input's edge came while disabled.
        robot.write_coils(0, coils(TOUCH_ENABLE))
        assert robot.wait_di(TOUCH_ENABLED, True)
        assert robot.di(TOUCH_DETECTED, 1) == [False]
        bus.hardware({"touched": False})
        robot.write_coils(0, coils())
        assert robot.wait_di(TOUCH_ENABLED, False)


# ---- Fail-safe -----------------------------------------------------------------------


def test_a_robot_that_disconnects_has_its_flags_turned_off(daemon):
    proc, bus = daemon.proc, daemon.bus
    robot = daemon.robot()
    try:
        robot.show_weld_commands_off()
        with polling(robot):
            since = bus.mark()
            assert write_coils_until_seen(daemon, robot, coils(GAS, FEED_FORWARD, TOUCH_ENABLE),
                                          lambda s: s["actuatorFlags"] == GAS_BIT | FEED_FORWARD_BIT) is not None
            assert hardware_waits(daemon, lambda s: s["touchEnable"], since) is not None
        since, printed = bus.mark(), len(proc.out())
    finally:
        robot.close()
    assert sim_waits(daemon, lambda s: s["actuatorFlags"] == 0, since) is not None
    assert hardware_waits(daemon, lambda s: not s["touchEnable"], since) is not None
    assert wait_for(lambda: line_index(proc, "Robot client disconnect - turn off weld commands.", printed), WAIT)

    again = daemon.robot()
    try:
        assert again.coils() == coils()
    finally:
        again.close()


@pytest.mark.parametrize("silent_poll", [None, 5], ids=["no-requests", "only-invalid-addresses"])
def test_a_silent_robot_has_its_flags_turned_off(daemon, robot, silent_poll):
    proc, bus = daemon.proc, daemon.bus
    with polling(robot):
        since = bus.mark()
        robot.write_coils(0, coils(GAS, FEED_RETRACT))
        assert sim_waits(daemon, lambda s: s["actuatorFlags"] == GAS_BIT | FEED_RETRACT_BIT, since) is not None
    # Still connected, but no served request for longer than the activity
    # time-out: holding register 5 lies in a gap and answers exception 2.
    since, printed = bus.mark(), len(proc.out())
    if silent_poll is not None:
        robot.start_polling(silent_poll)
    assert sim_waits(daemon, lambda s: s["actuatorFlags"] == 0, since) is not None
    robot.stop_polling()
    assert wait_for(lambda: line_index(proc, "Robot client comm activity down - turn off weld commands.", printed),
                    WAIT)
    assert robot.coils() == coils()
    # Talking again, the robot is served as before once the daemon has seen
    # its commands off.
    robot.show_weld_commands_off()
    with polling(robot):
        since = bus.mark()
        robot.write_coils(0, coils(GAS))
        assert sim_waits(daemon, lambda s: s["actuatorFlags"] == GAS_BIT, since) is not None
        robot.write_coils(0, coils())
        assert sim_waits(daemon, lambda s: s["actuatorFlags"] == 0, since) is not None


def test_a_new_connection_starts_with_all_weld_flags_off(daemon, robot):
    bus = daemon.bus
    with polling(robot):
        since = bus.mark()
        robot.write_coils(0, coils(GAS))
        assert sim_waits(daemon, lambda s: s["gas"], since) is not None
        since = bus.mark()
        second = daemon.robot()
        try:
            assert sim_waits(daemon, lambda s: s["actuatorFlags"] == 0, since) is not None
            assert robot.coils() == coils()
            assert second.coils() == coils()
        finally:
            second.close()


# ---- Bus handlers --------------------------------------------------------------------


def memory_slot_reply(bus):
    since = bus.mark()
    bus.pub("req_powersource_memory_slot_request", "PSMemorySlot", {})
    reply = bus.wait("powersource_memory_slot_request", since=since)
    assert reply is not None, "no memory-slot reply"
    return reply


def test_memory_slot_request_answers_from_the_captured_presets(daemon):
    # Slot 3 was captured again after its program changed.
    assert memory_slot_reply(daemon.bus) == {"memory": 3, "programs": slot_programs({3: PROGRAM_IDS[2]})}


@pytest.mark.parametrize("present,done,path,shown", [
    (True, False, "/run/media/sda1", "USB Present: 1, USB Done: 0, USB Path: /run/media/sda1"),
    (False, True, "", "USB Present: 0, USB Done: 1, USB Path: "),
])
def test_usb_detection_is_reported(daemon, present, done, path, shown):
    line = "Automation: USB Detection - " + shown
    count = daemon.proc.out().count(line)
    daemon.bus.pub("usb_detction", "USBDetection", {"present": present, "done": done, "path": path})
    assert wait_for(lambda: daemon.proc.out().count(line) == count + 1, WAIT)


def feedback_reply(bus):
    since = bus.mark()
    bus.pub("req_powersource_machine_feedback_request", "PSFeedback", {})
    reply = bus.wait("powersource_machine_feedback_request", since=since)
    assert reply is not None, "no feedback reply"
    return reply


def test_feedback_request_is_answered_also_while_disconnected(daemon, robot):
    bus, proc = daemon.bus, daemon.proc
    live = feedback_reply(bus)
    assert live["connected"] is True
    values = live["values"]
    weld_fb = robot.ir(0, 17)
    # memory, presets and program as the robot reads them
    assert values[7] == 3 == weld_fb[10]
    assert [values[22], values[20], values[21] + 100, values[23] + 25] == weld_fb[6:10]
    assert [values[8], values[9], values[18], values[10]] == PROGRAM_IDS[2]

    with polling(robot):
        since = bus.mark()
        robot.write_coils(0, coils(GAS))
        assert sim_waits(daemon, lambda s: s["gas"], since) is not None
        live = feedback_reply(bus)
        assert live["weldFlags"] == [False, False, False, True]

        runs = count_lines(proc, RUN_LINE)
        since = bus.mark()
        bus.sim({"connected": False})
        try:
            assert sim_waits(daemon, lambda s: not s["connected"], since) is not None
            assert robot.wait_di(PS_CONNECTED, False)
            assert robot.di(READY, 1) == [False]
            assert feedback_reply(bus) == live
        finally:
            since = bus.mark()
            bus.sim({"connected": True})
        # Back to Run through a new memory cycle, which ends on slot 3 again.
        assert wait_for(lambda: count_lines(proc, RUN_LINE) == runs + 1, 60)
        assert robot.wait_di(READY, True)
        slots = distinct([s["activeSlot"] for s in bus.messages("sim_power_source_state", since) if s["connected"]])
        assert slots == [3, 1, 2, 3, 4, 5, 6, 7, 8, 3]
        assert robot.ir(10, 1) == [3]
        # The robot's gas flag is still set, but the returning power source
        # starts with its actuators off until the robot writes them again.
        assert robot.coils() == coils(GAS)
        assert bus.sim_state()["actuatorFlags"] == 0
        robot.write_coils(0, coils())


def test_units_and_market_are_read_again_when_the_power_source_returns(daemon, robot):
    bus, proc = daemon.bus, daemon.proc
    runs = count_lines(proc, RUN_LINE)
    since = bus.mark()
    bus.sim({"connected": False})
    assert sim_waits(daemon, lambda s: not s["connected"], since) is not None
    bus.sim({"metric": True, "market": "EU"})
    bus.sim({"connected": True})
    assert wait_for(lambda: count_lines(proc, RUN_LINE) == runs + 1, 60)
    assert robot.wait_ir(1000, [1, 1]) == [1, 1]
    # Wire feed speeds in cm/min: the power source's in/min x 2.54 to the nearest, and back.
    in_cm = (bus.sim_state()["presets"]["wireSpeed"] * 254 + 50) // 100
    assert robot.wait_ir(6, [in_cm]) == [in_cm]
    since = bus.mark()
    robot.write_hr(0, [762] + robot.hr(1, 3))
    assert sim_waits(daemon, lambda s: s["presets"]["wireSpeed"] == 300, since) is not None


def test_service_mode_requests_are_answered_once_each_in_service_mode(daemon):
    bus, proc = daemon.bus, daemon.proc
    since = bus.mark()
    bus.pub(SERVICE_CHANNEL, "CanKavenorUpdateCode", {"code": 5})
    assert proc.wait_line("Automation: Request Service Mode - FW Update Failure code received: 5", timeout=WAIT)
    assert proc.wait_line("Automation: Request Service Mode - Accepted - entering service mode", timeout=WAIT)
    assert bus.wait("can_kavenor_update_reply", since=since) == {"code": 1}
    assert bus.sim_state()["systemMode"] == 3, "answered before the power source reported service mode"
    assert bus.wait("api_error", since=since) == KAVENOR_UPDATING

    # A second request is answered as well, once.
    since = bus.mark()
    bus.pub(SERVICE_CHANNEL, "CanKavenorUpdateCode", {"code": 0})
    assert bus.wait("can_kavenor_update_reply", since=since) == {"code": 1}
    assert bus.wait("api_error", since=since) == KAVENOR_UPDATING
    memory_slot_reply(bus)
    assert bus.messages("can_kavenor_update_reply", since) == [{"code": 1}]
    assert count_lines(proc, "Request Service Mode - Accepted") == 2


# ---- Configuration file and a failed self test -----------------------------------------


@pytest.fixture(scope="module")
def configured(tmp_path_factory):
    """A daemon with a configuration file, without fw_printenv (the boot
    command check fails: an internal fault) and with metric units."""
    config = '{"modbusEnabled":"1","eipEnabled":"0","robotModel":"1"}'
    with running_daemon(tmp_path_factory.mktemp("configured"), dict(SCENARIO, metric=True, market="EU"), CHANNELS,
                        config=config, bootcmd=None, verbosity=3, ready_line=None) as d:
        yield d


def test_configuration_with_modbus_enabled_and_a_failed_self_test(configured):
    bus, proc = configured.bus, configured.proc
    # Before the monitor declares the carrier link timed out, a request is
    # not considered.
    assert proc.wait_line("Automation: AutomationModuleThread priority: ", timeout=60)
    since = bus.mark()
    bus.pub(SERVICE_CHANNEL, "CanKavenorUpdateCode", {"code": 0})
    assert proc.wait_line("receivePowerSourceToEnterServiceModeRequest: Internal Fault: 1 CorProc Connected: 0 "
                          "CoProc Connected TO: 0", timeout=WAIT)
    assert proc.wait_line("AutomationMonitor:: CoProc NOT connected timeout!", timeout=WAIT)
    assert bus.messages("can_kavenor_update_reply", since) == []

    assert proc.wait_line(MODBUS_LINE, timeout=90)
    robot = configured.robot()
    try:
        assert robot.wait_di(READY, True)
        # metric, EU, internal fault and boot-environment fault
        assert robot.wait_ir(1000, [1, 1, 0x0005]) == [1, 1, 0x0005]
    finally:
        robot.close()

    # Refused with code 2 alone, every time: service mode never becomes active.
    for code in (0, 3):
        since = bus.mark()
        bus.pub(SERVICE_CHANNEL, "CanKavenorUpdateCode", {"code": code})
        assert bus.wait("can_kavenor_update_reply", since=since) == {"code": 2}
        feedback_reply(bus)
        assert bus.messages("api_error", since) == []
    assert count_lines(proc, "Request Service Mode - Rejected due to internal BRX fault - code 2") == 2
    assert count_lines(proc, "Request Service Mode - FW Update Failure code received: 3") == 1
    assert bus.sim_state()["requestedMode"] != 3


def test_metric_sequence_write_keeps_the_wire_speeds_the_robot_left_alone(configured):
    bus = configured.bus
    wire_speeds = [8, 10]  # RunInWFS, StartWFS
    # The power source's 150 and 250 in/min, in cm/min on the bus and in the
    # holding registers.
    in_cm = [381, 635]
    assert sequence_at_power_source(bus, wire_speeds) == in_cm
    robot = configured.robot()
    try:
        assert [robot.hr(503)[0], robot.hr(505)[0]] == in_cm
        robot.write_hr(501, [7])  # PreflowTime only
        assert robot.wait_ir(501, [7]) == [7]
        assert sequence_at_power_source(bus, wire_speeds) == in_cm
        assert [robot.ir(503)[0], robot.ir(505)[0]] == in_cm
    finally:
        robot.close()


def test_configuration_with_modbus_as_a_number_starts_no_listener(tmp_path):
    with running_daemon(tmp_path, SCENARIO, CHANNELS, config='{"modbusEnabled":1}', ready_line=RUN_LINE) as d:
        # The listener would start in the pass that enters Run, before this line.
        assert d.proc.wait_line(MODBUS_LINE, timeout=2) is None
        assert d.proc.wait_line("Mb listener", timeout=0) is None
        with socket.socket() as s:
            s.settimeout(3)
            with pytest.raises(ConnectionRefusedError):
                s.connect(("127.0.0.1", d.port))

"""The real daemon against its simulated power source, driven over the bus
with kavenor-bus: power-source commands, feedback, connection status, weld
commands, disconnection, and the files for the web pages.

One daemon start serves the whole module (its start-up takes seconds by
design); the checks run in order on it."""

import json
import subprocess
import time

import pytest

from harness import BUS, DAEMON, Process, scratch_root, start_broker, wait_for

GOOD_BOOTCMD = "bootcmd=if run loadscript; then source ${loadaddr};fi;"
WAIT = 15          # bound of one bus answer; normally met in milliseconds
READY_WAIT = 60    # start-up: 2 s pause, 5 s command-server delay, slower under sanitizers

SCENARIO = {
    "timings": {"connectDelayMs": 300},
    "metric": False,
    "market": "US",
    "activeSlot": 1,
    "programs": [
        {"processCode": 4360, "processMode": 49284, "wireType": 100, "wireSize": 35, "gas": 1020,
         "partNumber": 70001},
        {"processCode": 4367, "wireType": 6000, "wireSize": 45, "gas": 120, "partNumber": 70002},
    ],
    "slots": [
        {"number": 1, "program": 1, "wireSpeed": 300, "voltage": 235, "arcLength": 500, "arcControl": 500},
        {"number": 3, "program": 1, "wireSpeed": 410, "voltage": 262, "arcLength": 550, "arcControl": 600},
    ],
    "machineInfo": {"firmwarePart": "PYTEST-FW-1", "programSet": "PSET-T", "programLibrary": "PLIB-T",
                    "tokenRevision": 23, "ampsClass": 350, "maxOutputCurrent": None},
    "partList": {"parts": [{"partNumber": 123456, "revision": 0x0443, "type": 24},
                           {"partNumber": 654321, "revision": 0x0020, "type": 40}]},
}

FIRMWARE_INFO = {"Firmware": "9.1.2", "CarrierApp": "1.0", "CarrierBoot": "1.1", "UbootVersion": "2020.04-t"}

CHANNELS = ["powersource_command_response", "powersource_machine_feedback", "power_source_connection",
            "sim_power_source_state"]

# Feedback value positions (PSFeedback_e).
MEMORY, PROCESS, WIRE_TYPE, GAS, WIRE_SIZE = 7, 8, 9, 10, 18
PRESET_VOLTAGE, PRESET_ARC_LENGTH, PRESET_WFS, PRESET_ARC_CONTROL = 20, 21, 22, 23


class Bus:
    """A kavenor-bus subscriber on the channels above, and publishing helpers."""

    def __init__(self, socket, env):
        self.socket, self.env = str(socket), env
        self.sub = Process([BUS, "sub", socket, *CHANNELS], env=env)
        if not self.sub.wait_line("subscribed to", timeout=WAIT, stream="err"):
            raise RuntimeError("kavenor-bus sub did not subscribe: " + "\n".join(self.sub.err()))

    def mark(self):
        return len(self.sub.out())

    def wait(self, channel, predicate=lambda data: True, since=0, timeout=WAIT):
        """The data of the first message on channel after mark `since` that satisfies predicate."""
        def find():
            for line in self.sub.out()[since:]:
                message = json.loads(line)
                if message["channel"] == channel and predicate(message["data"]):
                    return message["data"]
            return None
        return wait_for(find, timeout)

    def pub(self, channel, type_name, data):
        result = subprocess.run([str(BUS), "pub", self.socket, channel, type_name, json.dumps(data)],
                                env=self.env, capture_output=True, text=True, timeout=WAIT)
        assert result.returncode == 0, result.stderr

    def command(self, data, type_name="PSCommandBase"):
        since = self.mark()
        self.pub("powersource_command_request", type_name, data)
        return since

    def request(self, channel, type_name, data):
        result = subprocess.run([str(BUS), "request", self.socket, channel, type_name, json.dumps(data),
                                 "--timeout", str(WAIT)],
                                env=self.env, capture_output=True, text=True, timeout=WAIT + 5)
        assert result.returncode == 0, result.stderr
        return json.loads(result.stdout)

    def stop(self):
        self.sub.stop()


def item(key, value, label=""):
    return {"label": label, "key": key, "value": value, "valid": True}


def values_of(command):
    return {v["key"]: v["value"] for v in command["values"] if v["valid"]}


@pytest.fixture(scope="module")
def daemon(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("power_source")
    root, env = scratch_root(tmp, bootcmd=GOOD_BOOTCMD)
    (root / "srv/www").mkdir(parents=True)
    (root / "Kavenor").mkdir(parents=True, exist_ok=True)
    (root / "Kavenor/firmware.info").write_text(json.dumps(FIRMWARE_INFO))
    scenario = tmp / "scenario.json"
    scenario.write_text(json.dumps(SCENARIO))
    env["AUTOMATION_SIM"] = str(scenario)

    broker, socket = start_broker(root, env)
    bus = Bus(socket, env)
    proc = Process([DAEMON, "-f", "-v", "1"], env=env)
    try:
        # The command server has read the configuration and built the
        # program library once the power source was ready.
        assert proc.wait_line("Automation: PSPrograms - File Closed.", timeout=READY_WAIT), "\n".join(proc.out())
        # The state machine has cycled through the memories and runs: from
        # here on only the tests' commands change the power source.
        assert proc.wait_line("Automation: Modbus TCP Thread started ...", timeout=READY_WAIT), "\n".join(proc.out())
        yield root, bus, proc
        bus.pub("power_down_status", "PowerDownStatus", {"source": "pytest", "description": "end of module"})
        assert proc.wait(timeout=WAIT) == 0, "\n".join(proc.err()[-200:])
    finally:
        proc.stop()
        bus.stop()
        broker.stop()
    assert proc.sanitizer_reports() == []
    assert broker.sanitizer_reports() == []


def feedback(bus, predicate=lambda data: True, timeout=WAIT):
    """Asks for the feedback until an answer satisfies predicate; returns that answer."""
    deadline = time.monotonic() + timeout
    while True:
        since = bus.command({"commandType": 3})
        data = bus.wait("powersource_machine_feedback", since=since)
        assert data is not None, "no feedback answered the request"
        if predicate(data) or time.monotonic() > deadline:
            assert predicate(data), data
            return data
        time.sleep(0.05)


def sim_state(bus):
    """The simulated power source's state as it is now."""
    since = bus.mark()
    bus.pub("sim_power_source_control", "JsonMessage", {"report": True})
    state = bus.wait("sim_power_source_state", since=since)
    assert state is not None
    return state


def test_files_for_the_web_pages(daemon):
    root, _, _ = daemon
    info_path = root / "srv/www/auto_tl_info.json"
    assert wait_for(info_path.exists, WAIT)
    info = json.loads(info_path.read_text())
    assert list(info) == ["AutoTrellanWeldFirmwares", "AutoTrellanWeldSystemSummary", "AutoTrellanWeld_Brx_BIST"]
    assert info["AutoTrellanWeldFirmwares"] == {"WeldControlPN": "123456AB3", "BRX_CoProcessorPN": "654321A",
                                                "BRX_SOMAppVer": "9.1.2", "BRX_SOMUbootVer": "2020.04-t"}
    assert info["AutoTrellanWeldSystemSummary"] == {"FirmwarePart ": "PYTEST-FW-1", "ProgramSet ": "PSET-T",
                                                    "ProgramLibrary ": "PLIB-T", "TokenRevision": 23,
                                                    "AmpsClass": 350}
    assert info["AutoTrellanWeld_Brx_BIST"] == {"InternalFaultCheck ": "Pass", "SDCardCheck ": "Pass",
                                                "EnvironmentCheck ": "Pass"}

    for folder in ("Kavenor", "srv/www"):
        library = json.loads((root / folder / "programs_lib.json").read_text())
        assert [(p["PROC"], p["WT"], p["WS"], p["GT"]) for p in library["Programs"]] == [(0, 0, 1, 2), (1, 1, 3, 7)]
        debug = json.loads((root / folder / "programs_lib_debug.json").read_text())
        assert len(debug["Programs"]) == 2


def test_connection_status_and_feedback(daemon):
    _, bus, _ = daemon
    since = bus.command({"commandType": 6})
    assert bus.wait("power_source_connection", since=since) == {"connected": True}

    data = feedback(bus)
    assert data["connected"] is True
    values = data["values"]
    assert values[MEMORY] == 1
    assert (values[PRESET_WFS], values[PRESET_VOLTAGE], values[PRESET_ARC_LENGTH], values[PRESET_ARC_CONTROL]) == \
        (300, 235, 0, 0)
    assert (values[PROCESS], values[WIRE_TYPE], values[WIRE_SIZE], values[GAS]) == (0, 0, 1, 2)


def test_write_and_read_commands_round_trip(daemon):
    _, bus, _ = daemon
    write = {"commandType": 2, "publishResponse": True,
             "values": [item(0, 350, "WFS"), item(1, 245, "Voltage"), item(2, 550, "ArcLength")]}
    since = bus.command(write, "PSCommand")
    state = bus.wait("sim_power_source_state", lambda d: d["presets"]["wireSpeed"] == 350, since=since)
    assert state is not None, "the write did not reach the power source"
    assert state["presets"]["voltage"] == 245 and state["presets"]["arcLength"] == 550
    response = bus.wait("powersource_command_response", lambda d: d["commandType"] == 2, since=since)
    assert response is not None
    assert response["responseValid"] is True
    assert values_of(response) == {0: 350, 1: 245, 2: 110}  # arc length reads back divided by 5

    read = {"commandType": 0, "publishResponse": True,
            "values": [item(0, 0, "WFS"), item(1, 0, "Voltage"), item(3, 0, "ArcControl"), item(4, 0, "MemoryNumber")]}
    since = bus.command(read, "PSCommand")
    response = bus.wait("powersource_command_response", lambda d: d["commandType"] == 0, since=since)
    assert response is not None
    assert response["responseValid"] is True
    assert values_of(response) == {0: 350, 1: 245, 3: 25}  # key 4 has no field: marked invalid

    values = feedback(bus, lambda d: d["values"][PRESET_WFS] == 350)["values"]
    assert values[PRESET_VOLTAGE] == 245 and values[PRESET_ARC_LENGTH] == 10


def test_memory_and_program_selection(daemon):
    _, bus, _ = daemon
    since = bus.command({"commandType": 5, "values": [item(4, 3, "MemoryNumber")]}, "PSCommand")
    assert bus.wait("sim_power_source_state", lambda d: d["activeSlot"] == 3, since=since) is not None
    values = feedback(bus, lambda d: d["values"][MEMORY] == 3)["values"]
    assert (values[PRESET_WFS], values[PRESET_VOLTAGE], values[PRESET_ARC_LENGTH], values[PRESET_ARC_CONTROL]) == \
        (410, 262, 10, 5)

    program = {"commandType": 4, "values": [item(0, 1, "Proc"), item(1, 1, "WT"), item(2, 3, "WS"), item(3, 7, "GT")]}
    since = bus.command(program, "PSProgramCommand")
    state = bus.wait("sim_power_source_state", lambda d: d["program"]["processCode"] == 4367, since=since)
    assert state is not None, "the program was not selected"
    assert state["activeSlot"] == 3 and state["program"]["wireType"] == 6000
    values = feedback(bus, lambda d: d["values"][PROCESS] == 1)["values"]
    assert (values[WIRE_TYPE], values[WIRE_SIZE], values[GAS]) == (1, 3, 7)


def test_weld_commands_drive_the_actuators(daemon):
    _, bus, _ = daemon
    off = {"value": False, "valid": False}
    since = bus.mark()
    bus.pub("powersource_weld_command_request", "PSWeldCommand",
            {"commandType": 2, "flags": [{"value": True, "valid": True}, off, off, {"value": True, "valid": True}]})
    state = bus.wait("sim_power_source_state", lambda d: d["actuatorFlags"] == 0x0108, since=since)
    assert state is not None, "the actuator flags did not reach the power source"
    assert state["contactor"] is True and state["gas"] is True
    assert bus.wait("sim_power_source_state", lambda d: d["arcDetect"], since=since) is not None

    reply = bus.request("powersource_weld_command_request", "PSWeldCommand", {"commandType": 0})
    assert reply["data"]["responseReady"] is True
    assert [(f["value"], f["valid"]) for f in reply["data"]["flags"]] == \
        [(True, True), (False, True), (False, True), (True, True)]
    feedback(bus, lambda d: d["weldFlags"] == [True, False, False, True])

    since = bus.mark()
    bus.pub("powersource_weld_command_request", "PSWeldCommand",
            {"commandType": 2, "flags": [{"value": False, "valid": True}, off, off, {"value": False, "valid": True}]})
    assert bus.wait("sim_power_source_state", lambda d: d["actuatorFlags"] == 0, since=since) is not None


def test_disconnect_and_reconnect(daemon):
    root, bus, proc = daemon
    since = bus.mark()
    bus.pub("powersource_weld_command_request", "PSWeldCommand",
            {"commandType": 2, "flags": [{"value": False, "valid": False}] * 3 + [{"value": True, "valid": True}]})
    assert bus.wait("sim_power_source_state", lambda d: d["gas"], since=since) is not None

    info_path = root / "srv/www/auto_tl_info.json"
    info_path.unlink()
    since = bus.mark()
    bus.pub("sim_power_source_control", "JsonMessage", {"connected": False})
    assert bus.wait("sim_power_source_state", lambda d: not d["connected"], since=since) is not None
    since = bus.command({"commandType": 6})
    assert bus.wait("power_source_connection", since=since) == {"connected": False}

    since = bus.mark()
    bus.pub("sim_power_source_control", "JsonMessage", {"connected": True})
    assert bus.wait("sim_power_source_state", lambda d: d["connected"] and d["ready"], since=since) is not None
    assert feedback(bus)["connected"] is True
    # Had the shim kept its actuator word, it would have sent it again by now.
    assert sim_state(bus)["actuatorFlags"] == 0, "the actuators start off after a reconnection"
    assert feedback(bus)["weldFlags"] == [False, False, False, False]
    since = bus.command({"commandType": 6})
    assert bus.wait("power_source_connection", since=since) == {"connected": True}
    # The machine summary counts the new connection: the file is built again.
    assert wait_for(info_path.exists, WAIT)
    # Becoming ready again rebuilds the program library.
    assert wait_for(lambda: proc.out().count("Automation: PSPrograms - File Closed.") == 2, WAIT)

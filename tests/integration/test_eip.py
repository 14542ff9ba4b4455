"""The daemon's EtherNet/IP adapter from a robot controller's side, against
real peers: st-ethernet-ip's I/O scanner and explicit client, tshark's
dissectors and raw encapsulation sockets.

The daemon runs in a network namespace on eth0 (MAC 02:00:11:22:33:44),
the peers in a second one. One daemon start serves the module up to the
restart check; the restarted daemon (no configuration file: Modbus too)
serves the rest. Each check leaves the weld flags off and closes what it
opened."""

import contextlib
import gzip
import re
import socket
import struct
import subprocess

import pytest

from eip_harness import (EIP_RUNNING_LINE, connected_scanner, LIST_IDENTITY, LIST_SERVICES, MBPOLL, REGISTER, SEND_RR_DATA,
                         SERIAL, SERVICES_ITEM, SETTINGS_FILE, WAIT, Capture, EncapClient, NetnsPair, Scanner,
                         crc16_modbus, encap, encap_reply, explicit, explicit_ok, rr_data, settings_record,
                         skip_reason, vendor_id)
from harness import BUILD, wait_for
from robot_harness import count_lines, running_daemon

pytestmark = pytest.mark.skipif(skip_reason() is not None, reason=skip_reason() or "")

EIP_ONLY = '{"modbusEnabled":"0","eipEnabled":"1"}'
SHUTTING_LINE = "Shutting EIP Thread now."

# Two programs; the robot's ids (Proc, WT, WS, GT) are (0, 0, 1, 2) and (1, 1, 3, 7),
# so their program status words are 2 << 8 | 1 = 513 and 1 << 13 | 7 << 8 | 1 << 4 | 3 = 10003.
PROGRAMS = [
    {"processCode": 4360, "processMode": 49284, "wireType": 100, "wireSize": 35, "gas": 1020, "partNumber": 70001},
    {"processCode": 4367, "wireType": 6000, "wireSize": 45, "gas": 120, "partNumber": 70002},
]
PROGRAM_STATUS = {1: 513, 2: 10003}
SLOT_PROGRAM = {1: 1, 2: 2, 3: 1, 4: 1, 5: 2, 6: 1, 7: 2, 8: 1}
SCENARIO = {
    "timings": {"connectDelayMs": 300},
    "metric": False,
    "market": "US",
    "activeSlot": 2,
    "programs": PROGRAMS,
    "slots": [{"number": n, "program": SLOT_PROGRAM[n], "wireSpeed": 300 + n, "voltage": 200 + n,
               "arcLength": 500, "arcControl": 500} for n in range(1, 9)],
}
CHANNELS = ["sim_power_source_state", "sim_hardware_state", "powersource_command_response", "automation_diagnostics",
            "automation_event"]

# Output assembly 112, word 0.
FEED_RETRACT, FEED_FORWARD, GAS_PURGE, SIMULATION, WELD_START, TOUCH_ENABLE = 0x2, 0x4, 0x8, 0x10, 0x200, 0x800
# Input assemblies 100/101, word 0.
ARC_DETECT, RETRACT_STATUS, FORWARD_STATUS, GAS_STATUS, ERROR, CONTACTOR, TOUCH_ENABLED = (
    0x1, 0x2, 0x4, 0x8, 0x100, 0x200, 0x800)
# The simulated power source's actuator flags.
CONTACTOR_BIT, GAS_BIT, FEED_FORWARD_BIT, FEED_RETRACT_BIT = 0x0008, 0x0100, 0x0800, 0x4000

# Weld values the robot sends (words 1..4) and what the power source's slot then holds:
# arc length = voltage x 2 / 10 = 50 (x 5 there), arc control 37 (x 20 there).
WELD_VALUES = [380, 253, 37, 3]
SLOT3_PRESETS = {"wireSpeed": 380, "voltage": 253, "arcLength": 250, "arcControl": 740}


def outputs(flags=0, values=WELD_VALUES, get=0, set_id=0, value=0):
    """The 12 words of assembly 112."""
    return [flags, *values, 0, 0, 0, get, set_id, value, 0]


# ---- The daemon and its namespaces ----------------------------------------------------


class Adapter:
    """The daemon in namespace A under one scratch root, restartable."""

    def __init__(self, tmp, pair):
        self.tmp, self.pair = tmp, pair
        self.root = tmp / "root"
        self.settings = self.root / SETTINGS_FILE
        self._stack = contextlib.ExitStack()
        self.daemon = None
        self.config = None

    def start(self, config):
        self.config = config
        self.daemon = self._stack.enter_context(running_daemon(
            self.tmp, SCENARIO, CHANNELS, config=config, ready_line=EIP_RUNNING_LINE, wrap=self.pair.daemon_prefix(),
            # eth0 and port 502: the daemon's built-in interface and port
            env_changes={"AUTOMATION_IFACE": None, "AUTOMATION_MODBUS_PORT": None}))

    def restart(self, config):
        """Shuts the daemon down (a clean exit is checked) and starts it again on the same root."""
        self._stack.close()
        self._stack = contextlib.ExitStack()
        (self.root / "var/kavenor.unix").unlink(missing_ok=True)
        self.start(config)

    def close(self):
        self._stack.close()


@pytest.fixture(scope="module")
def adapter(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("eip")
    pair = NetnsPair()
    adapter = Adapter(tmp, pair)
    try:
        # A settings file with a wrong CRC (and a time-out of 999) before the first start.
        adapter.settings.parent.mkdir(parents=True)
        record = settings_record(999)
        adapter.settings.write_bytes(record[:10] + bytes([record[10] ^ 0xFF, record[11]]))
        adapter.start(EIP_ONLY)
        yield adapter
    finally:
        try:
            adapter.close()
        finally:
            pair.close()




def read_settings(path):
    data = path.read_bytes()
    assert len(data) == 12, data.hex()
    size, counter, timeout, crc = struct.unpack("<IIHH", data)
    return {"size": size, "timeout": timeout, "crc_ok": crc == crc16_modbus(data[:10])}


def sim_waits(adapter, predicate, since):
    """The first state the simulated power source published after mark since that satisfies predicate."""
    return adapter.daemon.bus.wait("sim_power_source_state", predicate, since=since)


def sim_becomes(adapter, predicate):
    """Asks the simulated power source for its state until it satisfies predicate; returns the last one."""
    last = []

    def check():
        last[:] = [adapter.daemon.bus.sim_state()]
        return predicate(last[0])
    wait_for(check, WAIT, interval=0.1)
    return last[0]


# ---- Settings file and explicit messaging -------------------------------------------------


def test_a_corrupted_settings_file_is_replaced_by_defaults(adapter):
    assert read_settings(adapter.settings) == {"size": 12, "timeout": 120, "crc_ok": True}
    (timeout,) = explicit_ok(adapter.pair, "get:0xF5:1:13")
    assert timeout["hex"] == "7800"


def eds_entries(text):
    """The `Key = fields;` entries of an EDS, comments removed, fields split at commas."""
    plain = re.sub(r"\$[^\n]*", "", text)
    return {key: [f.strip().strip('"') for f in value.split(",")]
            for key, value in re.findall(r"(\w+)\s*=\s*([^;]*);", plain)}


def test_identity_list_identity_and_the_eds_file(adapter, tmp_path):
    pair, vendor = adapter.pair, vendor_id()
    capture = Capture(pair, tmp_path / "explicit.pcapng")
    try:
        identity = {
            "get:1:1:1": struct.pack("<H", vendor).hex(),
            "get:1:1:2": "2b00",            # device type 43
            "get:1:1:3": "0100",            # product code 1
            "get:1:1:4": "025a",            # revision 2.90
            "get:1:1:6": "44332211",        # serial: bytes 2..5 of the MAC
            "get:1:1:7": "0c" + b"Auto Trellan".hex(),
        }
        results = explicit_ok(pair, *identity, "get:0x37:200:6", "get:0x37:200:7", "upload:0x37:200")
        assert {r["op"]: r["hex"] for r in results[:len(identity)]} == identity

        size, checksum, upload = results[len(identity):]
        eds_gz = bytes.fromhex(upload["hex"])
        assert struct.unpack("<I", bytes.fromhex(size["hex"]))[0] == len(eds_gz)
        assert struct.unpack("<H", bytes.fromhex(checksum["hex"]))[0] == upload["checksum"]
        assert (sum(eds_gz) + upload["checksum"]) % 0x10000 == 0
        text = gzip.decompress(eds_gz).decode("ascii")
        built = BUILD / "eip/device/AutomationModule.eds"
        if built.exists():
            assert text == built.read_text()
        entries = eds_entries(text)
        assert {k: entries[k][0] for k in ("VendCode", "ProdType", "ProdCode", "MajRev", "MinRev", "ProdName")} == {
            "VendCode": str(vendor), "ProdType": "43", "ProdCode": "1", "MajRev": "2", "MinRev": "90",
            "ProdName": "Auto Trellan"}
        assert {n: int(entries[f"Assem{n}"][2]) for n in (100, 101, 112, 113)} == {100: 18, 101: 22, 112: 24, 113: 10}

        # ListIdentity over UDP: the same identity, with eth0's address.
        with contextlib.closing(pair.socket(kind=socket.SOCK_DGRAM)) as udp:
            udp.settimeout(3)
            udp.sendto(encap(LIST_IDENTITY), (pair.daemon_ip, 44818))
            reply, _ = udp.recvfrom(600)
        command, length, _, status, _, _ = struct.unpack_from("<HHII8sI", reply)
        assert (command, status, length) == (LIST_IDENTITY, 0, len(reply) - 24)
        count, kind, item_length, version = struct.unpack_from("<HHHH", reply, 24)
        family, port, address = struct.unpack_from(">HH4s", reply, 32)
        fields = struct.unpack_from("<HHHBBHIB", reply, 48)
        name_length = fields[-1]
        name = reply[63:63 + name_length]
        assert (count, kind, item_length, version) == (1, 0x0C, len(reply) - 30, 1)
        assert (family, port, socket.inet_ntoa(address)) == (2, 44818, pair.daemon_ip)
        assert fields[:5] + fields[6:7] == (vendor, 43, 1, 2, 90, SERIAL)
        assert name == b"Auto Trellan" and len(reply) == 63 + name_length + 1
    finally:
        capture.stop()
    assert capture.problems() == []
    assert capture.fields("cip.sc == 0x4f && cip.rr == 1", "frame.number"), capture.proc.err()[-5:]


# ---- I/O with assembly 100: weld commands, status, actual values ---------------------------


class TestWeldCommandsAndStatus:
    """One scanner session (112 -> 24 bytes, 100 -> 18 bytes, RPI 10 ms) captured by tshark."""

    @pytest.fixture(scope="class")
    def session(self, adapter, tmp_path_factory):
        capture = Capture(adapter.pair, tmp_path_factory.mktemp("capture") / "io100.pcapng")
        try:
            with connected_scanner(adapter.pair) as scanner:
                yield scanner, capture
        finally:
            capture.stop()

    def test_weld_values_and_memory_number_reach_the_power_source(self, adapter, session):
        scanner, _ = session
        bus = adapter.daemon.bus
        since = bus.mark()
        scanner.write(outputs())
        assert sim_waits(adapter, lambda s: s["activeSlot"] == 3, since) is not None
        assert sim_waits(adapter, lambda s: s["presets"] == SLOT3_PRESETS, since) is not None, bus.sim_state()
        state = bus.sim_state()
        assert (state["activeSlot"], state["presets"]) == (3, SLOT3_PRESETS)

    # Command bits -> the status word, and what the simulated power source's
    # actuators then show (touch sensing: the board hardware's output).
    @pytest.mark.parametrize("flags,status,actuators,touch", [
        (GAS_PURGE, GAS_STATUS, GAS_BIT, False),
        (FEED_FORWARD, FORWARD_STATUS, FEED_FORWARD_BIT, False),
        (FEED_RETRACT, RETRACT_STATUS, FEED_RETRACT_BIT, False),
        (TOUCH_ENABLE, TOUCH_ENABLED, 0, True),
        (WELD_START, ARC_DETECT | CONTACTOR, CONTACTOR_BIT, False),
        # Simulation: arc detect is echoed, the contactor stays off.
        (SIMULATION | WELD_START, ARC_DETECT, 0, False),
        (SIMULATION | WELD_START | GAS_PURGE, ARC_DETECT | GAS_STATUS, GAS_BIT, False),
    ], ids=["gas", "feed-forward", "retract", "touch-enable", "weld-start", "simulation", "simulation-and-gas"])
    def test_command_bits_drive_the_power_source_and_come_back_as_status(self, adapter, session, flags, status,
                                                                         actuators, touch):
        scanner, _ = session
        bus = adapter.daemon.bus
        since = bus.mark()
        scanner.write(outputs(flags))
        words = scanner.wait_inputs(lambda w: w[0] == status)
        assert words[0] == status, f"status word {words[0]:#06x}, expected {status:#06x}"
        welding = flags == WELD_START
        state = sim_becomes(adapter, lambda s: s["actuatorFlags"] == actuators and s["arcDetect"] == welding)
        assert (state["actuatorFlags"], state["arcDetect"]) == (actuators, welding)
        if touch:
            assert bus.wait("sim_hardware_state", lambda s: s["touchEnable"], since=since) is not None
        if welding:
            # Actual wire feed speed while welding: the slot's preset.
            assert scanner.wait_inputs(lambda w: w[1] == 380)[1] == 380
        if flags & SIMULATION:
            assert not any(s["contactor"] or s["arcDetect"] for s in bus.messages("sim_power_source_state", since))

        since = bus.mark()
        scanner.write(outputs())
        assert scanner.wait_inputs(lambda w: w[0] == 0 and w[1] == 0)[:2] == [0, 0]
        state = sim_becomes(adapter, lambda s: s["actuatorFlags"] == 0 and not s["arcDetect"])
        assert (state["actuatorFlags"], state["arcDetect"]) == (0, False)
        if touch:
            assert bus.wait("sim_hardware_state", lambda s: not s["touchEnable"], since=since) is not None

    def test_error_code_and_error_bit(self, adapter, session):
        scanner, _ = session
        bus = adapter.daemon.bus
        bus.sim({"error": True, "errorCode": 77})
        try:
            words = scanner.wait_inputs(lambda w: w[0] == ERROR and w[4] == 77)
            assert (words[0], words[4]) == (ERROR, 77)
        finally:
            bus.sim({"error": False})
        words = scanner.wait_inputs(lambda w: w[0] == 0 and w[4] == 0)
        assert (words[0], words[4]) == (0, 0)

    def test_the_capture_decodes_cleanly(self, adapter, session):
        scanner, capture = session
        scanner.stop()
        capture.stop()
        assert capture.problems() == []
        # Not vacuous: the Forward_Open exchange and the cyclic data in both directions are there.
        assert capture.fields("cip.sc == 0x54 && cip.rr == 0", "frame.number")
        assert capture.fields("cip.sc == 0x54 && cip.rr == 1 && cip.genstat == 0", "frame.number")
        directions = {line.split("\t")[0] for line in capture.fields("cipio", "ip.src")}
        assert directions == {adapter.pair.daemon_ip, adapter.pair.peer_ip}


@pytest.mark.parametrize("how", ["stops-sending", "killed"])
def test_a_scanner_that_goes_away_has_the_weld_flags_turned_off(adapter, how):
    scanner = Scanner(adapter.pair)
    try:
        assert scanner.wait_connected()
        since = adapter.daemon.bus.mark()
        scanner.write(outputs(WELD_START | GAS_PURGE))
        assert sim_waits(adapter, lambda s: s["contactor"] and s["gas"], since) is not None
        assert scanner.wait_inputs(lambda w: w[0] & CONTACTOR)[0] & CONTACTOR

        since, mark = adapter.daemon.bus.mark(), scanner.mark()
        if how == "killed":
            scanner.kill()
        else:
            scanner.run(False)
        assert sim_waits(adapter, lambda s: s["actuatorFlags"] == 0 and not s["arcDetect"], since) is not None
        if how == "stops-sending":
            # The adapter timed the connection out and stopped producing.
            assert scanner.wait_event("disconnected", since=mark) is not None
    finally:
        scanner.stop()


def scanner_tcp_ports(pair):
    """The local ports of the peer namespace's TCP connections to the adapter."""
    out = subprocess.run([*pair.peer_prefix(), "ss", "-Htn", "state", "established", "dst", f"{pair.daemon_ip}:44818"],
                         capture_output=True, text=True, timeout=10, check=True).stdout
    return {int(line.split()[-2].rsplit(":", 1)[1]) for line in out.splitlines()}


def test_the_diagnostics_show_the_scanners_connection_while_it_lasts(adapter):
    bus = adapter.daemon.bus
    since = bus.mark()
    with connected_scanner(adapter.pair, rpi=20) as scanner:
        def shown(d):
            return d["link"]["fieldbus"] == "ethernetip" and d["link"]["ethernetip"]["connectionDetails"]
        first = bus.wait("automation_diagnostics", shown, since=since)
        assert first is not None
        eip = first["link"]["ethernetip"]
        assert eip["rpiUs"] == 20000 and eip["otId"] != 0 and eip["toId"] != 0
        address, port = first["link"]["peer"].rsplit(":", 1)
        assert address == adapter.pair.peer_ip and int(port) in scanner_tcp_ports(adapter.pair)
        connected = bus.wait("automation_event", lambda e: e["kind"] == "robot_connected", since=since)
        assert connected is not None and connected["peer"] == first["link"]["peer"]
        # The counters grow on the same connection.
        grown = bus.wait("automation_diagnostics", lambda d: shown(d) and
                         d["link"]["ethernetip"]["otId"] == eip["otId"] and
                         d["link"]["ethernetip"]["received"] > eip["received"] and
                         d["link"]["ethernetip"]["sent"] > eip["sent"], since=since)
        assert grown is not None, bus.messages("automation_diagnostics", since)[-1]["link"]
        left = bus.mark()
    gone = bus.wait("automation_diagnostics", lambda d: not d["link"]["ethernetip"]["connectionDetails"], since=left)
    assert gone is not None
    assert gone["link"]["peer"] == "" and gone["link"]["ethernetip"]["otId"] == 0
    assert gone["link"]["ethernetip"]["received"] == 0


# ---- I/O with assembly 101: memory number, program status, parameter codes ----------------


class TestAssembly101:
    """One scanner session with inputs 101 (22 bytes)."""

    @pytest.fixture(scope="class")
    def scanner(self, adapter):
        with connected_scanner(adapter.pair, input=(101, 22)) as scanner:
            yield scanner

    def test_memory_number_and_program_status_words(self, adapter, scanner):
        for memory in (4, 2):
            since = adapter.daemon.bus.mark()
            scanner.write(outputs(values=[380, 253, 37, memory]))
            program = PROGRAM_STATUS[SLOT_PROGRAM[memory]]
            words = scanner.wait_inputs(lambda w: w[9] == memory and w[10] == program)
            assert (words[9], words[10]) == (memory, program)
            assert sim_waits(adapter, lambda s: s["activeSlot"] == memory, since) is not None

    def pcode(self, scanner, expected, **command):
        """Writes a p-code request and waits for words 6/7; first a request
        with another answer, so the wait cannot pass on the previous one."""
        neutral = (102, 1) if expected == (0, 0) else (0, 0)
        scanner.write(outputs(values=[380, 253, 37, 2], get=neutral[0]))
        assert tuple(scanner.wait_inputs(lambda w: tuple(w[6:8]) == neutral)[6:8]) == neutral
        scanner.write(outputs(values=[380, 253, 37, 2], **command))
        return tuple(scanner.wait_inputs(lambda w: tuple(w[6:8]) == expected)[6:8])

    # Set, then get, of the sequence p-codes; the power source's keys
    # 7/8 RunInMode/RunInWFS, 20/21 RetractEnable/RetractDistance, 15 ProfilePulseMode.
    @pytest.mark.parametrize("pcode,value,read_back,at_power_source", [
        (801, 2 << 10 | 20, 2 << 10 | 50, {7: 2, 8: 50}),
        (801, 2 << 10 | 600, 2 << 10 | 500, {7: 2, 8: 500}),
        (801, 1 << 10 | 300, 1 << 10, {7: 1, 8: 0}),
        (801, 3 << 10 | 300, 0, {7: 0, 8: 0}),
        (802, 1 << 10 | 16, 1 << 10 | 15, {20: 1, 21: 15}),
        (802, 1 << 10, 1 << 10 | 1, {20: 1, 21: 1}),
        (802, 9, 0, {20: 0, 21: 0}),
        (803, 1, 1, {15: 1}),
        (803, 2, 0, {15: 0}),
    ])
    def test_sequence_pcodes_round_trip_through_the_power_source(self, adapter, scanner, pcode, value, read_back,
                                                                 at_power_source):
        assert self.pcode(scanner, (pcode, read_back), set_id=pcode, value=value) == (pcode, read_back)
        keys = list(at_power_source)
        assert adapter.daemon.bus.sequence_at_power_source(keys) == list(at_power_source.values())
        assert self.pcode(scanner, (pcode, read_back), get=pcode) == (pcode, read_back)

    @pytest.mark.parametrize("value,program,read_back", [
        (513, 1, 513),
        (10003, 2, 10003),
        # Proc 2, GT 3, WT 1, WS 4: no such program, so the power source keeps program 2.
        (17172, 2, 10003),
    ])
    def test_program_pcode_selects_the_program(self, adapter, scanner, value, program, read_back):
        assert self.pcode(scanner, (800, read_back), set_id=800, value=value) == (800, read_back)
        assert self.pcode(scanner, (800, read_back), get=800) == (800, read_back)
        assert scanner.inputs()[10] == read_back
        assert sim_becomes(adapter, lambda s: s["program"]["number"] == program)["program"]["number"] == program

    @pytest.mark.parametrize("command,expected", [
        ({"set_id": 629, "value": 7}, (629, 7)),
        ({"get": 629}, (629, 0)),
        ({"get": 102}, (102, 1)),
        ({"get": 100}, (0, 0)),
        ({"set_id": 100, "value": 5}, (100, 5)),
        ({"set_id": 999, "value": 5}, (0, 0)),
        ({"get": 4242}, (0, 0)),
        ({"set_id": 629, "value": 9, "get": 102}, (629, 9)),  # a set wins over a get
    ])
    def test_echoed_and_unknown_pcodes(self, scanner, command, expected):
        assert self.pcode(scanner, expected, **command) == expected


# ---- Malformed encapsulation over raw sockets ----------------------------------------------


GET_VENDOR = bytes.fromhex("0e03 2001 2401 3001")
REGISTER_DATA = bytes.fromhex("01000000")


def forward_open(t_to_o_id=0x10DCC836, serial=0x2610):
    """The I/O Forward_Open exactly as st-ethernet-ip sends it (RPI 10 ms, 112/100)."""
    return (bytes.fromhex("5402 2006 2401 037d 00000000") + struct.pack("<IH", t_to_o_id, serial)
            + bytes.fromhex("3333 3713 0000 0300 0000 1027 0000 1e48 1027 0000 1448 0109 3404 0000 0000 0000 0000"
                            "2004 2480 2c70 2c64"))


def forward_close(serial=0x2610):
    return (bytes.fromhex("4e02 2006 2401 037d") + struct.pack("<H", serial)
            + bytes.fromhex("3333 37130000 0300 2004 2480 2c70"))


def rr_reply(session, reply):
    return encap_reply(SEND_RR_DATA, session, 0, struct.pack("<IHHHHHH", 0, 0, 2, 0, 0, 0x00B2, len(reply)) + reply)


# name, registered first, request(mine, other), expected reply(mine, other), closes;
# the statuses are those of tests/eip/EncapsulationTest.cpp and ConnectionTest.cpp.
MALFORMED = [
    ("unsupported command", True,
     lambda m, o: encap(0x0099, m), lambda m, o: encap_reply(0x0099, m, 0x0001), False),
    ("unregistered session handle", False,
     lambda m, o: encap(SEND_RR_DATA, 0xDEADBEEF, rr_data(GET_VENDOR)),
     lambda m, o: encap_reply(SEND_RR_DATA, 0xDEADBEEF, 0x0064), False),
    ("session handle of another connection", False,
     lambda m, o: encap(SEND_RR_DATA, o, rr_data(GET_VENDOR)), lambda m, o: encap_reply(SEND_RR_DATA, o, 0x0064), False),
    ("second RegisterSession", True,
     lambda m, o: encap(REGISTER, 0, REGISTER_DATA), lambda m, o: encap_reply(REGISTER, 0, 0x0001, REGISTER_DATA),
     False),
    ("RegisterSession version 2", False,
     lambda m, o: encap(REGISTER, 0, bytes.fromhex("02000000")),
     lambda m, o: encap_reply(REGISTER, 0, 0x0069, REGISTER_DATA), False),
    ("CPF item count larger than the items", True,
     lambda m, o: encap(SEND_RR_DATA, m, rr_data(GET_VENDOR, count=3)),
     lambda m, o: encap_reply(SEND_RR_DATA, m, 0x0003), False),
    ("item length past the end", True,
     lambda m, o: encap(SEND_RR_DATA, m, bytes.fromhex("00000000 0a00 0200 0000 0000 b200 0c00") + GET_VENDOR),
     lambda m, o: encap_reply(SEND_RR_DATA, m, 0x0003), False),
    ("length beyond the receive buffer", True,
     lambda m, o: encap(SEND_RR_DATA, m, length=5000), lambda m, o: encap_reply(SEND_RR_DATA, m, 0x0065), True),
    ("zero-length Forward_Open", True,
     lambda m, o: encap(SEND_RR_DATA, m, rr_data(bytes.fromhex("5402 2006 2401"))),
     lambda m, o: rr_reply(m, bytes.fromhex("d4001300")), False),
    ("Forward_Open one byte short", True,
     lambda m, o: encap(SEND_RR_DATA, m, rr_data(forward_open()[:41])),
     lambda m, o: rr_reply(m, bytes.fromhex("d4001300")), False),
    ("Forward_Close that matches nothing", True,
     lambda m, o: encap(SEND_RR_DATA, m, rr_data(forward_close())),
     lambda m, o: rr_reply(m, bytes.fromhex("ce000101 0701 1026 3333 37130000 0000")), False),
]


@pytest.mark.parametrize("registered,message,reply,closes", [case[1:] for case in MALFORMED],
                         ids=[case[0] for case in MALFORMED])
def test_malformed_messages_get_their_status(adapter, registered, message, reply, closes):
    vendor_reply = bytes.fromhex("8e000000") + struct.pack("<H", vendor_id())
    other = EncapClient(adapter.pair)
    client = EncapClient(adapter.pair)
    try:
        other.register()
        if registered:
            client.register()
        mine, theirs = client.session, other.session
        assert client.exchange(message(mine, theirs)) == reply(mine, theirs)
        assert client.closed(timeout=1 if not closes else WAIT) == closes
        if not closes:
            # Still usable: a session answers a request, a connection without one lists services.
            if client.session:
                assert client.request(GET_VENDOR) == vendor_reply
            else:
                assert client.exchange(encap(LIST_SERVICES)) == encap_reply(LIST_SERVICES, 0, 0, SERVICES_ITEM)
        # The other connection's session is untouched.
        assert other.request(GET_VENDOR) == vendor_reply
    finally:
        client.close()
        other.close()


def test_many_list_services_in_one_datagram_get_one_reply(adapter):
    with contextlib.closing(adapter.pair.socket(kind=socket.SOCK_DGRAM)) as udp:
        udp.settimeout(3)
        udp.sendto(encap(LIST_SERVICES) * 150, (adapter.pair.daemon_ip, 44818))
        assert udp.recvfrom(4096)[0] == encap_reply(LIST_SERVICES, 0, 0, SERVICES_ITEM)
        udp.settimeout(1)
        with pytest.raises(socket.timeout):
            udp.recvfrom(4096)


def test_an_eleventh_connection_is_closed_at_once_with_out_of_sockets(adapter):
    listed = encap_reply(LIST_SERVICES, 0, 0, SERVICES_ITEM)
    before = count_lines(adapter.daemon.proc, "Out of sockets!")
    clients = []
    try:
        for _ in range(10):
            clients.append(EncapClient(adapter.pair))
            assert clients[-1].exchange(encap(LIST_SERVICES)) == listed, f"connection {len(clients)}"
        eleventh = EncapClient(adapter.pair)
        clients.append(eleventh)
        assert eleventh.closed(timeout=WAIT)
        assert wait_for(lambda: count_lines(adapter.daemon.proc, "Out of sockets!") == before + 1, WAIT)
        assert clients[0].exchange(encap(LIST_SERVICES)) == listed
    finally:
        for c in clients:
            c.close()

    # Closed connections free their places.
    def served():
        with contextlib.closing(EncapClient(adapter.pair)) as again:
            return again.exchange(encap(LIST_SERVICES), timeout=1) == listed
    assert wait_for(served, WAIT, interval=0.2)
    assert count_lines(adapter.daemon.proc, "Out of sockets!") == before + 1


# ---- Restart: the inactivity time-out persists; Modbus takes over ------------------------


def test_inactivity_timeout_is_range_checked_and_survives_a_restart(adapter):
    pair = adapter.pair
    results, run = explicit(pair, "set:0xF5:1:13:100e", "get:0xF5:1:13", "set:0xF5:1:13:110e", "get:0xF5:1:13")
    assert [(r["ok"], r.get("hex"), r.get("generalStatus")) for r in results] == [
        (True, "", None), (True, "100e", None), (False, None, 9), (True, "100e", None)], run.stdout + run.stderr
    assert read_settings(adapter.settings) == {"size": 12, "timeout": 3600, "crc_ok": True}

    # Without a configuration file from here on: Modbus starts as well.
    adapter.restart(None)
    assert read_settings(adapter.settings) == {"size": 12, "timeout": 3600, "crc_ok": True}
    (timeout,) = explicit_ok(pair, "get:0xF5:1:13")
    assert timeout["hex"] == "100e"


def mbpoll(pair):
    """One read of input register 0 from namespace B; connects and disconnects."""
    return subprocess.run([*pair.peer_prefix(), MBPOLL, "-m", "tcp", "-a", "1", "-0", "-1", "-t", "3", "-r", "0",
                           "-c", "1", "-o", "3", pair.daemon_ip], capture_output=True, text=True, timeout=30)


def test_the_first_modbus_client_stops_ethernet_ip_for_good(adapter):
    if adapter.config is not None:
        adapter.restart(None)
    proc = adapter.daemon.proc
    scanner = Scanner(adapter.pair)
    try:
        assert scanner.wait_connected()
        assert scanner.wait_inputs(lambda w: True) is not None
        assert SHUTTING_LINE not in proc.out()

        mark = scanner.mark()
        first = mbpoll(adapter.pair)
        assert first.returncode == 0, first.stdout + first.stderr
        assert proc.wait_line(SHUTTING_LINE, timeout=WAIT)
        assert scanner.wait_event("disconnected", since=mark) is not None

        # The Modbus client has gone; the scanner keeps trying to connect, in vain.
        mark = scanner.mark()
        assert scanner.wait_event("connected", since=mark, timeout=5) is None
        results, _ = explicit(adapter.pair, "get:1:1:1", timeout=5)
        assert not any(r["ok"] for r in results), results
        assert count_lines(proc, SHUTTING_LINE) == 1
        # Modbus still serves.
        second = mbpoll(adapter.pair)
        assert second.returncode == 0, second.stdout + second.stderr
    finally:
        scanner.stop()

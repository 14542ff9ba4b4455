"""The real daemon's board links against carrier-sim on a pseudo-terminal at
the scratch root's /dev/ttymxc3, with the broker and the simulated
coprocessor: the carrier link coming up and going down ("hal_status"), the
status-indicator byte following the daemon's state, the SPI link starting
only after the carrier link, the power-fail notice ending the daemon, a HAL
version 7 carrier, a carrier that sends packets of its own at random moments
(also while the daemon waits for an Ack), and a daemon without a carrier.

One daemon start serves the HAL 8 group; its checks run in order on it and
the last one ends it with a power failure. Every process is started here
and stopped by its PID; every wait is bounded."""

import json
import os
import signal
import subprocess
import threading
import time

import pytest
from pymodbus.client import ModbusTcpClient

from harness import BUILD, BUS, DAEMON, Process, log_lines, scratch_root, start_broker, wait_for

SIM = BUILD / "carrier-sim"
GOOD_BOOTCMD = "bootcmd=if run loadscript; then source ${loadaddr};fi;"
SLOW = bool(os.environ.get("AM_SANITIZE"))
WAIT = 40 if SLOW else 15          # bound of one expected event; normally met in well under a second
READY_WAIT = 90 if SLOW else 45    # start-up: 2 s pause, power-source connection, state machine to Run
SCENARIO = {"timings": {"connectDelayMs": 300}}

LINK_UP = "Automation: Carrier Comm Status - LinkActive: 1 LinkInit: 1"
LINK_DOWN = "Automation: Carrier Comm Status - LinkActive: 0 LinkInit: 1"

# Indicator bits on the wire.
CLIENT, COMM, TOUCH, READY, SERVICE, FAULT, USB_DONE, INTERNAL = (1 << n for n in range(8))


class CarrierSim(Process):
    """carrier-sim with its stdin open for commands."""

    def __init__(self, link, *options, env=None):
        self.args = [str(SIM), "--link", str(link), *map(str, options)]
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.PIPE, env=env, text=True)
        self.stdout, self.stderr = [], []
        self._lock = threading.Lock()
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.stdout), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr), daemon=True)]
        for r in self._readers:
            r.start()
        if not self.wait_line("ready link=", timeout=WAIT):
            self.stop()
            raise RuntimeError("carrier-sim did not start: " + "\n".join(self.err()))

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def mark(self):
        return len(self.out())

    def indicators(self, since=0):
        return [int(line.split()[1], 16) for line in self.out()[since:] if line.startswith("indicators ")]

    def wait_indicator(self, value, since=0, timeout=WAIT):
        """Waits for the indicator byte value reported after mark since."""
        return wait_for(lambda: value in self.indicators(since), timeout)


class HalStatus:
    """A kavenor-bus subscriber on "hal_status"."""

    def __init__(self, socket, env):
        self.sub = Process([BUS, "sub", socket, "hal_status"], env=env)
        if not self.sub.wait_line("subscribed to", timeout=WAIT, stream="err"):
            raise RuntimeError("kavenor-bus sub did not subscribe: " + "\n".join(self.sub.err()))

    def values(self):
        return [json.loads(line)["data"]["linkActive"] for line in self.sub.out()]

    def wait_count(self, count, timeout=WAIT):
        return wait_for(lambda: len(self.values()) >= count, timeout)


def publish(env, socket, channel, type_name, data):
    result = subprocess.run([str(BUS), "pub", str(socket), channel, type_name, json.dumps(data)], env=env,
                            capture_output=True, text=True, timeout=WAIT)
    assert result.returncode == 0, result.stderr


def prepare_root(tmp):
    root, env = scratch_root(tmp, bootcmd=GOOD_BOOTCMD)
    (root / "dev").mkdir()
    (root / "srv/www").mkdir(parents=True)
    scenario = tmp / "scenario.json"
    scenario.write_text(json.dumps(SCENARIO))
    env["AUTOMATION_SIM"] = str(scenario)
    return root, env


def stop_all(*processes):
    for p in processes:
        if p is not None:
            p.stop()
    for p in processes:
        if p is not None:
            assert p.sanitizer_reports() == [], p.args[0]


def index_of(lines, text):
    return next(i for i, line in enumerate(lines) if text in line)


def read_arc_values(client):
    """Input registers 1 and 2: ActualArcVoltage, ActualArcCurrent."""
    reply = client.read_input_registers(1, 2, slave=1)
    assert not reply.isError(), reply
    return reply.registers


class Linked:
    def __init__(self, root, env, socket, sim, daemon, hal):
        self.root, self.env, self.socket, self.sim, self.daemon, self.hal = root, env, socket, sim, daemon, hal

    def pub(self, channel, type_name, data):
        publish(self.env, self.socket, channel, type_name, data)

    def modbus(self):
        assert self.daemon.wait_line("Automation: Mb listener Start - ", timeout=READY_WAIT), "no Modbus listener"
        client = ModbusTcpClient("127.0.0.1", port=int(self.env["AUTOMATION_MODBUS_PORT"]), timeout=5)
        assert client.connect()
        return client


@pytest.fixture(scope="module")
def linked(tmp_path_factory):
    root, env = prepare_root(tmp_path_factory.mktemp("board_links"))
    broker, socket = start_broker(root, env)
    hal = sim = daemon = None
    try:
        hal = HalStatus(socket, env)
        sim = CarrierSim(root / "dev/ttymxc3", "--indicator-changes", env=env)
        daemon = Process([DAEMON, "-f", "-v", "1"], env=env)
        yield Linked(root, env, socket, sim, daemon, hal)
    finally:
        stop_all(daemon, sim, hal and hal.sub, broker)


def test_link_comes_up_and_is_published(linked):
    assert linked.daemon.wait_line(LINK_UP, timeout=WAIT), "\n".join(linked.daemon.out())
    assert linked.hal.wait_count(1)
    assert linked.hal.values()[0] is True
    # Steps 9 to 11 of the start-up, with the priority lines at verbosity 1
    # (the link threads' own lines may come in between).
    steps = ["Automation:  Create coproc spi link thread", "Automation: serial_link_thread",
             "Automation: serial_link_thread priority: 0", "Automation: Min and max priority: 1 99",
             "Automation: main thread priority: 0"]
    assert linked.daemon.wait_line(steps[-1], timeout=READY_WAIT)
    out = linked.daemon.out()
    positions = [out.index(line) for line in steps]
    assert positions == sorted(positions), out
    assert out.index("Automation: serialLinkThreadHandler - Wait a few moments before using UART") < out.index(LINK_UP)


def test_spi_link_starts_after_the_carrier_link(linked):
    daemon = linked.daemon
    assert daemon.wait_line("Automation: CoprocSpiLink: Init Success.", timeout=WAIT)
    out = daemon.out()
    launched = index_of(out, "Automation: CoprocSpiLink::ThreadRun Launched.")
    assert launched < index_of(out, LINK_UP) < index_of(out, "Automation: CoprocSpiLink: Init Success.")


def test_indicators_follow_the_daemon_state(linked):
    sim = linked.sim
    assert linked.daemon.wait_line("Automation: AutomationMonitor - PS Connected and ready!", timeout=READY_WAIT)
    assert sim.wait_indicator(READY), sim.out()

    since = sim.mark()
    linked.pub("usb_detction", "USBDetection", {"present": True, "done": False, "path": "/run/media/sda1"})
    assert sim.wait_indicator(0x00, since), sim.indicators(since)
    since = sim.mark()
    linked.pub("usb_detction", "USBDetection", {"present": True, "done": True, "path": "/run/media/sda1"})
    assert sim.wait_indicator(READY | USB_DONE, since), sim.indicators(since)
    since = sim.mark()
    linked.pub("usb_detction", "USBDetection", {"present": False, "done": False, "path": ""})
    assert sim.wait_indicator(READY, since), sim.indicators(since)


def test_modbus_client_bits_and_arc_values(linked):
    sim = linked.sim
    linked.pub("sim_hardware_control", "JsonMessage", {"spi": {"measure": {"voltage": 234, "current": 1500}}})
    since = sim.mark()
    client = linked.modbus()
    try:
        # The coprocessor's tenths of an ampere arrive divided by 10.
        assert wait_for(lambda: read_arc_values(client) == [234, 150], WAIT), read_arc_values(client)
        # A connected, polling robot client lights bits 0 and 1.
        def polled_until_lit():
            read_arc_values(client)
            return (READY | CLIENT | COMM) in sim.indicators(since)
        assert wait_for(polled_until_lit, WAIT), sim.indicators(since)
    finally:
        client.close()
    since = sim.mark()
    assert sim.wait_indicator(READY, since), sim.indicators(since)


def test_silence_takes_the_link_down_after_five_seconds(linked):
    sim, daemon, hal = linked.sim, linked.daemon, linked.hal
    published = len(hal.values())
    sim.command("silence")
    silenced = time.monotonic()
    assert hal.wait_count(published + 1, timeout=WAIT + 5)
    elapsed = time.monotonic() - silenced
    assert hal.values()[published] is False
    # The link counts down 5000 ms of measured time from the last answer.
    assert elapsed > 4.0, elapsed
    assert daemon.wait_line(LINK_DOWN, timeout=WAIT)

    # With the carrier link down the SPI link holds the arc values at 0.
    client = linked.modbus()
    try:
        assert wait_for(lambda: read_arc_values(client) == [0, 0], WAIT), read_arc_values(client)
        sim.command("resume")
        assert hal.wait_count(published + 2)
        assert hal.values()[published + 1] is True
        assert sum(line == LINK_UP for line in daemon.out()) == 2
        assert wait_for(lambda: read_arc_values(client) == [234, 150], WAIT), read_arc_values(client)
    finally:
        client.close()


def test_service_mode_lights_bit_4(linked):
    sim = linked.sim
    since = sim.mark()
    linked.pub("request_power_source_to_enter_service_mode_for_update", "CanKavenorUpdateCode", {"code": 1})
    assert linked.daemon.wait_line("Automation: Request Service Mode - Accepted - entering service mode", timeout=WAIT)
    assert wait_for(lambda: any(b & SERVICE for b in sim.indicators(since)), WAIT), sim.indicators(since)
    assert all(b & FAULT == 0 for b in sim.indicators(since)), sim.indicators(since)


def test_power_fail_signal_ends_the_daemon(linked):
    sim, daemon = linked.sim, linked.daemon
    sim.proc.send_signal(signal.SIGUSR1)
    assert daemon.wait(timeout=WAIT) == 0, "\n".join(daemon.out()[-20:])
    assert sim.wait_line("powerfail sent", timeout=1)
    out = daemon.out()
    assert out.index("Automation: Automation shutting down") < out.index("Automation: Automation is down")
    messages = [line.split("], ", 1)[-1] for line in log_lines(linked.root)]
    assert "Powerdown received from Automation - Carrier indicated a power fail." in messages


def test_hal_version_7_gets_no_indicators_and_stdin_power_fail_ends_the_daemon(tmp_path):
    root, env = prepare_root(tmp_path)
    broker, socket = start_broker(root, env)
    sim = daemon = None
    try:
        sim = CarrierSim(root / "dev/ttymxc3", "--hal-version", 7, env=env)
        daemon = Process([DAEMON, "-f"], env=env)
        assert daemon.wait_line(LINK_UP, timeout=WAIT), "\n".join(daemon.out())
        assert daemon.wait_line("Carrier comm settings do not match those of SBC - Rcvd Ver: 7 Rcvd Comm Type: 1")
        # Watch the link at work while the daemon's state changes.
        assert daemon.wait_line("Automation: AutomationMonitor - PS Connected and ready!", timeout=READY_WAIT)
        since = sim.mark()
        assert wait_for(lambda: sim.out()[since:].count("heartbeat acked") >= 2, WAIT), sim.out()[since:]
        assert sim.indicators() == []
        assert not any(LINK_DOWN in line for line in daemon.out())

        sim.command("powerfail")
        assert daemon.wait(timeout=WAIT) == 0, "\n".join(daemon.out()[-20:])
        assert "Automation: Automation is down" in daemon.out()
    finally:
        stop_all(daemon, sim, broker)


def test_without_a_carrier_the_link_stays_down(tmp_path):
    root, env = prepare_root(tmp_path)
    broker, socket = start_broker(root, env)
    hal = daemon = None
    try:
        hal = HalStatus(socket, env)
        daemon = Process([DAEMON, "-f"], env=env)
        assert daemon.wait_line("LinuxSerial::OpenUart() fail", timeout=WAIT, stream="err"), daemon.err()
        assert daemon.wait_line("Automation: AutomationMonitor - PS Connected and ready!", timeout=READY_WAIT)
        publish(env, socket, "power_down_status", "PowerDownStatus", {"source": "pytest", "description": "end"})
        assert daemon.wait(timeout=WAIT) == 0
        # Published after the daemon ended: the only message on the channel.
        publish(env, socket, "hal_status", "HALStatus", {"linkActive": True})
        assert hal.wait_count(1)
        assert hal.values() == [True]
        out = daemon.out()
        assert not any("Carrier Comm Status" in line for line in out)
        assert "Automation: CoprocSpiLink::ThreadRun Launched." in out
        assert "Automation: CoprocSpiLink: Init Success." not in out
    finally:
        stop_all(daemon, hal and hal.sub, broker)


UNSOLICITED = 40


def test_unsolicited_packets_are_all_answered_and_a_power_fail_in_an_ack_wait_ends_the_daemon(tmp_path):
    """carrier-sim sends comms tests at random moments, some just before its
    Ack to an indicator command (so they reach the daemon while it waits for
    that Ack), then power-fail notices the same way: each comms test is
    answered with its own echo, none is refused, and the daemon shuts down in
    order."""
    root, env = prepare_root(tmp_path)
    broker, socket = start_broker(root, env)
    sim = daemon = None
    try:
        sim = CarrierSim(root / "dev/ttymxc3", "--unsolicited", UNSOLICITED, env=env)
        daemon = Process([DAEMON, "-f"], env=env)
        summary = sim.wait_line("unsolicited answered ", timeout=READY_WAIT)
        series = [line for line in sim.out() if line.startswith(("unsolicited", "nack"))]
        assert summary == f"unsolicited answered {UNSOLICITED} of {UNSOLICITED}", series
        answered = [line.split()[1] for line in series if line.endswith(" answered")]
        assert sorted(answered, key=int) == [str(k) for k in range(1, UNSOLICITED + 1)], series
        assert any(line.endswith(" sent before an ack") for line in series), series
        assert not any(line.startswith("nack") for line in sim.out()), sim.out()

        assert daemon.wait(timeout=WAIT) == 0, "\n".join(daemon.out()[-20:] + sim.out()[-10:])
        out = daemon.out()
        # Every power fail of the series is sent just before an indicator Ack;
        # the daemon's line for it may be folded into the once-a-second count.
        assert "powerfail acked" in sim.out(), sim.out()[-10:]
        assert out.index("Automation: Automation shutting down") < out.index("Automation: Automation is down")
        messages = [line.split("], ", 1)[-1] for line in log_lines(root)]
        assert "Powerdown received from Automation - Carrier indicated a power fail." in messages
    finally:
        stop_all(daemon, sim, broker)

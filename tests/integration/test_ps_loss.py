"""A power source lost in the middle of a weld, seen by the robot: what the
power source was doing (arc detect, contactor, gas and wire-feed status,
actual wire speed) reads 0 over Modbus and over EtherNet/IP, while presets,
program and configuration keep their values. The arc voltage and current
are the coprocessor's measurement: with the power source gone there is no
arc, and they read 0 too.

Two daemons, each under its own scratch root and broker: one serving Modbus
on loopback with carrier-sim, so the simulated coprocessor measures the arc;
one serving EtherNet/IP in a network namespace, read by st-ethernet-ip's
scanner from a second one. Every wait is bounded and polls for the state."""

import contextlib
import os

import pytest

from eip_harness import EIP_RUNNING_LINE, NetnsPair, Scanner, skip_reason
from harness import start_carrier, wait_for
from robot_harness import GOOD_BOOTCMD, RUN_LINE, polling, running_daemon

SLOW = bool(os.environ.get("AM_SANITIZE"))
WAIT = 40 if SLOW else 15  # bound of one expected state; normally met in well under a second

SCENARIO = {"timings": {"connectDelayMs": 300}}
CHANNELS = ["sim_power_source_state", "sim_hardware_state"]
EIP_ONLY = '{"modbusEnabled":"0","eipEnabled":"1"}'

# Coils: WeldStart, GasPurge, FeedForward, FeedRetract.
WELD_COILS = [False, True, True, True, True, False]
# Discrete inputs 0-4: ArcDetect, ContactorStatus, GasStatus, FeedForwardStatus, FeedRetractStatus.
LIVE_INPUTS = 5
# Input registers 0-2: ActualWFS, ActualArcVoltage, ActualArcCurrent; 3-16 and 1000-1002 outlast the loss.
ACTUALS = 3
KEPT_REGISTERS = range(3, 17)
CONFIG_REGISTERS = 1000

# Assembly 112 word 0 and assembly 100 word 0.
WELD_START, GAS_PURGE, FEED_FORWARD, FEED_RETRACT = 0x200, 0x8, 0x4, 0x2
ARC_DETECT, RETRACT_STATUS, FORWARD_STATUS, GAS_STATUS, CONTACTOR = 0x1, 0x2, 0x4, 0x8, 0x200
LIVE_BITS = ARC_DETECT | RETRACT_STATUS | FORWARD_STATUS | GAS_STATUS | CONTACTOR
# Assembly 100 words 1-3: actual wire speed, arc current, arc voltage; 4 the error code, 5 ScaledFbValue4.
ACTUAL_WORDS = slice(1, 4)


def lose_power_source(bus):
    since = bus.mark()
    bus.sim({"connected": False})
    assert bus.wait("sim_power_source_state", lambda s: not s["connected"], since=since, timeout=WAIT) is not None


# ---- Modbus, with the coprocessor measuring the arc -------------------------------------


@pytest.fixture(scope="module")
def lost_weld(tmp_path_factory):
    """A weld with every actuator on, then the power source lost; yields the
    robot (still polling) and the input registers read while welding."""
    tmp = tmp_path_factory.mktemp("modbus")
    root = tmp / "root"
    (root / "dev").mkdir(parents=True)
    carrier = start_carrier(root / "dev/ttymxc3", env=None)
    try:
        with running_daemon(tmp, SCENARIO, CHANNELS, bootcmd=GOOD_BOOTCMD, ready_line=RUN_LINE) as daemon:
            robot = daemon.robot()
            try:
                with polling(robot):
                    robot.show_weld_commands_off()
                    robot.write_coils(0, WELD_COILS)
                    assert robot.wait_di(0, True, timeout=WAIT)
                    welding = {}

                    def all_live():
                        welding["inputs"] = robot.di(0, LIVE_INPUTS)
                        welding["registers"] = robot.ir(0, 17)
                        return all(welding["inputs"]) and all(welding["registers"][:ACTUALS])
                    assert wait_for_state(all_live), welding
                    welding["config"] = robot.ir(CONFIG_REGISTERS, 3)
                    lose_power_source(daemon.bus)
                    yield robot, welding
            finally:
                robot.close()
    finally:
        carrier.stop()
    assert carrier.sanitizer_reports() == []


def wait_for_state(predicate):
    return wait_for(predicate, WAIT, interval=0.05)


def test_modbus_live_flags_and_actual_wire_speed_read_zero(lost_weld):
    robot, welding = lost_weld
    assert wait_for_state(lambda: robot.di(0, LIVE_INPUTS) == [False] * LIVE_INPUTS), robot.di(0, LIVE_INPUTS)
    assert robot.wait_ir(0, [0], timeout=WAIT) == [0]
    # Presets, memory, program, error code and configuration are kept.
    assert robot.ir(KEPT_REGISTERS.start, len(KEPT_REGISTERS)) == welding["registers"][KEPT_REGISTERS.start:]
    assert robot.ir(CONFIG_REGISTERS, 3) == welding["config"]


def test_modbus_measured_arc_voltage_and_current_read_zero(lost_weld):
    robot, _ = lost_weld
    assert robot.wait_ir(1, [0, 0], timeout=WAIT) == [0, 0]


# ---- EtherNet/IP, assembly 100 ------------------------------------------------------------


@pytest.mark.skipif(skip_reason() is not None, reason=skip_reason() or "")
def test_eip_assembly_100_live_bits_and_actual_values_read_zero(tmp_path):
    pair = NetnsPair()
    try:
        with contextlib.ExitStack() as stack:
            daemon = stack.enter_context(running_daemon(
                tmp_path, SCENARIO, CHANNELS, config=EIP_ONLY, ready_line=EIP_RUNNING_LINE,
                wrap=pair.daemon_prefix(), env_changes={"AUTOMATION_IFACE": None, "AUTOMATION_MODBUS_PORT": None}))
            scanner = Scanner(pair)
            stack.callback(scanner.stop)
            assert scanner.wait_connected(), "\n".join(scanner.proc.out() + scanner.proc.err())

            scanner.write([WELD_START | GAS_PURGE | FEED_FORWARD | FEED_RETRACT, 380, 253, 37, 3])
            welding = scanner.wait_inputs(lambda w: w[0] & LIVE_BITS == LIVE_BITS and w[1] != 0, timeout=WAIT)
            assert welding[0] & LIVE_BITS == LIVE_BITS and welding[1] != 0, welding

            lose_power_source(daemon.bus)
            gone = scanner.wait_inputs(lambda w: w[0] & LIVE_BITS == 0 and w[ACTUAL_WORDS] == [0, 0, 0],
                                       timeout=WAIT)
            assert (gone[0] & LIVE_BITS, gone[ACTUAL_WORDS]) == (0, [0, 0, 0]), gone
            # The scanner's connection stayed up throughout.
            assert scanner.events("disconnected") == [] and scanner.errors() == []
    finally:
        pair.close()

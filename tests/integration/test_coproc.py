"""The real daemon's coprocessor values as a robot reads them over Modbus:
persistent CRC errors take the coprocessor down (arc voltage and current
read 0, the carrier's fault indicator lights) until good answers come back,
and the arc current is measured only while the simulated arc burns, not
whenever the robot holds WeldStart.

One daemon with carrier-sim, the broker and the simulated coprocessor; the
checks run in order and each leaves the faults, the weld flags and the
power source's error off. Every process is started here and stopped by its
PID; every wait is bounded and polls for the value or the state."""

import os
import time

import pytest

from harness import indicator_bytes, scratch_root, start_carrier, wait_for
from robot_harness import GOOD_BOOTCMD, RUN_LINE, polling, running_daemon

SLOW = bool(os.environ.get("AM_SANITIZE"))
WAIT = 40 if SLOW else 15  # bound of one expected event; normally met in well under a second

SCENARIO = {"timings": {"connectDelayMs": 300}}
CHANNELS = ["sim_power_source_state", "sim_hardware_state"]

SPI_UP = "Automation: CSpi - Coproc Spi link status UP."
CRC_ERROR = "Automation: CSpi RX Error (!CRC: "
FAULT_BIT = 1 << 5  # indicator bit on the carrier's wire
WELD_START = 1      # coil
ERROR_INPUT = 9     # discrete input: the power source reports an error
WELD_START_BIT = 1 << 1  # of the command bits the coprocessor receives
ARC_VALUES = 1      # input registers 1 and 2: ActualArcVoltage, ActualArcCurrent
PRESETS = 0         # holding registers 0-2: WFS, Voltage, ArcLength
WFS, VOLTAGE = 300, 245
MODEL_CURRENT = (300 + 5 * WFS) // 10  # the simulated arc's tenths of an ampere, divided by 10


def coils(*on):
    return [i in on for i in range(6)]


def fault_lit(carrier):
    found = indicator_bytes(carrier)
    return bool(found) and bool(found[-1] & FAULT_BIT)


@pytest.fixture(scope="module")
def board(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("coproc")
    root, env = scratch_root(tmp, bootcmd=GOOD_BOOTCMD)
    (root / "dev").mkdir()
    (root / "srv/www").mkdir(parents=True)
    carrier = start_carrier(root / "dev/ttymxc3", "--indicator-changes", env=env)
    try:
        with running_daemon(tmp, SCENARIO, CHANNELS, ready_line=RUN_LINE) as daemon:
            assert daemon.proc.wait_line(SPI_UP, timeout=WAIT), "\n".join(daemon.proc.out()[-30:])
            # The power source is connected: no fault lit before the checks.
            assert wait_for(lambda: indicator_bytes(carrier) and not fault_lit(carrier), WAIT), \
                indicator_bytes(carrier)
            yield daemon, carrier
    finally:
        carrier.stop()
    assert carrier.sanitizer_reports() == []


def test_persistent_crc_errors_zero_the_values_and_light_the_fault_until_cleared(board):
    daemon, carrier = board
    proc, bus = daemon.proc, daemon.bus
    robot = daemon.robot()
    try:
        bus.hardware({"spi": {"measure": {"voltage": 234, "current": 1500}}})
        assert robot.wait_ir(ARC_VALUES, [234, 150]) == [234, 150]

        printed = len(proc.out())
        bus.hardware({"spi": {"badCrc": True}})
        assert robot.wait_ir(ARC_VALUES, [0, 0]) == [0, 0], "the stale values stayed in the image"
        assert wait_for(lambda: fault_lit(carrier), WAIT), indicator_bytes(carrier)
        assert sum(CRC_ERROR in line for line in proc.out()[printed:]) == 1, "the link went down once"

        printed = len(proc.out())
        bus.hardware({"spi": {"badCrc": False}})
        assert robot.wait_ir(ARC_VALUES, [234, 150]) == [234, 150]
        assert wait_for(lambda: not fault_lit(carrier), WAIT), indicator_bytes(carrier)
        assert SPI_UP in proc.out()[printed:]
    finally:
        bus.hardware({"spi": {"badCrc": False, "measure": None}})
        robot.close()


def test_weld_start_without_an_arc_measures_no_current(board):
    daemon, _ = board
    bus = daemon.bus
    robot = daemon.robot()

    def command_taken(predicate, since, timeout=WAIT):
        """Waits until the coprocessor has taken a frame whose command satisfies predicate."""
        return bus.wait("sim_hardware_state", lambda s: "spi" in s and predicate(s["spi"]["command"]),
                        since=since, timeout=timeout) is not None

    def weld_start(command):
        return bool(command["flags"] & WELD_START_BIT)

    try:
        with polling(robot):
            bus.sim({"error": True})
            assert robot.wait_di(ERROR_INPUT, True)
            since = bus.mark()
            robot.write_hr(PRESETS, [WFS, VOLTAGE, 100])
            # Written again until it holds: a write right after connecting can
            # be turned off with the previous client's departure.
            deadline = time.monotonic() + WAIT
            while not command_taken(lambda c: weld_start(c) and c["wfs"] == WFS, since, timeout=0.5):
                assert time.monotonic() < deadline, "WeldStart never reached the coprocessor"
                robot.write_coils(0, coils(WELD_START))
            # Two more frames taken, so that the image holds an answer to a
            # frame carrying WeldStart (each answer is to the frame before).
            for arc_length in (110, 120):
                since = bus.mark()
                robot.write_hr(PRESETS + 2, [arc_length])
                assert command_taken(lambda c: weld_start(c) and c["arcLength"] == arc_length, since)
            assert robot.ir(ARC_VALUES, 2) == [0, 0], "current measured with the power source in error"
            assert not bus.sim_state()["arcDetect"]

            # With the error gone a fresh WeldStart strikes the arc, which is measured.
            bus.sim({"error": False})
            assert robot.wait_di(ERROR_INPUT, False)
            since = bus.mark()
            robot.write_coils(0, coils())
            assert command_taken(lambda c: not weld_start(c), since)
            since = bus.mark()
            robot.write_coils(0, coils(WELD_START))
            assert bus.wait("sim_power_source_state", lambda s: s["arcDetect"], since=since) is not None
            assert robot.wait_ir(ARC_VALUES, [VOLTAGE, MODEL_CURRENT]) == [VOLTAGE, MODEL_CURRENT]
            robot.write_coils(0, coils())
            assert robot.wait_ir(ARC_VALUES, [0, 0]) == [0, 0], "no arc, no values"
    finally:
        bus.sim({"error": False})
        robot.close()

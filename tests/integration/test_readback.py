"""A read-back of the power source's values never undoes a robot write: a
sequence value the robot writes while a read of the sequence values is on
its way keeps the robot's value in the holding registers, and reaches the
power source."""

from robot_harness import running_daemon
from harness import wait_for

WAIT = 15
# Slot-list reads take long enough for the robot's write to be taken and
# queued while the read of the sequence values is out.
SCENARIO = {
    "timings": {"connectDelayMs": 300, "slotListMs": 120},
    "activeSlot": 1,
    "slots": [{"number": 3, "fields": {"1588": 33}}],
}
CHANNELS = ["sim_power_source_state", "powersource_command_response"]
READ_SENT = "AutomationModule::SendReadRequest: Publish read values (sequence)."
READ_ANSWERED = "PSCommandServer - PSCommandType_e::ReadInit"
MEMORY_HR, PREFLOW_TIME_HR, PREFLOW_TIME_KEY = 4, 501, 6


def test_a_robot_write_during_a_read_back_keeps_its_value(tmp_path):
    with running_daemon(tmp_path, SCENARIO, CHANNELS, verbosity=3) as daemon:
        robot = daemon.robot()
        proc = daemon.proc
        try:
            sent = len(proc.out())
            # Slot 3 brings preflow time 33, read back after the memory change.
            robot.write_hr(MEMORY_HR, [3])
            assert wait_for(lambda: any(READ_SENT in line for line in proc.out()[sent:]), WAIT)
            answered = len(proc.out())
            robot.write_hr(PREFLOW_TIME_HR, [77])
            assert wait_for(lambda: any(READ_ANSWERED in line for line in proc.out()[answered:]), WAIT)
            assert robot.hr(PREFLOW_TIME_HR) == [77]
            # Sent once the slot change's hold-offs are over.
            assert wait_for(lambda: daemon.bus.sequence_at_power_source([PREFLOW_TIME_KEY]) == [77], WAIT)
            assert robot.hr(PREFLOW_TIME_HR) == [77]
        finally:
            robot.close()

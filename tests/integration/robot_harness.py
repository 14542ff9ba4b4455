"""A robot's view of the real daemon: a Modbus TCP client that polls like a
robot controller, a bus watcher on the channels the checks need, and the
start and shutdown of a daemon with its simulated power source."""

import contextlib
import json
import subprocess
import threading

from pymodbus.client import ModbusTcpClient

from harness import BUS, DAEMON, MODBUS_ONLY, Process, scratch_root, start_broker, wait_for

GOOD_BOOTCMD = "bootcmd=if run loadscript; then source ${loadaddr};fi;"
WAIT = 15          # bound of one answer or state change; normally met in milliseconds
READY_WAIT = 90    # start-up: 2 s pause, 5 s command-server delay, memory cycle; slower under sanitizers

RUN_LINE = "Automation: Automation Run: AutomationState_e::Run"
MODBUS_LINE = "Automation: Modbus TCP Thread started ..."


class BusWatch:
    """A kavenor-bus subscriber on some channels, and publishing helpers."""

    def __init__(self, socket, env, channels):
        self.socket, self.env = str(socket), env
        self.sub = Process([BUS, "sub", socket, *channels], env=env)
        if not self.sub.wait_line("subscribed to", timeout=WAIT, stream="err"):
            raise RuntimeError("kavenor-bus sub did not subscribe: " + "\n".join(self.sub.err()))

    def mark(self):
        return len(self.sub.out())

    def messages(self, channel, since=0):
        found = []
        for line in self.sub.out()[since:]:
            message = json.loads(line)
            if message["channel"] == channel:
                found.append(message["data"])
        return found

    def wait(self, channel, predicate=lambda data: True, since=0, timeout=WAIT):
        """The data of the first message on channel after mark `since` that satisfies predicate."""
        def find():
            for data in self.messages(channel, since):
                if predicate(data):
                    return data
            return None
        return wait_for(find, timeout)

    def pub(self, channel, type_name, data):
        result = subprocess.run([str(BUS), "pub", self.socket, channel, type_name, json.dumps(data)],
                                env=self.env, capture_output=True, text=True, timeout=WAIT)
        assert result.returncode == 0, result.stderr

    def sim_state(self):
        """The state the simulated power source reports right now."""
        since = self.mark()
        self.sim({"report": True})
        state = self.wait("sim_power_source_state", since=since)
        assert state is not None, "no simulated power source state"
        return state

    def sim(self, control):
        """Drives the simulated power source."""
        self.pub("sim_power_source_control", "JsonMessage", control)

    def hardware(self, control):
        """Drives the simulated board hardware."""
        self.pub("sim_hardware_control", "JsonMessage", control)

    def sequence_at_power_source(self, keys):
        """The weld-sequence values the power source holds under these keys,
        read through the daemon's command server."""
        since = self.mark()
        self.pub("powersource_command_request", "PSCommand",
                 {"commandType": 0, "publishResponse": True,
                  "values": [{"label": "", "key": k, "value": 0, "valid": True} for k in keys]})
        response = self.wait("powersource_command_response", lambda d: d["commandType"] == 0, since=since)
        assert response is not None and response["responseValid"] is True
        return [v["value"] for v in response["values"]]

    def stop(self):
        self.sub.stop()


class Robot:
    """A Modbus TCP client of the daemon. While polling is on, a thread reads
    the status flags every 50 ms, as a robot controller does; every request
    is made under one lock, so the client is used by one thread at a time."""

    def __init__(self, port, connect_timeout=WAIT):
        self.client = ModbusTcpClient("127.0.0.1", port=port, timeout=3)
        self._lock = threading.Lock()
        self._poller = None
        self._stop = threading.Event()
        # A listener that just served two clients takes up to a second to listen again.
        if not wait_for(self.client.connect, connect_timeout, interval=0.2):
            raise AssertionError(f"no Modbus connection on port {port}")

    def _call(self, method, *args):
        with self._lock:
            reply = getattr(self.client, method)(*args, slave=1)
        assert not reply.isError(), f"{method}{args}: {reply}"
        return reply

    def hr(self, address, count=1):
        return self._call("read_holding_registers", address, count).registers

    def ir(self, address, count=1):
        return self._call("read_input_registers", address, count).registers

    def coils(self, address=0, count=6):
        return self._call("read_coils", address, count).bits[:count]

    def di(self, address=0, count=12):
        return self._call("read_discrete_inputs", address, count).bits[:count]

    def write_hr(self, address, values):
        self._call("write_registers", address, list(values))

    def write_coils(self, address, flags):
        self._call("write_coils", address, list(flags))

    def _wait_registers(self, read, address, expected, timeout):
        expected, last = list(expected), []

        def matches():
            last[:] = read(address, len(expected))
            return last == expected
        wait_for(matches, timeout)
        return last

    def wait_ir(self, address, expected, timeout=WAIT):
        """Polls input registers until they read expected; returns what they read last."""
        return self._wait_registers(self.ir, address, expected, timeout)

    def wait_hr(self, address, expected, timeout=WAIT):
        return self._wait_registers(self.hr, address, expected, timeout)

    def wait_di(self, index, expected, timeout=WAIT):
        """Polls discrete input index until it reads expected; returns whether it did."""
        return wait_for(lambda: self.di(index, 1)[0] == expected, timeout)

    def show_weld_commands_off(self):
        """Has the daemon's automation cycle see every weld command off: after
        the robot connects (as after any other loss) a weld output follows its
        command only once the cycle has seen it off. The touch-sense output,
        which the cycle sets on each change of the flags it takes, tells
        when: on, then off again."""
        self.write_coils(0, [False] * 5 + [True])
        assert self.wait_di(5, True), "the daemon took no weld command flags"
        self.write_coils(0, [False] * 6)
        assert self.wait_di(5, False), "the daemon took no weld command flags"

    def start_polling(self, address=0):
        """Reads the status flags every 50 ms; from another address, holding
        registers (a gap answers exception 2)."""
        if self._poller:
            return
        self._stop.clear()

        def poll():
            while not self._stop.wait(0.05):
                with self._lock:
                    if address == 0:
                        self.client.read_discrete_inputs(0, 12, slave=1)
                    else:
                        self.client.read_holding_registers(address, 1, slave=1)
        self._poller = threading.Thread(target=poll, daemon=True)
        self._poller.start()

    def stop_polling(self):
        if self._poller:
            self._stop.set()
            self._poller.join(timeout=5)
            self._poller = None

    def close(self):
        self.stop_polling()
        with self._lock:
            self.client.close()


@contextlib.contextmanager
def polling(robot, address=0):
    robot.start_polling(address)
    try:
        yield robot
    finally:
        robot.stop_polling()


def line_index(proc, text, start=0):
    """Index of the first stdout line at or after start containing text, or None."""
    for i, line in enumerate(proc.out()[start:], start):
        if text in line:
            return i
    return None


def count_lines(proc, text):
    return sum(1 for line in proc.out() if text in line)


class Daemon:
    """A broker, a bus watcher and the daemon under a scratch root."""

    def __init__(self, root, env, broker, bus, proc):
        self.root, self.env, self.broker, self.bus, self.proc = root, env, broker, bus, proc
        self.port = int(env.get("AUTOMATION_MODBUS_PORT", 502))

    def robot(self):
        return Robot(self.port)


@contextlib.contextmanager
def running_daemon(tmp, scenario, channels, config=MODBUS_ONLY, bootcmd=GOOD_BOOTCMD, ready_line=MODBUS_LINE,
                   verbosity=1, env_changes=None, wrap=()):
    """Starts the daemon and waits for ready_line (None: yields at once);
    shuts it down with a power-down message afterwards and checks that
    nothing reported a fault. config: the configuration file's text (None:
    no file). env_changes: variables to set (a None value removes one).
    wrap: a command prefix for the daemon, such as `ip netns exec NAME`."""
    root, env = scratch_root(tmp, bootcmd=bootcmd, config=config)
    (root / "Kavenor").mkdir(parents=True, exist_ok=True)
    for name, value in (env_changes or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    scenario_file = tmp / "scenario.json"
    scenario_file.write_text(json.dumps(scenario))
    env["AUTOMATION_SIM"] = str(scenario_file)

    broker, socket = start_broker(root, env)
    bus = BusWatch(socket, env, channels)
    proc = Process([*wrap, DAEMON, "-f", "-v", str(verbosity)], env=env)
    try:
        if ready_line is not None:
            assert proc.wait_line(ready_line, timeout=READY_WAIT), "\n".join(proc.out()[-100:] + proc.err()[-50:])
        yield Daemon(root, env, broker, bus, proc)
        bus.pub("power_down_status", "PowerDownStatus", {"source": "pytest", "description": "end of module"})
        assert proc.wait(timeout=WAIT) == 0, "\n".join(proc.err()[-200:])
    finally:
        proc.stop()
        bus.stop()
        broker.stop()
    assert proc.sanitizer_reports() == []
    assert broker.sanitizer_reports() == []


"""scripts/run itself, in a scratch root: a second one on the same root
refuses and leaves the first alone, the daemon's exit status comes out as
the script's, and Ctrl-C right after the start still leaves the daemon's
log behind.

Each scripts/run is started in a session of its own and signalled through
its process group (its PID); the programs it starts run in sessions of
their own, so whatever is left after a failure is stopped by its PID."""

import os
import signal
import subprocess
import threading
from pathlib import Path

import pytest

from harness import BUILD, BUS, MODBUS_ONLY, Process, free_port, log_lines, wait_for

REPO = Path(__file__).resolve().parents[2]
SLOW = bool(os.environ.get("AM_SANITIZE"))
WAIT = 40 if SLOW else 15          # bound of one expected event
START_WAIT = 120 if SLOW else 60   # scripts/run: setup check, configure, build check, start-up
READY_LINE = "Automation: AutomationModuleThread priority: "  # printed after the bus subscriptions
STOP_LINE = "run: Ctrl-C stops everything started here."


class Run(Process):
    """scripts/run in a session of its own, under root."""

    def __init__(self, root, *options):
        root.mkdir(parents=True, exist_ok=True)
        # Modbus only: EtherNet/IP's fixed ports would collide with other tests' daemons.
        (root / "Kavenor").mkdir(exist_ok=True)
        (root / "Kavenor/automationConfig.json").write_text(MODBUS_ONLY)
        self.root = root
        env = dict(os.environ, AUTOMATION_ROOT=str(root), AUTOMATION_MODBUS_PORT=str(free_port()),
                   AUTOMATION_VIEW_LISTEN="127.0.0.1:0", AM_BUILD_DIR=str(BUILD))
        self.args = [str(REPO / "scripts/run"), *options]
        self.proc = subprocess.Popen(self.args, cwd=REPO, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     start_new_session=True)
        self.stdout, self.stderr = [], []
        self._lock = threading.Lock()
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.stdout), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr), daemon=True)]
        for r in self._readers:
            r.start()

    def signal(self, number):
        os.killpg(self.proc.pid, number)

    def children(self):
        """PIDs of the processes scripts/run started and that still run."""
        found = []
        for entry in Path("/proc").iterdir():
            if entry.name.isdigit():
                try:
                    fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                if int(fields[1]) == self.proc.pid and fields[0] != "Z":
                    found.append(int(entry.name))
        return found

    def power_down(self):
        socket = self.root / "var/kavenor.unix"
        subprocess.run([str(BUS), "pub", str(socket), "power_down_status", "PowerDownStatus",
                        '{"source":"pytest","description":"end of test"}'], check=True, timeout=WAIT)

    def log(self):
        return [line.split("], ", 1)[-1] for line in log_lines(self.root)]

    def stop(self):
        if self.proc.poll() is None:
            started = self.children()
            self.signal(signal.SIGTERM)
            if self.wait(START_WAIT) is None:
                self.signal(signal.SIGKILL)
                for pid in started:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                self.wait(5)


@pytest.fixture
def runs():
    started = []
    yield lambda root, *options: started.append(Run(root, *options)) or started[-1]
    for run in started:
        run.stop()


def started(run):
    assert run.wait_line(READY_LINE, timeout=START_WAIT), "\n".join(run.out()[-40:] + run.err()[-40:])


def gone(pids):
    return not any(Path(f"/proc/{pid}").exists() for pid in pids)


def test_a_second_run_on_the_same_root_refuses_and_leaves_the_first_alone(runs, tmp_path):
    root = tmp_path / "root"
    first = runs(root)
    started(first)
    link = os.readlink(root / "dev/ttymxc3")
    socket = (root / "var/kavenor.unix").stat().st_ino
    carrier_log = (root / "carrier-sim.log").read_text()
    children = first.children()
    assert len(children) == 4, children  # broker, carrier-sim, automation-view, daemon

    second = runs(root)
    assert second.wait(WAIT) == 1
    assert f"run: {root} is in use by another scripts/run (PID {first.proc.pid})" in "\n".join(second.err())
    assert second.out() == [], "the second one went on past the check"

    assert first.proc.poll() is None
    assert sorted(first.children()) == sorted(children)
    assert os.readlink(root / "dev/ttymxc3") == link
    assert (root / "var/kavenor.unix").stat().st_ino == socket
    assert (root / "carrier-sim.log").read_text().startswith(carrier_log)

    first.power_down()
    assert first.wait(WAIT) == 0
    assert "Powerdown received from pytest - end of test." in first.log()
    assert gone(children)


@pytest.mark.parametrize("options,end,status", [
    ((), "power-down", 0),
    (("-E", "1"), None, 255),   # the daemon prints its usage and ends with 255
])
def test_the_daemons_exit_status_is_the_scripts(runs, tmp_path, options, end, status):
    run = runs(tmp_path / "root", *options)
    if end == "power-down":
        started(run)
        run.power_down()
    assert run.wait(START_WAIT) == status, "\n".join(run.out()[-40:] + run.err()[-40:])
    assert run.out()[-1] == f"run: stopped. The log stays in {tmp_path / 'root'}/Kavenor/log/Automation.log"


def test_ctrl_c_right_after_the_start_leaves_the_daemons_log(runs, tmp_path):
    run = runs(tmp_path / "root")
    assert run.wait_line(STOP_LINE, timeout=START_WAIT), "\n".join(run.out()[-40:] + run.err()[-40:])
    assert wait_for(lambda: len(run.children()) == 4, WAIT)  # the daemon has been started (after the live view)
    children = run.children()
    run.signal(signal.SIGINT)
    assert run.wait(START_WAIT) == 130, "\n".join(run.out()[-40:] + run.err()[-40:])
    log = run.log()
    assert "Automation booting up..." in log
    assert "Powerdown received from scripts/run - stopped by scripts/run." in log
    assert "Automation shutting down" in log
    assert gone(children)

"""Starting the real programs for integration tests: a scratch root, the
event-bus broker and the daemon, with bounded, event-driven waits."""

import os
import re
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

BUILD = Path(os.environ.get("AM_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
DAEMON = BUILD / "AutomationModule"
BUS = BUILD / "kavenor-bus"

LOG_LINE = re.compile(r"^\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}\],\[Automation\],\[(\w+)\], (.*)$")
SANITIZER = re.compile(r"(AddressSanitizer|UndefinedBehaviorSanitizer|ThreadSanitizer|LeakSanitizer|runtime error:)")


def free_port():
    """A TCP port on loopback that nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout, interval=0.02):
    """Polls predicate until it returns a true value or timeout seconds pass."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(interval)


class Process:
    """A started program whose stdout and stderr are collected line by line."""

    def __init__(self, args, env=None, cwd=None, stdin=False):
        """stdin: True gives a pipe that write_line feeds."""
        self.args = [str(a) for a in args]
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.PIPE if stdin else subprocess.DEVNULL, env=env, cwd=cwd,
                                     text=True)
        self.stdout = []
        self.stderr = []
        self._lock = threading.Lock()
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.stdout), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr), daemon=True)]
        for r in self._readers:
            r.start()

    def _read(self, stream, lines):
        for line in stream:
            with self._lock:
                lines.append(line.rstrip("\n"))

    def write_line(self, line):
        """Sends one line to the program's stdin; False if it has gone."""
        try:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
            return True
        except (BrokenPipeError, ValueError):
            return False

    def out(self):
        with self._lock:
            return list(self.stdout)

    def err(self):
        with self._lock:
            return list(self.stderr)

    def wait_line(self, text, timeout=10, stream="out"):
        """Waits for a line containing text; returns it or None."""
        def find():
            for line in (self.out() if stream == "out" else self.err()):
                if text in line:
                    return line
            return None
        return wait_for(find, timeout)

    def wait(self, timeout=10):
        """Waits for the exit; returns the status (None if it is still running)."""
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        for r in self._readers:
            r.join(timeout=5)
        return status

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            if self.wait(5) is None:
                self.proc.kill()
                self.wait(5)

    def sanitizer_reports(self):
        return [line for line in self.err() if SANITIZER.search(line)]


# Many daemons run at once on loopback: only one of them could bind the
# EtherNet/IP ports, so by default a daemon serves Modbus alone.
MODBUS_ONLY = '{"modbusEnabled":"1","eipEnabled":"0"}'


def scratch_root(tmp_path, sd_card=True, bootcmd=None, config=MODBUS_ONLY):
    """A scratch AUTOMATION_ROOT; returns (root, env). bootcmd: text the fake
    fw_printenv prints (None: no fw_printenv on PATH). config: text of
    Kavenor/automationConfig.json (None: no file, both fieldbuses start).
    Called again on the same tmp_path, it keeps what the root holds (a
    restart on the same root) but for the configuration file."""
    root = tmp_path / "root"
    (root / "var").mkdir(parents=True, exist_ok=True)
    if config is not None:
        (root / "Kavenor").mkdir(exist_ok=True)
        (root / "Kavenor/automationConfig.json").write_text(config)
    elif (root / "Kavenor").is_dir():
        (root / "Kavenor/automationConfig.json").unlink(missing_ok=True)
    if sd_card:
        (root / "run/media/mmcblk1p1").mkdir(parents=True, exist_ok=True)
    bindir = tmp_path / "bin"
    bindir.mkdir(exist_ok=True)
    env = dict(os.environ)
    env["AUTOMATION_ROOT"] = str(root)
    env["AUTOMATION_IFACE"] = "lo"
    env["AUTOMATION_MODBUS_PORT"] = str(free_port())
    env["PATH"] = f"{bindir}:/usr/bin:/bin"
    script = bindir / "fw_printenv"
    script.unlink(missing_ok=True)
    if bootcmd is not None:
        script.write_text("#!/bin/sh\nprintf '%s\\n' '" + bootcmd + "'\n")
        script.chmod(0o755)
    return root, env


def start_broker(root, env):
    socket = root / "var/kavenor.unix"
    broker = Process([BUS, "serve", socket], env=env)
    if not wait_for(socket.exists, 10):
        broker.stop()
        raise RuntimeError("broker did not create its socket: " + "\n".join(broker.err()))
    return broker, socket


def log_lines(root):
    path = root / "Kavenor/log/Automation.log"
    if not path.exists():
        return []
    return path.read_text(errors="replace").splitlines()


def wait_log(root, text, timeout=15):
    """Waits for a log line whose message contains text; returns (level, message)."""
    def find():
        for line in log_lines(root):
            m = LOG_LINE.match(line)
            if m and text in m.group(2):
                return (m.group(1), m.group(2))
        return None
    return wait_for(find, timeout, interval=0.1)


# ---- The carrier simulator and a process's resources -------------------------------

CARRIER_SIM = BUILD / "carrier-sim"


def start_carrier(link, *options, env=None, timeout=15):
    """carrier-sim playing the carrier board on a pty that link points to;
    its stdin takes commands (write_line)."""
    carrier = Process([CARRIER_SIM, "--link", link, *options], env=env, stdin=True)
    if not carrier.wait_line("ready link=", timeout=timeout):
        carrier.stop()
        raise RuntimeError("carrier-sim did not start: " + "\n".join(carrier.err()))
    return carrier


def indicator_bytes(carrier, since=0):
    """The indicator bytes carrier-sim reported at or after stdout line since."""
    return [int(line.split()[1], 16) for line in carrier.out()[since:] if line.startswith("indicators ")]


def cpu_seconds(pid):
    """User plus system CPU time the process has used so far, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))

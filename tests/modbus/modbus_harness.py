"""Runs modbus-test-server and talks to it: readiness, console lines, stdin commands."""

import os
import re
import socket
import struct
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


def build_dir():
    return os.environ.get("AM_BUILD_DIR", os.path.join(REPO, "build"))


def server_binary():
    return os.path.join(build_dir(), "tests", "modbus", "modbus-test-server")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def frame(tid, code, data=b"", length=None, unit=1):
    """MBAP header + function code + data; length covers unit id, code and data unless given."""
    if length is None:
        length = len(data) + 2
    return struct.pack(">HHHBB", tid, 0, length, unit, code) + data


def words(*values):
    return b"".join(struct.pack(">H", v) for v in values)


def exception_reply(tid, code, exception):
    return frame(tid, code | 0x80, bytes([exception]))


def receive_exactly(sock, n, timeout=3.0):
    """n bytes, or fewer if the peer closes or nothing comes for timeout seconds."""
    sock.settimeout(timeout)
    data = b""
    try:
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        pass
    return data


def request(sock, data, reply_length, timeout=3.0):
    sock.sendall(data)
    return receive_exactly(sock, reply_length, timeout)


class Server:
    """modbus-test-server as a child process; its output is collected line by line."""

    def __init__(self, port=None, interface="lo", netns=None, verbosity=0):
        self.port = port if port is not None else free_port()
        env = dict(os.environ)
        env.pop("AUTOMATION_IFACE", None)
        env.pop("AUTOMATION_MODBUS_PORT", None)
        if interface is not None:
            env["AUTOMATION_IFACE"] = interface
        if port != 502:
            env["AUTOMATION_MODBUS_PORT"] = str(self.port)
        cmd = [server_binary(), "-v", str(verbosity)]
        if netns:
            cmd = ["ip", "netns", "exec", netns] + cmd
        self.lines = []
        self._cond = threading.Condition()
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, bufsize=1, env=env)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def mark(self):
        with self._cond:
            return len(self.lines)

    def wait_for(self, pattern, start=0, timeout=10.0):
        """The first line from index start matching the regular expression; fails after timeout."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i in range(start, len(self.lines)):
                    if regex.search(self.lines[i]):
                        return i, self.lines[i]
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError(f"no line matching {pattern!r}; output:\n" + "\n".join(self.lines))
                self._cond.wait(min(left, 0.2))

    def wait_ready(self, timeout=10.0):
        return self.wait_for(r"Mb listener Start - ", timeout=timeout)

    def command(self, text):
        start = self.mark()
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        verb = text.split()[0]
        return self.wait_for(rf"^({verb} |error )", start)[1]

    def dump(self, block):
        """(changed, values) of a block."""
        parts = self.command(f"dump {block}").split()
        return parts[2] == "changed=1", [int(v) for v in parts[3:]]

    def count(self):
        parts = self.command("count").split()
        return int(parts[1]), parts[3] == "1"

    def wait_count(self, expected, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.count()[0] == expected:
                return
            time.sleep(0.02)
        raise AssertionError(f"connection count did not reach {expected}")

    def connect(self, host="127.0.0.1", timeout=3.0):
        return socket.create_connection((host, self.port), timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.terminate()
                try:
                    self.proc.wait(5)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
        self._reader.join(5)
        reports = [l for l in self.lines if "Sanitizer" in l or "runtime error:" in l]
        assert not reports, "sanitizer report:\n" + "\n".join(self.lines)

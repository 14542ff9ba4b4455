"""The live view in Debian's headless Chromium: a weld shows as the arc lamp,
points in the plot and a weld-record row; the page says when the daemon is
gone and when the view's server is, and recovers from both. It loads
nothing from elsewhere.

The daemon is the real one when it publishes the live-view channels, else
a stand-in that publishes them (automation_view_harness.FakeDaemon). The
test saves a screenshot in its output folder; with AM_UPDATE_SCREENSHOT=1
it also writes docs/automation-view.png."""

import contextlib
import json
import os
import shutil
from pathlib import Path

import pytest

from automation_view_harness import VIEW, FakeDaemon, start_view
from harness import DAEMON, Process, scratch_root, start_broker, start_carrier

SOURCE = Path(__file__).resolve().parents[2]
DRIVER = SOURCE / "tests/integration/view/driver.js"
SLOW = bool(os.environ.get("AM_SANITIZE"))
WAIT = 40 if SLOW else 15

ARC_LAMP = 'document.querySelector(\'[data-flag="WeldOutputFlags.ArcDetect"]\')?.classList.contains("on") === true'
ARC_LAMP_OFF = 'document.querySelector(\'[data-flag="WeldOutputFlags.ArcDetect"]\')?.classList.contains("on") === false'
DAEMON_IS = 'document.body.dataset.daemon === "{}"'
ARC_POINTS = "liveView.plotPoints().filter((p) => p.current > 0).length"


def daemon_publishes_the_live_view():
    return DAEMON.exists() and b"automation_diagnostics" in DAEMON.read_bytes()


class Browser:
    """driver.js: Chromium under playwright-core, one command per line."""

    def __init__(self, url):
        if not shutil.which("chromium"):
            pytest.fail("chromium is not installed (scripts/setup installs it)")
        if not (DRIVER.parent / "node_modules/playwright-core").is_dir():
            pytest.fail("playwright-core is not installed in tests/integration/view (scripts/setup does it)")
        self.proc = Process(["node", DRIVER, url], stdin=True)
        self.next_id = 0
        assert self._answer(0, 60)["ok"], self.proc.err()

    def _answer(self, id_, timeout):
        line = self.proc.wait_line(f'{{"id":{id_},', timeout=timeout)
        assert line, f"no answer to command {id_}:\n" + "\n".join(self.proc.out() + self.proc.err())
        return json.loads(line)

    def command(self, op, timeout=WAIT, **members):
        self.next_id += 1
        assert self.proc.write_line(json.dumps({"id": self.next_id, "op": op, "timeout": timeout, **members}))
        return self._answer(self.next_id, timeout + 15)

    def wait(self, expr, timeout=WAIT):
        answer = self.command("wait", timeout, expr=expr)
        assert answer["ok"], f"page never showed {expr}: {answer.get('error')}\n" + "\n".join(self.proc.err())
        return answer["value"]

    def eval(self, expr):
        answer = self.command("eval", expr=expr)
        assert answer["ok"], answer
        return answer["value"]

    def close(self):
        self.proc.proc.stdin.close()
        if self.proc.wait(20) is None:
            self.proc.stop()


class FakeStack:
    """The stand-in daemon: welds by setting its flags and values."""

    def __init__(self, bus_socket):
        self.bus_socket = bus_socket
        self.daemon = FakeDaemon(bus_socket)

    def weld_start(self):
        self.daemon.set_arc(True)

    def weld_stop(self):
        self.daemon.set_arc(False)
        self.daemon.weld_record(2500)

    def stop_daemon(self):
        self.daemon.stop()

    def start_daemon(self):
        self.daemon = FakeDaemon(self.bus_socket)


@contextlib.contextmanager
def fake_stack(tmp_path):
    root, env = scratch_root(tmp_path)
    broker, bus_socket = start_broker(root, env)
    stack = FakeStack(bus_socket)
    try:
        yield stack, bus_socket, env
    finally:
        stack.daemon.stop()
        broker.stop()


@contextlib.contextmanager
def real_stack(tmp_path):
    """The daemon with carrier-sim and its simulated power source; a robot welds over Modbus."""
    from robot_harness import GOOD_BOOTCMD, RUN_LINE, running_daemon

    WELD_START = 1
    root, env = scratch_root(tmp_path, bootcmd=GOOD_BOOTCMD)
    (root / "dev").mkdir(exist_ok=True)
    (root / "srv/www").mkdir(parents=True, exist_ok=True)
    carrier = start_carrier(root / "dev/ttymxc3", "--indicator-changes", env=env)

    class RealStack:
        def weld_start(self):
            self.robot.write_coils(0, [i == WELD_START for i in range(6)])

        def weld_stop(self):
            self.robot.write_coils(0, [False] * 6)

        def stop_daemon(self):
            self.d.bus.pub("power_down_status", "PowerDownStatus", {"source": "pytest", "description": "view test"})
            assert self.d.proc.wait(timeout=WAIT) == 0

    try:
        with running_daemon(tmp_path, {"timings": {"connectDelayMs": 300}}, [], ready_line=RUN_LINE) as d:
            stack = RealStack()
            stack.d, stack.robot = d, d.robot()
            stack.robot.start_polling()
            try:
                yield stack, root / "var/kavenor.unix", d.env
            finally:
                stack.robot.stop_polling()
                stack.robot.close()
    finally:
        carrier.stop()


def test_a_weld_on_the_live_page_and_the_daemon_going_away(tmp_path):
    real = daemon_publishes_the_live_view()
    with (real_stack if real else fake_stack)(tmp_path) as (stack, bus_socket, env):
        view, base = start_view(bus_socket, env)
        browser = None
        try:
            browser = Browser(base + "/")
            browser.wait(DAEMON_IS.format("running"))
            assert browser.eval("typeof uPlot") == "function", "the page was built without uPlot"

            # A first weld: lamp on, current in the plot, then its record.
            stack.weld_start()
            browser.wait(ARC_LAMP)
            browser.wait(f"{ARC_POINTS} >= 5")
            stack.weld_stop()
            browser.wait(ARC_LAMP_OFF)
            record = browser.wait('document.querySelector("#records-panel tbody tr")?.innerText')
            assert "robot" in record
            assert browser.eval("liveView.plotDrawn()") > 0

            # The screenshot shows a second weld burning beside the first one's record.
            stack.weld_start()
            browser.wait(ARC_LAMP)
            browser.wait(f"{ARC_POINTS} >= 12")
            shot = tmp_path / "automation-view.png"
            assert browser.command("shot", path=str(shot))["ok"]
            assert shot.stat().st_size > 10_000
            if os.environ.get("AM_UPDATE_SCREENSHOT") == "1":
                shutil.copyfile(shot, SOURCE / "docs/automation-view.png")
            stack.weld_stop()
            browser.wait(ARC_LAMP_OFF)

            # The daemon ends: the page says so within its 3 s.
            stack.stop_daemon()
            banner = browser.wait(f'{DAEMON_IS.format("gone")} && document.getElementById("banner").innerText')
            assert "Daemon not running" in banner

            if not real:
                # It comes back; then the view's server restarts on its port.
                stack.start_daemon()
                browser.wait(DAEMON_IS.format("running"))
                port = base.rsplit(":", 1)[1]
                view.stop()
                browser.wait(DAEMON_IS.format("unreachable"))
                view = Process([VIEW, "-s", bus_socket, "--listen", f"127.0.0.1:{port}"], env=env)
                browser.wait(DAEMON_IS.format("running"))
                # The new server's history holds no records; the page shows what it has.
                browser.wait('document.querySelectorAll("#records-panel tbody tr").length === 0')

            requests = browser.command("requests")["value"]
            assert requests and all(url.startswith(base + "/") for url in requests), requests
        finally:
            if browser:
                browser.close()
            view.stop()
    assert view.sanitizer_reports() == []

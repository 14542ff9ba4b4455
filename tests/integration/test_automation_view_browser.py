"""The live view in Debian's headless Chromium on the real daemon (carrier-sim,
the simulated power source and coprocessor) while a Modbus robot welds: the
arc lamp, points in the plot and a weld-record row in the units of the
register map; the page says when the daemon is gone and when the view's
server is, and recovers from both. It loads nothing from elsewhere.

The test saves a screenshot in its output folder; with
AM_UPDATE_SCREENSHOT=1 it also writes docs/automation-view.png."""

import contextlib
import json
import os
import shutil
from decimal import ROUND_HALF_UP, Decimal
from pathlib import Path

import pytest

from automation_view_harness import VIEW, start_view
from harness import DAEMON, Process, start_carrier
from robot_harness import GOOD_BOOTCMD, RUN_LINE, running_daemon

SOURCE = Path(__file__).resolve().parents[2]
DRIVER = SOURCE / "tests/integration/view/driver.js"
SLOW = bool(os.environ.get("AM_SANITIZE"))
WAIT = 40 if SLOW else 15

ARC_LAMP = 'document.querySelector(\'[data-flag="WeldOutputFlags.ArcDetect"]\')?.classList.contains("on") === {}'
DAEMON_IS = 'document.body.dataset.daemon === "{}"'
POINTS = "liveView.plotPoints()"

# The coprocessor's fixed measurement in its tenths, 18.5 V and 150.0 A (the image: 185, 150).
MEASURE = {"voltage": 185, "current": 1500}
# Slot 1, the active one, with negative trims: arc length -0.4, arc control -3 (the
# simulated power source's units: 5 x (10 x arc length + 100), 20 x (arc control + 25)).
SCENARIO = {"timings": {"connectDelayMs": 300}, "slots": [{"number": 1, "arcLength": 480, "arcControl": 440}]}
# Holding register 1, WeldCommandValues Voltage, in 0.1 V.
VOLTAGE_REGISTER, COMMANDED_VOLTAGE = 1, 205
WELD_START = [i == 1 for i in range(6)]
ALL_OFF = [False] * 6


def to_fixed(value, digits):
    """JavaScript's Number.prototype.toFixed: a tie of the binary value rounds away from zero."""
    return str(Decimal(value).quantize(Decimal(1).scaleb(-digits), rounding=ROUND_HALF_UP))


def row_cells(panel, row):
    """The cells of the first row matching selector row in panel's table, by
    their column heads; null until the row is there."""
    return ('(() => { const row = document.querySelector(\'#%s tbody tr%s\'); if (!row) return null;'
            ' const heads = [...document.querySelectorAll("#%s thead th")].map((th) => th.innerText);'
            ' return Object.fromEntries([...row.cells].map((td, i) => [heads[i], td.innerText])); })()'
            % (panel, row, panel))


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


class Stack:
    """The daemon (restartable on its root), its bus watcher and a polling robot."""

    def __init__(self, daemon):
        self.d, self.proc = daemon, daemon.proc
        self.robot = None

    def connect_robot(self):
        self.robot = self.d.robot()
        self.robot.start_polling()
        self.robot.show_weld_commands_off()

    def weld(self, on):
        self.robot.write_coils(0, WELD_START if on else ALL_OFF)

    def stop_daemon(self):
        """Ends the daemon with a power-down notice, the robot first."""
        if self.robot:
            self.robot.close()
            self.robot = None
        self.d.bus.pub("power_down_status", "PowerDownStatus", {"source": "pytest", "description": "view test"})
        assert self.proc.wait(timeout=WAIT) == 0, "\n".join(self.proc.err()[-50:])

    def start_daemon(self):
        self.proc = Process([DAEMON, "-f", "-v", "1"], env=self.d.env)


@contextlib.contextmanager
def real_stack(tmp_path):
    (tmp_path / "root/dev").mkdir(parents=True)
    carrier = start_carrier(tmp_path / "root/dev/ttymxc3")
    stack = None
    try:
        with running_daemon(tmp_path, SCENARIO, ["automation_weld_record", "automation_diagnostics"],
                            bootcmd=GOOD_BOOTCMD, ready_line=RUN_LINE) as d:
            stack = Stack(d)
            try:
                stack.connect_robot()
                yield stack
            finally:
                if stack.robot:
                    stack.robot.close()
                if stack.proc is not d.proc and stack.proc.proc.poll() is None:
                    stack.stop_daemon()  # the restarted one
    finally:
        if stack:
            stack.proc.stop()
        carrier.stop()
    assert stack.proc.sanitizer_reports() == []
    assert carrier.sanitizer_reports() == []


def test_a_weld_on_the_live_page_and_the_daemon_going_away(tmp_path):
    with real_stack(tmp_path) as stack:
        bus, bus_socket, env = stack.d.bus, stack.d.root / "var/kavenor.unix", stack.d.env
        view, base = start_view(bus_socket, env)
        browser = None
        try:
            browser = Browser(base + "/")
            browser.wait(DAEMON_IS.format("running"))
            assert browser.eval("typeof uPlot") == "function", "the page was built without uPlot"
            stack.robot.write_hr(VOLTAGE_REGISTER, [COMMANDED_VOLTAGE])

            # The negative trims of the active slot: as the robot's image has them and as the slot's presets do.
            slot_one = row_cells("slots-panel", '[data-slot="1"]')
            slot = browser.wait(f'((cells) => cells?.captured === "true" && cells)({slot_one})')
            assert (slot["ArcLength"], slot["ArcControl"]) == ("-0.4", "-3"), slot
            for quantity, shown in (("Arc length", "-0.4"), ("Arc control", "-3")):
                row = browser.wait(row_cells("weld-panel", f'[data-quantity="{quantity}"]'))
                assert (row["commanded"], row["preset"]) == (shown, shown), row

            # A weld on a fixed measurement: lamp on, the arc in the plot, then its record.
            bus.hardware({"spi": {"measure": MEASURE}})
            browser.wait(f"{POINTS}.at(-1)?.current === 150")
            before = browser.eval(f"{POINTS}.length")
            since = bus.mark()
            stack.weld(True)
            browser.wait(ARC_LAMP.format("true"))
            point = browser.wait(f"{POINTS}.slice({before}).find((p) => p.wireSpeed > 0)")
            assert (point["current"], point["voltage"]) == (150, 18.5), point
            stack.weld(False)
            browser.wait(ARC_LAMP.format("false"))
            record = bus.wait("automation_weld_record", since=since)
            assert record is not None, "the daemon sent no weld record"
            bus.hardware({"spi": {"measure": None}})
            cells = browser.wait(row_cells("records-panel", f'[data-record="{record["seq"]}"]'))
            unit = "cm/min" if bus.messages("automation_diagnostics")[-1]["powerSource"]["metricUnits"] else "in/min"
            commanded, wire_speed = record["commanded"], record["actual"]["wireSpeed"]
            assert cells == {
                "start": record["start"], "duration s": to_fixed(record["durationMs"] / 1000, 1),
                "slot": str(record["memorySlot"]), "program": str(record["program"]),
                "commanded wire speed": f"{commanded['wireSpeed']} {unit}", "commanded V": "20.5",
                "commanded arc length": "-0.4", "commanded arc control": "-3",
                "current A": "150.0 (150–150)", "voltage V": "18.50 (18.5–18.5)",
                "wire speed": f"{to_fixed(wire_speed['mean'], 1)} ({wire_speed['min']}–{wire_speed['max']}) {unit}",
                "faults": "", "end": "robot"}, cells
            assert browser.eval("liveView.plotDrawn()") > 0

            # The screenshot: a second weld burning, its arc wandering, beside the first one's record.
            stack.weld(True)
            browser.wait(ARC_LAMP.format("true"))
            for step in range(16):
                current = 1500 + 40 * (step % 3) - 10 * step
                bus.hardware({"spi": {"measure": {"voltage": 185 + step % 4, "current": current}}})
                browser.wait(f"{POINTS}.at(-1)?.current === {current // 10}")
            shot = tmp_path / "automation-view.png"
            assert browser.command("shot", path=str(shot))["ok"]
            assert shot.stat().st_size > 10_000
            if os.environ.get("AM_UPDATE_SCREENSHOT") == "1":
                shutil.copyfile(shot, SOURCE / "docs/automation-view.png")
            stack.weld(False)
            browser.wait(ARC_LAMP.format("false"))

            # The daemon ends: the page says so within its 3 s; it comes back when the daemon does.
            stack.stop_daemon()
            banner = browser.wait(f'{DAEMON_IS.format("gone")} && document.getElementById("banner").innerText')
            assert "Daemon not running" in banner
            stack.start_daemon()
            browser.wait(DAEMON_IS.format("running"), timeout=WAIT * 2)

            # The view's server restarts on its port; its history holds no records.
            port = base.rsplit(":", 1)[1]
            view.stop()
            assert view.sanitizer_reports() == []
            browser.wait(DAEMON_IS.format("unreachable"))
            view = Process([VIEW, "-s", bus_socket, "--listen", f"127.0.0.1:{port}"], env=env)
            browser.wait(DAEMON_IS.format("running"))
            browser.wait('document.querySelectorAll("#records-panel tbody tr").length === 0')

            requests = browser.command("requests")["value"]
            assert requests and all(url.startswith(base + "/") for url in requests), requests
        finally:
            if browser:
                browser.close()
            view.stop()
    assert view.sanitizer_reports() == []

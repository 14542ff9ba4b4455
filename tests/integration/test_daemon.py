"""The real daemon: options, exit statuses, logger, self test, bus connection
and the power-down shutdown."""

import os
import subprocess
import time

import pytest

from harness import (BUS, DAEMON, Process, log_lines, scratch_root, start_broker, wait_for, wait_log)

GOOD_BOOTCMD = "bootcmd=if run loadscript; then source ${loadaddr};fi;"

USAGE_FIRST_LINES = ["AutomationModule", "Version: undefined"]


def run(args, env, timeout=20):
    return subprocess.run([str(DAEMON)] + args, env=env, capture_output=True, text=True, timeout=timeout)


@pytest.mark.parametrize("args,status", [
    (["-V"], 0),
    (["-x"], 0),
    (["-f", "-s"], 0),          # missing argument
    (["-E", "1"], 255),
])
def test_usage_and_exit_status(tmp_path, args, status):
    _, env = scratch_root(tmp_path)
    result = run(args, env)
    assert result.returncode == status
    lines = result.stdout.splitlines()
    start = lines.index("AutomationModule")
    assert lines[start:start + 2] == USAGE_FIRST_LINES
    change = lines[start + 2]
    assert change.startswith("Change: ") and len(change) == len("Change: ") + 40
    assert "Usage: AutomationModule <-s socket_name> <-f> <-v level>" in lines
    assert "-V                = Show version information." == lines[-1]
    assert " Level 2 Prints All data relayed." in lines


@pytest.mark.parametrize("args,expected,absent", [
    (["-v", "-5"], ["Automation: Running with verbosity level 0."], []),
    (["-v", "x"], ["Automation: Running with verbosity level 0."], []),
    (["-v", "3"], ["Automation: Running with verbosity level 3."], []),
    (["-T", "1"], ["Automation: Functional test mode enabled"], []),
    (["-T", "2"], [], ["Functional test mode enabled"]),
    (["-t"], ["Automation: Running in test-mode (DEBUG)"], []),
])
def test_option_lines(tmp_path, args, expected, absent):
    # No broker: the daemon stops after connecting fails, which keeps this quick.
    _, env = scratch_root(tmp_path)
    result = run(["-f"] + args, env)
    assert result.returncode == 149
    for line in expected:
        assert line in result.stdout.splitlines()
    for text in absent:
        assert text not in result.stdout


def test_no_broker_exits_149_with_error_lines_and_log(tmp_path):
    root, env = scratch_root(tmp_path, bootcmd=GOOD_BOOTCMD)
    socket = root / "var/kavenor.unix"
    result = run(["-f"], env)
    assert result.returncode == 149
    assert result.stderr.splitlines()[:2] == [
        f"Automation: [ERROR (-2)] in AutomationModule/main@ line 425: Could not connect to the server at {socket}.",
        "No such file or directory",
    ]
    assert wait_log(root, "Automation booting up...", timeout=2) == ("info", "Automation booting up...")
    assert wait_log(root, "Could not connect", timeout=2) == (
        "critical", f"Could not connect to the server at {socket}. No such file or directory")


def test_fork_writes_the_childs_pid(tmp_path):
    root, env = scratch_root(tmp_path)
    pidfile = tmp_path / "am.pid"
    parent = subprocess.Popen([str(DAEMON), "-p", str(pidfile)], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    out, _ = parent.communicate(timeout=20)
    assert parent.returncode == 0
    assert "Automation: Generating PID file " + str(pidfile) + "." in out.splitlines()
    assert wait_for(pidfile.exists, 10)
    text = wait_for(lambda: pidfile.read_text(), 5)
    assert text.isdigit() and "\n" not in text
    child = int(text)
    assert child != parent.pid
    # The child found no broker and ends with its own log lines.
    assert wait_log(root, "Could not connect", timeout=15)
    assert wait_for(lambda: not os.path.exists(f"/proc/{child}") or
                    open(f"/proc/{child}/stat").read().split()[2] == "Z", 10)


@pytest.mark.parametrize("sd_card,bootcmd,sd_result,env_result", [
    (True, GOOD_BOOTCMD, "PASS", "PASS"),
    (False, GOOD_BOOTCMD, "FAILED", "PASS"),
    (True, None, "PASS", "FAILED"),
])
def test_self_test_at_start(tmp_path, sd_card, bootcmd, sd_result, env_result):
    _, env = scratch_root(tmp_path, sd_card=sd_card, bootcmd=bootcmd)
    out = run(["-f"], env).stdout.splitlines()
    assert "Automation: AutomationModuleFaults::RunBIST - SD Card Check: " + sd_result in out
    assert "Automation: AutomationModuleFaults::RunBIST - Bootcmd Env Check - fw_printenv bootcmd" in out
    assert "Automation: AutomationModuleFaults::RunBIST - Bootcmd Env Check: " + env_result in out
    if bootcmd:
        assert "Automation: " + bootcmd in out


def test_unusable_log_directory_is_a_clear_error(tmp_path):
    root, env = scratch_root(tmp_path, config=None)
    (root / "Kavenor").write_text("a file where the directory should be")
    result = run(["-f"], env)
    assert result.returncode == 1
    assert "Could not open the log file" in result.stderr


def test_bad_modbus_port_is_refused(tmp_path):
    _, env = scratch_root(tmp_path)
    env["AUTOMATION_MODBUS_PORT"] = "70000"
    result = run(["-f"], env)
    assert result.returncode == 1
    assert "AUTOMATION_MODBUS_PORT must be a port number 1..65535, got '70000'" in result.stderr


@pytest.fixture
def running_daemon(tmp_path):
    root, env = scratch_root(tmp_path, bootcmd=GOOD_BOOTCMD)
    broker, socket = start_broker(root, env)
    daemon = Process([DAEMON, "-f", "-v", "1"], env=env)
    yield root, env, socket, daemon
    daemon.stop()
    broker.stop()
    assert daemon.sanitizer_reports() == []
    assert broker.sanitizer_reports() == []


def publish(env, socket, channel, type_name, data):
    return subprocess.run([str(BUS), "pub", str(socket), channel, type_name, data], env=env,
                          capture_output=True, text=True, timeout=10)


@pytest.mark.parametrize("payload", ['{"source":"pytest","description":"power fail"}',
                                     '{"powerDown":false,"source":"pytest","description":"flag off"}'])
def test_power_down_message_shuts_the_daemon_down(running_daemon, payload):
    root, env, socket, daemon = running_daemon
    # The subscriptions follow right after this line.
    assert daemon.wait_line("Automation: main thread priority: ", timeout=20)
    time.sleep(0.3)
    assert wait_log(root, "Connected to internal server at " + str(socket)) == (
        "info", "Connected to internal server at " + str(socket))
    assert publish(env, socket, "power_down_status", "PowerDownStatus", payload).returncode == 0
    sent = time.monotonic()
    assert daemon.wait(timeout=5) == 0
    # One main-loop pass and the shutdown; the bound leaves room for a loaded machine.
    assert time.monotonic() - sent < 2.0
    out = daemon.out()
    # Other threads may print their own shutdown lines in between.
    assert out.index("Automation: Automation shutting down") < out.index("Automation: Automation is down")
    # The shutdown writes out the log before the process ends.
    messages = [line.split("], ", 1)[-1] for line in log_lines(root)]
    assert "Automation shutting down" in messages
    assert any(m.startswith("Powerdown received from pytest - ") for m in messages)

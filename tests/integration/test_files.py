"""What stands at the daemon's file paths is not always a good file: a
directory, a FIFO, a huge or corrupt file, wrong types at the configuration
path, a directory at firmware.info, a FIFO at the EtherNet/IP settings file.
The daemon neither crashes nor blocks, says so in one line naming the path
and serves. A writer killed between writing a web file and renaming it (a
power cut at the worst moment) leaves the previous file whole."""

import contextlib
import json
import os
import shutil
import signal
import subprocess

import pytest

from harness import BUILD, DAEMON, MODBUS_ONLY, Process, scratch_root, start_broker, wait_for
from robot_harness import GOOD_BOOTCMD, MODBUS_LINE, READY_WAIT, WAIT, BusWatch

IP = shutil.which("ip") or "/usr/sbin/ip"
MBPOLL = shutil.which("mbpoll")
KILLED_WRITER = BUILD / "tests/util/killed-writer"
CONFIG = "Kavenor/automationConfig.json"
SETTINGS = "usr/sbin/pellam/eip_nvram.bin"
EIP_RUNNING_LINE = "EIP Thread Running."
LIMIT = 1 << 20
# The longest line the daemon may print: no file's content is echoed beyond 200 bytes.
LONGEST_LINE = 600

pytestmark = pytest.mark.skipif(MBPOLL is None, reason="mbpoll is not installed (scripts/setup)")


def netns_reason():
    if os.geteuid() != 0:
        return "a network namespace needs root"
    if subprocess.run([IP, "netns", "list"], capture_output=True, timeout=10).returncode != 0:
        return "ip netns is not usable here"
    return None


@contextlib.contextmanager
def loopback_namespace():
    """A network namespace with only its own loopback: a daemon with both
    fieldbuses binds the EtherNet/IP ports there without meeting another."""
    name = f"am-files-{os.getpid()}"
    subprocess.run([IP, "netns", "add", name], check=True, capture_output=True, timeout=20)
    try:
        subprocess.run([IP, "-n", name, "link", "set", "lo", "up"], check=True, capture_output=True, timeout=20)
        yield [IP, "netns", "exec", name]
    finally:
        subprocess.run([IP, "netns", "del", name], capture_output=True, timeout=20)


@contextlib.contextmanager
def daemon_on(tmp, prepare, config=None, prefix=()):
    """The daemon on a scratch root that prepare(root) has set up; shut down
    with a power-down message afterwards, which it must obey."""
    root, env = scratch_root(tmp, bootcmd=GOOD_BOOTCMD, config=config)
    (root / "Kavenor").mkdir(exist_ok=True)
    (root / "srv/www").mkdir(parents=True, exist_ok=True)
    prepare(root)
    broker, socket = start_broker(root, env)
    bus = BusWatch(socket, env, ["sim_power_source_state"])
    proc = Process([*prefix, DAEMON, "-f", "-v", "1"], env=env)
    try:
        yield root, env, bus, proc
        bus.pub("power_down_status", "PowerDownStatus", {"source": "pytest", "description": "end of test"})
        assert proc.wait(timeout=WAIT) == 0, "\n".join(proc.err()[-50:])
    finally:
        proc.stop()
        bus.stop()
        broker.stop()
    assert proc.sanitizer_reports() == []
    longest = max(len(line) for line in proc.out() + proc.err())
    assert longest < LONGEST_LINE, f"a line of {longest} characters"


def modbus_answers(env, prefix=()):
    """One read of holding register 0 answered (the listener may need a moment after its start line)."""
    def read():
        result = subprocess.run([*prefix, MBPOLL, "-m", "tcp", "-a", "1", "-0", "-1", "-t", "4", "-r", "0", "-c", "1",
                                 "-o", "3", "-p", env["AUTOMATION_MODBUS_PORT"], "127.0.0.1"],
                                capture_output=True, text=True, timeout=30)
        return result.returncode == 0
    return wait_for(read, WAIT, interval=0.5)


def lines_with(lines, text):
    return [line for line in lines if text in line]


# ---- Configuration paths that give the defaults: both fieldbuses run -----------------------


def directory(path):
    path.mkdir()


def fifo(path):
    os.mkfifo(path)


def huge(path):
    # It would turn both fieldbuses off, were it read.
    path.write_text('{"modbusEnabled":"0","eipEnabled":"0","pad":"' + " " * (20 << 20) + '"}')


def corrupt(path):
    path.write_text('{"modbusEnabled":"0","eipEnabled":"0",\n' + "#" * 5000)


@pytest.mark.parametrize("make,reason", [
    (directory, "is a directory, not a regular file"),
    (fifo, "is a FIFO, not a regular file"),
    (huge, f"is {20 * LIMIT + 47} bytes, over the limit of {LIMIT}"),
    (corrupt, ": near line 2, column 2: "),
], ids=["directory", "fifo", "20-MB", "corrupt"])
def test_an_unusable_configuration_gives_the_defaults(tmp_path, make, reason):
    if netns_reason():
        pytest.skip(netns_reason())

    def prepare(root):
        make(root / CONFIG)
        # A FIFO at the settings file must not hold up the EtherNet/IP thread either.
        (root / SETTINGS).parent.mkdir(parents=True)
        os.mkfifo(root / SETTINGS)

    with loopback_namespace() as prefix, daemon_on(tmp_path, prepare, prefix=prefix) as (root, env, _, proc):
        path = root / CONFIG
        # Both fieldbuses start: the defaults.
        assert proc.wait_line(MODBUS_LINE, timeout=READY_WAIT), "\n".join(proc.out()[-60:] + proc.err()[-20:])
        assert proc.wait_line("Automation: EIP Thread started ...", timeout=WAIT)
        assert proc.wait_line(EIP_RUNNING_LINE, timeout=WAIT), "\n".join(proc.out()[-30:] + proc.err()[-20:])
        said = lines_with(proc.out(), str(path))
        assert len(said) == 2, said
        assert said[0].startswith("LoadFromAJSONFile() - ") and reason in said[0], said
        assert said[1] == (f"Automation: Configuration {path} not used: the defaults apply "
                           "(Modbus on, EtherNet/IP on, robot model 0)")
        # Standard error is read apart from standard output: its line may come in later.
        refused = f"Cannot open the settings file {root / SETTINGS}: it is a FIFO, not a regular file"
        assert proc.wait_line(refused, timeout=WAIT, stream="err"), "\n".join(proc.err()[-20:])
        assert len(lines_with(proc.err(), str(root / SETTINGS))) == 1, proc.err()
        assert modbus_answers(env, prefix)


# ---- One daemon, Modbus only: wrong types, firmware.info, a killed writer ---------------------


@pytest.fixture(scope="module")
def modbus_daemon(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("files")
    config = '{"modbusEnabled":"1","eipEnabled":0,"robotModel":true}'

    def prepare(root):
        (root / "Kavenor/firmware.info").mkdir()

    with daemon_on(tmp, prepare, config=config) as daemon:
        proc = daemon[3]
        # The program library is written after the device information, both once the power source is ready.
        assert proc.wait_line("Automation: PSPrograms - File Closed.", timeout=READY_WAIT), "\n".join(proc.out()[-60:])
        assert proc.wait_line(MODBUS_LINE, timeout=READY_WAIT), "\n".join(proc.out()[-60:])
        yield daemon


def test_wrong_types_in_the_configuration_are_reported_once_and_count_as_off(modbus_daemon):
    root, env, _, proc = modbus_daemon
    path = root / CONFIG
    assert lines_with(proc.out(), str(path)) == [
        f'Automation: Configuration {path}: "robotModel" is true, not a string: counts as off',
        f'Automation: Configuration {path}: "eipEnabled" is a number, not a string: counts as off',
    ]
    assert lines_with(proc.out(), "EIP Thread started") == []
    assert modbus_answers(env)


def test_a_directory_at_firmware_info_is_reported_and_the_device_information_written(modbus_daemon):
    root, env, _, proc = modbus_daemon
    path = root / "Kavenor/firmware.info"
    line = f"Automation: KM::AutomationShim - firmware versions not read: {path} is a directory, not a regular file"
    assert proc.wait_line(line, timeout=WAIT)
    assert lines_with(proc.out(), str(path)) == [line]
    # Written by a rename: once it is there, it is whole.
    info_path = root / "srv/www/auto_tl_info.json"
    assert wait_for(info_path.exists, WAIT)
    info = json.loads(info_path.read_text())
    firmwares = info["AutoTrellanWeldFirmwares"]
    assert (firmwares["BRX_SOMAppVer"], firmwares["BRX_SOMUbootVer"]) == ("", "")
    assert proc.proc.poll() is None
    assert modbus_answers(env)


def test_a_writer_killed_before_the_rename_leaves_the_web_file_whole(modbus_daemon):
    root, _, bus, proc = modbus_daemon
    web = root / "srv/www/programs_lib.json"
    temporary = web.parent / ".programs_lib.json.tmp"
    before = web.read_bytes()
    assert json.loads(before)["Programs"]
    new = json.dumps({"Programs": [], "pad": "x" * 100000})

    killed = subprocess.run([str(KILLED_WRITER), str(web), new], capture_output=True, text=True, timeout=WAIT)
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    assert web.read_bytes() == before
    assert temporary.read_text() == new, "the new content was on the disk, only the rename was missing"

    # The daemon writes the library again when the power source is ready again.
    closed = proc.out().count("Automation: PSPrograms - File Closed.")
    since = bus.mark()
    bus.sim({"connected": False})
    assert bus.wait("sim_power_source_state", lambda d: not d["connected"], since=since) is not None
    since = bus.mark()
    bus.sim({"connected": True})
    assert bus.wait("sim_power_source_state", lambda d: d["connected"] and d["ready"], since=since) is not None
    assert wait_for(lambda: proc.out().count("Automation: PSPrograms - File Closed.") == closed + 1, READY_WAIT)
    assert web.read_bytes() == before
    assert not temporary.exists()

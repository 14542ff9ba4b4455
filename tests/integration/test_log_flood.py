"""A carrier line sending nothing but bad headers for 10 s into the real
daemon: the log gets a few lines, not one per frame, every bad header is
either written or counted, and the boot lines survive in the log and in the
boot log.

The test plays the carrier itself: it opens a pseudo-terminal, points the
scratch root's /dev/ttymxc3 at it and writes the garbage into its master
side. Every process is started here and stopped by its PID; every wait is
bounded."""

import os
import re
import select
import time
import tty

from harness import DAEMON, LOG_LINE, Process, scratch_root, start_broker, wait_for, wait_log

SLOW = bool(os.environ.get("AM_SANITIZE"))
WAIT = 40 if SLOW else 15
FLOOD_SECONDS = 10
# Sync byte 0x0A, then a header whose CRC (0xFFFF) is wrong: one header CRC
# error per 6 bytes, and the next byte is a sync byte again.
BAD_HEADER = bytes([0x0A, 0x01, 0x00, 0x00, 0xFF, 0xFF])
BOOT_LINES = ["Automation booting up...", "Connected to internal server at "]
DETAIL = "Header CRC received 65535 != "
COUNT = re.compile(r"^Header CRC received: (\d+) more in the last \d+\.\d s$")
MAX_FLOOD_LINES = 200


def messages(path):
    if not path.exists():
        return []
    lines = path.read_text(errors="replace").splitlines()
    return [m.group(2) for m in map(LOG_LINE.match, lines) if m]


def reported_headers(log):
    """Bad headers written as a line of their own plus those counted."""
    return sum(1 for m in log if m.startswith(DETAIL)) + sum(int(c.group(1)) for c in map(COUNT.match, log) if c)


def flood(master, seconds):
    """Writes bad headers for seconds, reading (and dropping) what the daemon
    sends meanwhile; returns the number of whole headers written."""
    chunk = BAD_HEADER * 1000
    written = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        readable, writable, _ = select.select([master], [master], [], 0.1)
        if readable:
            os.read(master, 65536)
        if writable:
            written += os.write(master, chunk[written % len(BAD_HEADER):])
    return written // len(BAD_HEADER)


def test_a_carrier_flooding_bad_headers_leaves_a_short_log_with_its_boot_lines(tmp_path):
    root, env = scratch_root(tmp_path)
    (root / "dev").mkdir()
    log_dir = root / "Kavenor/log"
    master, slave = os.openpty()
    tty.setraw(slave)
    os.set_blocking(master, False)
    (root / "dev/ttymxc3").symlink_to(os.ttyname(slave))
    broker, _ = start_broker(root, env)
    daemon = None
    try:
        daemon = Process([DAEMON, "-f"], env=env)
        # Printed once the daemon has opened the line (it reads it a moment later).
        assert daemon.wait_line("Automation: serialLinkThreadHandler - Wait a few moments", WAIT), daemon.out()
        assert wait_log(root, BOOT_LINES[-1], WAIT)
        before = len(messages(log_dir / "Automation.log"))

        headers = flood(master, FLOOD_SECONDS)
        assert headers > 1000, "the daemon read too little to be a flood"

        # Every bad header shows, as a line or in a count: the last count
        # comes about a second after the last bad header.
        def all_reported():
            select.select([master], [], [], 0)[0] and os.read(master, 65536)
            return reported_headers(messages(log_dir / "Automation.log")) >= headers
        reported = wait_for(all_reported, WAIT)
        log = messages(log_dir / "Automation.log")
        assert not (log_dir / "Automation.1.log").exists(), "the flood rotated the log"
        assert len(log) - before <= MAX_FLOOD_LINES, log[before:][:20]
        for line in BOOT_LINES:
            assert any(m.startswith(line) for m in log), line
            assert any(m.startswith(line) for m in messages(log_dir / "Automation.boot.log")), line
        assert reported, (reported_headers(log), headers)
        assert reported_headers(log) == headers
    finally:
        if daemon is not None:
            daemon.stop()
        broker.stop()
        os.close(master)
        os.close(slave)
    assert daemon.sanitizer_reports() == []

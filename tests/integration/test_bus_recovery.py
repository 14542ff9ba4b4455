"""The real daemon when its event bus fails: a broker killed and started
again three times in a row, and a channel the daemon subscribes to flooded
with 300 000 messages in about 4 s. After each the daemon answers requests
on every one of its bus clients, and a power-down notice still ends it with
status 0. Every process is started here and stopped by its PID; every wait
is bounded and waits for a line or a message."""

import json
import os
import socket
import struct
import time

from harness import log_lines, start_broker, wait_for
from robot_harness import BusWatch, running_daemon

SLOW = bool(os.environ.get("AM_SANITIZE"))
WAIT = 60 if SLOW else 20  # bound of one expected event; normally met in well under a second

SCENARIO = {"timings": {"connectDelayMs": 300}}
CHANNELS = ["powersource_machine_feedback_request", "power_source_connection", "powersource_command_response",
            "sim_power_source_state"]

FLOOD_COUNT = 300_000
FLOOD_SECONDS = 4.0
FLOOD_BATCHES = 200


def reports(proc, text, since=0):
    """The stderr lines of proc from line since on that start with text."""
    return [line for line in proc.err()[since:] if line.startswith(text)]


def lost_line(path):
    return f"Kavenor::EventClient: connection to the event bus at {path} lost ("


def back_line(path):
    return f"Kavenor::EventClient: connection to the event bus at {path} back after "


def request(bus, channel, type_name, data, reply_channel, tries=1):
    """Publishes a request and waits for its answer; with tries > 1 it asks
    again when none comes within a few seconds (a client that is coming back
    misses what was published before it subscribed again)."""
    for _ in range(tries):
        since = bus.mark()
        bus.pub(channel, type_name, data)
        reply = bus.wait(reply_channel, since=since, timeout=WAIT if tries == 1 else WAIT / tries)
        if reply is not None:
            return reply
    return None


def check_every_client_answers(d, tries=1):
    """One request for each of the daemon's clients that subscribes or answers."""
    bus = d.bus
    feedback = request(bus, "req_powersource_machine_feedback_request", "PSFeedback", {},
                       "powersource_machine_feedback_request", tries)
    assert feedback is not None and feedback["connected"] is True, "no feedback reply (main client)"
    connection = request(bus, "powersource_command_request", "PSCommand", {"commandType": 6},
                         "power_source_connection", tries)
    assert connection == {"connected": True}, "no connection status (the shim on the main client)"
    state = request(bus, "sim_power_source_control", "JsonMessage", {"report": True}, "sim_power_source_state", tries)
    assert state is not None and state["connected"] is True, "no state (simulated power source's client)"
    assert len(bus.sequence_at_power_source([5, 6])) == 2  # the command server's client answers


def test_three_broker_restarts_in_a_row_leave_every_client_working(tmp_path):
    brokers = []
    try:
        with running_daemon(tmp_path, SCENARIO, CHANNELS) as d:
            proc, path = d.proc, d.bus.socket
            broker, clients = d.broker, None
            check_every_client_answers(d)
            for round_ in range(1, 4):
                since, watched = len(proc.err()), len(d.bus.sub.err())
                broker.proc.kill()  # as a crash: the socket file stays behind
                assert broker.wait(WAIT) is not None
                assert wait_for(lambda: any("power_down_status" in line for line in reports(proc, lost_line(path), since)),
                                WAIT), proc.err()[since:]
                broker, _ = start_broker(d.root, d.env)
                brokers.append(broker)
                # Every client that lost the connection has it back, the watcher too.
                assert wait_for(lambda: len(reports(proc, back_line(path), since)) ==
                                len(reports(proc, lost_line(path), since)), WAIT), proc.err()[since:]
                assert wait_for(lambda: reports(d.bus.sub, back_line(path), watched), WAIT), d.bus.sub.err()
                check_every_client_answers(d)

                # One line for the loss and one for the return of each client, every round alike.
                def counts():
                    return len(reports(proc, lost_line(path), since)), len(reports(proc, back_line(path), since))
                assert wait_for(lambda: counts()[0] == counts()[1] == (clients or counts()[0]), WAIT), counts()
                lost, back = reports(proc, lost_line(path), since), reports(proc, back_line(path), since)
                clients = clients or len(lost)
                assert len(lost) == len(back) == clients >= 4, (round_, lost, back)
                assert all("; reconnecting, " in line for line in lost), lost
                main = [line for line in back if "power_down_status" in line]
                assert len(main) == 1 and "subscribed again to " in main[0], back
                assert proc.proc.poll() is None
            logged = [line.split("], ", 1)[-1] for line in log_lines(d.root) if "],[error], " in line]
            assert len([line for line in logged if line.startswith(back_line(path))]) == 3 * clients, logged
        # Leaving running_daemon sent the power-down through the last broker and saw status 0.
    finally:
        for broker in brokers:
            broker.stop()
    for broker in brokers:
        assert broker.sanitizer_reports() == []


def flood(path, channel, type_name, data):
    """Publishes FLOOD_COUNT copies of one message on channel, paced over
    about FLOOD_SECONDS, from a plain connection to the broker (kavenor-bus
    pub is one process per message). Returns the seconds it took."""
    payload = json.dumps({"op": "pub", "channel": channel, "type": type_name, "data": data},
                         separators=(",", ":")).encode()
    batch = (struct.pack(">I", len(payload)) + payload) * (FLOOD_COUNT // FLOOD_BATCHES)
    start = time.monotonic()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(WAIT)
        s.connect(path)
        for i in range(FLOOD_BATCHES):
            s.sendall(batch)
            ahead = start + (i + 1) * FLOOD_SECONDS / FLOOD_BATCHES - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)  # pacing the sender, not waiting for the daemon
    return time.monotonic() - start


def test_a_flooded_channel_does_not_cut_the_daemon_off(tmp_path):
    with running_daemon(tmp_path, SCENARIO, CHANNELS) as d:
        proc, path = d.proc, d.bus.socket
        check_every_client_answers(d)
        cases = [
            # Power-down notices that do not decode: each one dropped, none ends the daemon.
            ("power_down_status", "PowerDownStatus", {"powerDown": "yes"}),
            # Commands the daemon takes and ignores.
            ("powersource_command_request", "PSCommand", {"commandType": 7}),
        ]
        for channel, type_name, data in cases:
            since, broker_since = len(proc.err()), len(d.broker.err())
            seconds = flood(path, channel, type_name, data)
            # Asked again while a dropped client may still be coming back.
            check_every_client_answers(d, tries=4)
            assert proc.proc.poll() is None
            dropped = [line for line in d.broker.err()[broker_since:] if "(peer is not reading)" in line]
            lost = reports(proc, lost_line(path), since)
            assert len(reports(proc, back_line(path), since)) == len(lost), proc.err()[since:]
            # A few lines, not one per message.
            assert len(proc.err()[since:]) <= seconds + 2 * len(lost) + 4, proc.err()[since:][:20]
            print(f"{channel}: {FLOOD_COUNT} messages in {seconds:.1f} s; daemon dropped by the broker "
                  f"{len(dropped)} times")

"""Service-mode (firmware update) requests against the real daemon and its
simulated power source: every request gets one reply on
"can_kavenor_update_reply", code 1 (with shim error 13 on "api_error") only
once the power source reports service mode, code 2 alone for a refusal or
an entry that did not happen within 16 s; the carrier's service-mode
indicator (bit 4) is on while an update is under way, and a failed entry can
be retried.

One daemon with carrier-sim serves the main group, its checks in order; a
second one without fw_printenv (an internal fault) serves the refusals."""

import os

import pytest

from harness import indicator_bytes, start_carrier, wait_for
from robot_harness import count_lines, running_daemon

SLOW = bool(os.environ.get("AM_SANITIZE"))
WAIT = 40 if SLOW else 15   # bound of one expected event; normally met in well under a second
ENTRY_TIMEOUT = 16          # seconds the daemon waits for the power source to report service mode
# The mode switch takes 3 s: long enough to see the power source busy
# entering service mode before it reports it.
SCENARIO = {"timings": {"connectDelayMs": 300, "modeSwitchMs": 3000}}
CHANNELS = ["sim_power_source_state", "can_kavenor_update_reply", "api_error",
            "powersource_machine_feedback_request"]

REQUEST = "request_power_source_to_enter_service_mode_for_update"
REPLY = "can_kavenor_update_reply"
IN_SERVICE, NORMAL = {"code": 1}, {"code": 2}
KAVENOR_UPDATING = {"code": 13, "text": "Shim Error - Kavenor is updating."}
SERVICE_MODE = 3
SERVICE_BIT = 0x10
ACCEPTED = "Automation: Request Service Mode - Accepted - entering service mode"
REJECTED = "Request Service Mode - Rejected due to internal BRX fault - code 2"


@pytest.fixture(scope="module")
def updater(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("service_mode")
    (tmp / "root/dev").mkdir(parents=True)
    carrier = start_carrier(tmp / "root/dev/ttymxc3", "--indicator-changes")
    try:
        with running_daemon(tmp, SCENARIO, CHANNELS) as d:
            assert wait_for(lambda: indicator_bytes(carrier), WAIT), carrier.out()
            d.carrier = carrier
            yield d
    finally:
        carrier.stop()
    assert carrier.sanitizer_reports() == []


def request(daemon, code=0):
    """Publishes a service-mode request; returns the bus mark before it."""
    since = daemon.bus.mark()
    daemon.bus.pub(REQUEST, "CanKavenorUpdateCode", {"code": code})
    return since


def handled(bus):
    """Returns once the daemon's bus handlers have taken everything published
    before: they answer a feedback request after the requests before it."""
    since = bus.mark()
    bus.pub("req_powersource_machine_feedback_request", "PSFeedback", {})
    assert bus.wait("powersource_machine_feedback_request", since=since, timeout=WAIT) is not None


def sim_waits(bus, predicate, since):
    return bus.wait("sim_power_source_state", predicate, since=since, timeout=WAIT)


def service_indicator(carrier, since):
    """Bit 4 of the last indicator byte carrier-sim reported after line since (None: none reported)."""
    reported = indicator_bytes(carrier, since)
    return bool(reported[-1] & SERVICE_BIT) if reported else None


def test_entry_not_reported_within_16_s_is_answered_normal_mode_alone(updater):
    bus, proc, carrier = updater.bus, updater.proc, updater.carrier
    since = bus.mark()
    bus.sim({"connected": False})
    assert sim_waits(bus, lambda s: not s["connected"], since) is not None

    lines = len(carrier.out())
    since = request(updater)
    assert proc.wait_line(ACCEPTED, timeout=WAIT)
    assert wait_for(lambda: service_indicator(carrier, lines), WAIT), carrier.out()[lines:]
    assert bus.wait(REPLY, since=since, timeout=ENTRY_TIMEOUT + WAIT) == NORMAL
    assert proc.wait_line("Automation: Service mode not entered within 16 s - code 2", timeout=WAIT)
    assert wait_for(lambda: service_indicator(carrier, lines) is False, WAIT), carrier.out()[lines:]
    handled(bus)
    assert bus.messages(REPLY, since) == [NORMAL]
    assert bus.messages("api_error", since) == []

    since = bus.mark()
    bus.sim({"connected": True})
    assert sim_waits(bus, lambda s: s["connected"], since) is not None


def test_retry_is_answered_once_the_power_source_reports_service_mode(updater):
    bus, proc, carrier = updater.bus, updater.proc, updater.carrier
    lines = len(carrier.out())
    since = request(updater, code=5)
    assert proc.wait_line("Automation: Request Service Mode - FW Update Failure code received: 5", timeout=WAIT)
    busy = sim_waits(bus, lambda s: s["requestedMode"] == SERVICE_MODE and s["modeBusy"], since)
    assert busy is not None, bus.messages("sim_power_source_state", since)
    assert bus.messages(REPLY, since) == [], "answered before the power source reported service mode"

    assert bus.wait(REPLY, since=since, timeout=WAIT) == IN_SERVICE
    assert bus.sim_state()["systemMode"] == SERVICE_MODE
    assert bus.wait("api_error", since=since, timeout=WAIT) == KAVENOR_UPDATING
    assert proc.wait_line("Automation: Service mode entered - code 1", timeout=WAIT)
    handled(bus)
    assert bus.messages(REPLY, since) == [IN_SERVICE]
    assert bus.messages("api_error", since) == [KAVENOR_UPDATING]
    assert service_indicator(carrier, lines) is True


def test_repeated_requests_in_service_mode_are_answered_one_each(updater):
    bus = updater.bus
    for _ in range(2):
        since = request(updater)
        assert bus.wait(REPLY, since=since, timeout=WAIT) == IN_SERVICE
        assert bus.wait("api_error", since=since, timeout=WAIT) == KAVENOR_UPDATING
        handled(bus)
        assert bus.messages(REPLY, since) == [IN_SERVICE]
        assert bus.messages("api_error", since) == [KAVENOR_UPDATING]
    assert count_lines(updater.proc, ACCEPTED) == 4


def test_refused_requests_are_answered_normal_mode_alone(tmp_path):
    with running_daemon(tmp_path, SCENARIO, CHANNELS, bootcmd=None) as faulty:
        bus = faulty.bus
        # Without a carrier, requests are taken once its link is declared timed out.
        assert faulty.proc.wait_line("AutomationMonitor:: CoProc NOT connected timeout!", timeout=WAIT)
        for code in (0, 3):
            since = request(faulty, code)
            assert bus.wait(REPLY, since=since, timeout=WAIT) == NORMAL
            handled(bus)
            assert bus.messages(REPLY, since) == [NORMAL]
            assert bus.messages("api_error", since) == []
        assert count_lines(faulty.proc, REJECTED) == 2
        assert count_lines(faulty.proc, "Request Service Mode - FW Update Failure code received: 3") == 1
        assert bus.sim_state()["requestedMode"] != SERVICE_MODE

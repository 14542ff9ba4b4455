"""automation-view under test: the program started on a broker, a raw
event-bus publisher, and a stand-in for the daemon that publishes the three
live-view channels the way the daemon does (diagnostics at least once a
second, events, weld records)."""

import json
import re
import socket
import struct
import threading
import time

from harness import BUILD, Process

VIEW = BUILD / "automation-view"
SERVING = re.compile(r"automation-view: serving http://([\d.]+):(\d+)/")


def start_view(bus_socket, env, *options):
    """automation-view on bus_socket, on a free loopback port; (process, base URL)."""
    view = Process([VIEW, "-s", bus_socket, "--listen", "127.0.0.1:0", *options], env=env)
    line = view.wait_line("automation-view: serving", timeout=15)
    assert line, "automation-view did not start:\n" + "\n".join(view.out() + view.err())
    host, port = SERVING.search(line).groups()
    assert view.wait_line("subscribed on the event bus", timeout=15), "\n".join(view.out() + view.err())
    return view, f"http://{host}:{port}"


class BusPublisher:
    """A publishing peer on the broker, speaking the bus's frames itself
    (4-byte big-endian length, one JSON object)."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(str(path))
        self.lock = threading.Lock()

    def publish(self, channel, type_name, data):
        payload = json.dumps({"op": "pub", "channel": channel, "type": type_name, "data": data},
                             separators=(",", ":")).encode()
        with self.lock:
            self.sock.sendall(struct.pack(">I", len(payload)) + payload)

    def close(self):
        self.sock.close()


# The data image's blocks by element (containers/AutomationData.h), all 0.
BLOCKS = {
    "WeldCommandFlags": ["SimulationMode", "WeldStart", "GasPurge", "FeedForward", "FeedRetract", "TouchSenseEnable"],
    "WeldCommandValues": ["WFS", "Voltage", "ArcLength", "ArcControl", "MemoryNumber"],
    "SequenceCommandValues": ["PreflowEnable", "PreflowTime", "RunInMode", "RunInWFS", "StartMode", "StartWFS",
                              "StartVoltage", "StartArcLength", "StartDwellTime", "StartRampTime", "ProfilePulseMode",
                              "CraterMode", "BurnbackTime", "PostflowEnable", "PostflowTime", "RetractEnable",
                              "RetractDistance", "ProfilePulseFrequency", "ProfilePulseVoltage",
                              "ProfilePulseArcLength", "ProfilePulseWFS", "SequenceValue21"],
    "ProgramCommandValues": ["Proc", "WT", "WS", "GT"],
    "WeldOutputFlags": ["ArcDetect", "ContactorStatus", "GasStatus", "FeedForwardStatus", "FeedRetractStatus",
                        "TouchSenseEnabled", "TouchDetected", "OutputFlag7", "Synergic", "Error", "PSConnected",
                        "Ready"],
    "WeldFbValues": ["ActualWFS", "ActualArcVoltage", "ActualArcCurrent", "FbValue3", "FbValue4", "ScaledFbValue4",
                     "PresetWFS", "PresetVoltage", "PresetArcLen", "PresetArcCon", "MemoryNumber", "ActiveProcess",
                     "ActiveWiretype", "ActiveWireSize_In", "ActiveGasType", "FbValue15", "ErrorCode"],
    "ATLConfigFbValues": ["Units", "Market", "BistFaults"],
}
BLOCKS["SequenceFbValues"] = BLOCKS["SequenceCommandValues"]


class FakeDaemon:
    """Publishes diagnostics every 100 ms from a small weld state, and the
    events and the weld record of each weld; stop() goes quiet as a daemon
    that ended."""

    PERIOD = 0.1

    def __init__(self, bus_socket):
        self.bus = BusPublisher(bus_socket)
        self.lock = threading.Lock()
        self.seq = {"diagnostics": 0, "event": 0, "record": 0}
        self.started = time.monotonic()
        self.arc = False
        self.blocks = {name: {element: 0 for element in elements} for name, elements in BLOCKS.items()}
        self.blocks["WeldCommandValues"].update(WFS=300, Voltage=180, ArcLength=100, ArcControl=25, MemoryNumber=1)
        self.blocks["WeldFbValues"].update(PresetWFS=300, PresetVoltage=180, PresetArcLen=100, PresetArcCon=25,
                                           MemoryNumber=1)
        self.blocks["WeldOutputFlags"].update(PSConnected=1, Ready=1, Synergic=1)
        self.blocks["ATLConfigFbValues"].update(Units=1, Market=1)
        for block in ("SequenceCommandValues", "SequenceFbValues"):
            self.blocks[block].update(PreflowEnable=1, PreflowTime=20, RunInWFS=150, StartWFS=250, StartVoltage=190,
                                      StartArcLength=100, StartDwellTime=5, BurnbackTime=5, PostflowEnable=1,
                                      PostflowTime=30, ProfilePulseArcLength=100)
        self.blocks["ProgramCommandValues"].update(Proc=65535, WT=65535, WS=65535, GT=65535)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _next(self, kind):
        self.seq[kind] += 1
        return self.seq[kind]

    def diagnostics(self):
        with self.lock:
            fb = self.blocks["WeldFbValues"]
            if self.arc:
                # A burning arc wanders a little around 150 A, 18.1 V.
                wobble = int(time.monotonic() * 10) % 5 - 2
                fb.update(ActualArcCurrent=150 + wobble, ActualArcVoltage=181 + wobble, ActualWFS=300)
            else:
                fb.update(ActualArcCurrent=0, ActualArcVoltage=0, ActualWFS=0)
            return {
                "seq": self._next("diagnostics"),
                "uptimeMs": int((time.monotonic() - self.started) * 1000),
                "state": "Run",
                "link": {"fieldbus": "modbus", "connected": True, "communicating": True, "peer": "127.0.0.1:50211",
                         "modbus": {"connections": 1, "requests": 1234, "exceptions": 0},
                         "ethernetip": {"connections": 0, "rpiUs": 10000, "otId": 0, "toId": 0, "received": 0,
                                        "sent": 0}},
                "powerSource": {"connected": True, "ready": True, "errorCode": 0, "errorText": "", "mode": "normal",
                                "metricUnits": True},
                "carrier": {"up": True},
                "coprocessor": {"up": True},
                "faults": [],
                "blocks": json.loads(json.dumps(self.blocks)),
                "activeMemory": 1,
                "presets": [{"slot": n, "WFS": 300 + 10 * n, "Voltage": 180 + n, "ArcLength": 100, "ArcControl": 25,
                             "Reserved": 0, "Proc": 0, "WT": 0, "GT": 2, "WS": 1} for n in range(1, 9)],
            }

    def _run(self):
        while not self.stopping.wait(self.PERIOD):
            self.bus.publish("automation_diagnostics", "AutomationDiagnostics", self.diagnostics())

    def event(self, kind, text, **members):
        with self.lock:
            data = {"seq": self._next("event"), "time": now_iso(), "kind": kind, "text": text, **members}
        self.bus.publish("automation_event", "AutomationEvent", data)

    def weld_record(self, duration_ms, end="robot", faults=()):
        with self.lock:
            data = {"seq": self._next("record"), "start": now_iso(), "durationMs": duration_ms, "memorySlot": 1,
                    "program": 7, "commanded": {"wireSpeed": 300, "voltage": 180, "arcLength": 0, "arcControl": 0},
                    "actual": {"current": {"mean": 150.2, "min": 148, "max": 152},
                               "voltage": {"mean": 18.1, "min": 17.9, "max": 18.3},
                               "wireSpeed": {"mean": 300, "min": 300, "max": 300}},
                    "faults": list(faults), "end": end}
        self.bus.publish("automation_weld_record", "AutomationWeldRecord", data)

    def set_arc(self, on):
        """The robot's weld start and the power source's answer, as the image shows them."""
        with self.lock:
            self.arc = on
            for block, element in (("WeldCommandFlags", "WeldStart"), ("WeldOutputFlags", "ArcDetect"),
                                   ("WeldOutputFlags", "ContactorStatus"), ("WeldOutputFlags", "GasStatus")):
                self.blocks[block][element] = int(on)
        self.event("arc_on" if on else "arc_off", "arc on" if on else "arc off")

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=5)
        self.bus.close()


def now_iso():
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime()) + ".000Z"

#!/usr/bin/python3
"""End-to-end latency of a memory change, from the robot's side: a Modbus
TCP client that writes holding register 4 (MemoryNumber), alternating between
two slots, and sees the change arrive (a) at the simulated power source, as
the first sim_power_source_state message on the bus whose activeSlot is the
new slot, and (b) in input register 10 (the active memory), which it reads
every POLL_MS like a robot polling fast.

    e2e_latency.py --target IP --port PORT --bus KAVENOR_BUS --socket BUS_SOCKET
                   [--changes 200] [--slots 1,2] [--poll-ms 1]

One thread, one select loop over the Modbus socket and the pipe of a
`kavenor-bus sub`: every time stamp (write sent, bus line read, register
reply read) is taken in this process on the monotonic clock. One request is
outstanding at a time; the input register is read all along, and a change is
written 50-150 ms (random, so that no phase locks onto the daemon's cycles)
after the one before was seen both ways. One change before the measured ones
is not counted (the daemon's first contact with this client).

stdout: one JSON object, {"bus_ms": [...], "register_ms": [...], "reads": N}
or {"error": "..."}; exit status 0 or 1."""

import argparse
import json
import os
import random
import select
import socket
import struct
import subprocess
import sys
import time

CHANGE_WAIT = 5.0     # seconds for one change to be seen both ways
START_WAIT = 15.0     # bus subscription, Modbus connection, first active slot
MEMORY_NUMBER_HR, ACTIVE_MEMORY_IR = 4, 10


class Failure(Exception):
    pass


class Modbus:
    """A Modbus TCP client with one request outstanding at a time."""

    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port), timeout=START_WAIT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.setblocking(False)
        self.tid = 0
        self.pending = None   # (transaction id, function code)
        self.buffer = b""

    def send(self, function, body):
        self.tid = (self.tid + 1) & 0xFFFF
        pdu = bytes([function]) + body
        self.sock.sendall(struct.pack(">HHHB", self.tid, 0, len(pdu) + 1, 1) + pdu)
        self.pending = (self.tid, function)

    def read_input(self, address):
        self.send(4, struct.pack(">HH", address, 1))

    def write_holding(self, address, value):
        self.send(16, struct.pack(">HHBH", address, 1, 2, value))

    def receive(self):
        """The reply's (function, value) once complete (value: the register
        read, or None for a write), else None."""
        try:
            chunk = self.sock.recv(4096)
        except BlockingIOError:
            return None
        if not chunk:
            raise Failure("the daemon closed the Modbus connection")
        self.buffer += chunk
        if len(self.buffer) < 7 or len(self.buffer) < 6 + struct.unpack_from(">H", self.buffer, 4)[0]:
            return None
        size = 6 + struct.unpack_from(">H", self.buffer, 4)[0]
        frame, self.buffer = self.buffer[:size], self.buffer[size:]
        tid, function = struct.unpack_from(">H", frame, 0)[0], frame[7]
        if self.pending is None or (tid, function) != self.pending:
            raise Failure(f"unexpected reply {frame.hex()} to {self.pending}")
        self.pending = None
        if function == 4 and frame[8] == 2:
            return function, struct.unpack_from(">H", frame, 9)[0]
        if function == 16 and len(frame) == 12:
            return function, None
        raise Failure(f"bad reply {frame.hex()}")


class BusLines:
    """`kavenor-bus sub SOCKET sim_power_source_state`, read line by line without blocking."""

    def __init__(self, bus, path):
        self.proc = subprocess.Popen([bus, "sub", path, "sim_power_source_state"], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.partial = b""
        deadline = time.monotonic() + START_WAIT
        err = b""
        while b"subscribed to" not in err:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stderr], [], [], left)[0]:
                raise Failure("kavenor-bus sub did not subscribe")
            chunk = os.read(self.proc.stderr.fileno(), 4096)
            if not chunk:
                raise Failure("kavenor-bus sub ended: " + err.decode(errors="replace"))
            err += chunk
        self.fd = self.proc.stdout.fileno()

    def lines(self):
        chunk = os.read(self.fd, 65536)
        if not chunk:
            raise Failure("kavenor-bus sub ended")
        *complete, self.partial = (self.partial + chunk).split(b"\n")
        return [json.loads(line) for line in complete if line.strip()]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=5)


def measure(modbus, bus, changes, slots, poll):
    bus_ms, register_ms = [], []
    reads = 0
    active = None            # what input register 10 read last
    target = None            # the slot of the change under way, None between changes
    t_sent = t_bus = t_register = None
    give_up = time.monotonic() + START_WAIT   # for the register to report a slot
    next_change = time.monotonic()
    next_read = time.monotonic()
    write_due = False
    done = -1                # the first change is not counted
    while done < changes:
        now = time.monotonic()
        if target is not None and now - t_sent > CHANGE_WAIT:
            raise Failure(f"change to slot {target}: not seen within {CHANGE_WAIT} s "
                          f"(bus: {t_bus is not None}, register: {t_register is not None})")
        if target is None and not active and now > give_up:
            raise Failure("input register 10 reports no active slot")
        if target is None and active and now >= next_change:
            write_due = True
        if modbus.pending is None:
            if write_due:
                target = slots[1] if active == slots[0] else slots[0]
                t_bus = t_register = None
                t_sent = time.monotonic_ns()
                modbus.write_holding(MEMORY_NUMBER_HR, target)
                write_due = False
            elif now >= next_read:
                modbus.read_input(ACTIVE_MEMORY_IR)
                next_read = max(next_read + poll, now)
        wait = 0.05 if modbus.pending is not None else max(0.0, next_read - time.monotonic())
        ready, _, _ = select.select([modbus.sock, bus.fd], [], [], wait)
        stamp = time.monotonic_ns()
        if bus.fd in ready:
            for message in bus.lines():
                if target is not None and t_bus is None and message["data"].get("activeSlot") == target:
                    t_bus = stamp
        if modbus.sock in ready:
            reply = modbus.receive()
            if reply and reply[0] == 4:
                reads += 1
                active = reply[1]
                if target is not None and t_register is None and active == target:
                    t_register = stamp
        if target is not None and t_bus is not None and t_register is not None:
            if done >= 0:
                bus_ms.append((t_bus - t_sent) / 1e6)
                register_ms.append((t_register - t_sent) / 1e6)
            done += 1
            target = None
            next_change = time.monotonic() + random.uniform(0.05, 0.15)
    return {"bus_ms": bus_ms, "register_ms": register_ms, "reads": reads}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--target", required=True)
    parser.add_argument("--port", type=int, default=502)
    parser.add_argument("--bus", required=True, help="the kavenor-bus executable")
    parser.add_argument("--socket", required=True, help="the broker's socket")
    parser.add_argument("--changes", type=int, default=200)
    parser.add_argument("--slots", default="1,2")
    parser.add_argument("--poll-ms", type=float, default=1.0)
    args = parser.parse_args()
    slots = tuple(int(s) for s in args.slots.split(","))
    bus = modbus = None
    try:
        bus = BusLines(args.bus, args.socket)
        modbus = Modbus(args.target, args.port)
        result = measure(modbus, bus, args.changes, slots, args.poll_ms / 1000)
    except (Failure, OSError, ValueError) as error:
        print(json.dumps({"error": str(error)}), flush=True)
        return 1
    finally:
        if modbus:
            modbus.sock.close()
        if bus:
            bus.stop()
    print(json.dumps(result), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

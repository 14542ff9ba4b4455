#!/usr/bin/python3
"""A minimal EtherNet/IP class-1 scanner for the benchmark, for RPIs that
st-ethernet-ip refuses (it accepts 8 ms and more).

    eip_scanner.py --target IP --local IP --rpi MS [--duration S] [--connect-wait S]

It opens one exclusive-owner connection with the Forward_Open st-ethernet-ip
sends (config 128, O->T 112 of 24 bytes, T->O 100 of 18 bytes, multiplier
x32, originator vendor 0x3333 / serial 0x1337, its T->O connection id chosen
here), then sends an O->T datagram every RPI on its own timer from UDP 2222
and checks every T->O datagram: its connection id, a 32-bit sequence one
above the one before, a 16-bit count one above. At the end (duration, "quit"
on stdin, end of stdin or SIGTERM) it sends Forward_Close and
UnRegisterSession.

stdout, one JSON object a line, each with "t" (ms since start) and "event":
start, connected (Forward_Open accepted and the first T->O received),
disconnected (no T->O for 32 x RPI, the adapter's own time-out), error,
exit (with the counts). Exit status 0 unless an error was reported."""

import argparse
import json
import os
import random
import select
import signal
import socket
import stat
import struct
import sys
import time

ENIP_PORT, IO_PORT = 44818, 2222
REGISTER, UNREGISTER, SEND_RR_DATA = 0x65, 0x66, 0x6F
HEADER = struct.Struct("<HHII8sI")
CONFIG, OUTPUT, INPUT = 128, (112, 24), (100, 18)
VENDOR, ORIGINATOR_SERIAL = 0x3333, 0x1337
# Connection Manager (class 6, instance 1); the path st-ethernet-ip sends:
# all-zero electronic key, assembly class, config instance, consumed point, produced point.
CM_PATH = bytes.fromhex("20062401")
IO_PATH = bytes.fromhex("34040000000000000000") + bytes([0x20, 0x04, 0x24, CONFIG, 0x2C, OUTPUT[0], 0x2C, INPUT[0]])
# A T->O datagram: item count, sequenced address item, connected data item (count + data).
T_TO_O = struct.Struct("<HHHIIHHH")
T_TO_O_SIZE = T_TO_O.size + INPUT[1]

started = time.monotonic()
stopping = False


def emit(event, **fields):
    print(json.dumps({"t": round((time.monotonic() - started) * 1000), "event": event, **fields}), flush=True)


class Failure(Exception):
    pass


def encap(command, session, data=b""):
    return HEADER.pack(command, len(data), session, 0, bytes(8), 0) + data


def rr_data(request):
    """SendRRData data: interface 0, timeout 10, a Null item and the Message Router request."""
    return struct.pack("<IHHHHHH", 0, 10, 2, 0, 0, 0x00B2, len(request)) + request


def receive(sock, deadline):
    """One encapsulation message from the TCP stream."""
    data = b""
    while len(data) < 24 or len(data) < 24 + struct.unpack_from("<H", data, 2)[0]:
        left = deadline - time.monotonic()
        if left <= 0:
            raise Failure("no encapsulation reply")
        sock.settimeout(left)
        chunk = sock.recv(4096)
        if not chunk:
            raise Failure("the adapter closed the TCP connection")
        data += chunk
    return data


def request(sock, session, message_router_request, deadline):
    """A Message Router request over SendRRData; returns (general status, extended status, reply data)."""
    sock.sendall(encap(SEND_RR_DATA, session, rr_data(message_router_request)))
    reply = receive(sock, deadline)
    _, _, _, status, _, _ = HEADER.unpack_from(reply)
    if status != 0:
        raise Failure(f"encapsulation status 0x{status:04x}")
    # Interface handle, timeout, item count, Null item, then the 0x00B2 item.
    if len(reply) < 44 or struct.unpack_from("<HH", reply, 36)[0] != 0x00B2:
        raise Failure(f"not a SendRRData reply: {reply.hex()}")
    mr = reply[40:]
    general, extra_words = mr[2], mr[3]
    extended = struct.unpack_from("<H", mr, 4)[0] if extra_words else None
    return general, extended, mr[4 + 2 * extra_words:]


def forward_open(sock, session, rpi_us, t_to_o_id, serial, deadline):
    body = struct.pack("<BBIIHHIB3xIHIHBB", 0x03, 125, 0, t_to_o_id, serial, VENDOR, ORIGINATOR_SERIAL, 3,
                       rpi_us, 0x4800 | (6 + OUTPUT[1]), rpi_us, 0x4800 | (2 + INPUT[1]), 0x01, len(IO_PATH) // 2)
    general, extended, data = request(sock, session, bytes([0x54, 0x02]) + CM_PATH + body + IO_PATH, deadline)
    if general != 0:
        return None, f"general 0x{general:02x}" + ("" if extended is None else f", extended 0x{extended:04x}")
    o_to_t_id, echoed_t_to_o, _, _, _, o_to_t_api, t_to_o_api = struct.unpack_from("<IIHHIII", data)
    if echoed_t_to_o != t_to_o_id:
        raise Failure(f"the reply's T->O id 0x{echoed_t_to_o:08x} is not ours (0x{t_to_o_id:08x})")
    return (o_to_t_id, o_to_t_api, t_to_o_api), None


def forward_close(sock, session, serial, deadline):
    body = struct.pack("<BBHHIBx", 0x03, 125, serial, VENDOR, ORIGINATOR_SERIAL, len(IO_PATH) // 2)
    general, extended, _ = request(sock, session, bytes([0x4E, 0x02]) + CM_PATH + body + IO_PATH, deadline)
    return general, extended


def o_to_t_datagram(connection_id, sequence, count, data):
    return (struct.pack("<HHHIIHHHI", 2, 0x8002, 8, connection_id, sequence, 0x00B1, 6 + OUTPUT[1], count, 1)
            + data)


def on_signal(_number, _frame):
    global stopping
    stopping = True


def run(args):
    rpi = args.rpi / 1000
    with socket.create_connection((args.target, ENIP_PORT), timeout=5, source_address=(args.local, 0)) as tcp, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        udp.bind((args.local, IO_PORT))
        udp.setblocking(False)
        deadline = time.monotonic() + 5
        tcp.sendall(encap(REGISTER, 0, bytes.fromhex("01000000")))
        _, _, session, status, _, _ = HEADER.unpack_from(receive(tcp, deadline))
        if status != 0 or session == 0:
            raise Failure(f"RegisterSession: status 0x{status:04x}")

        # The adapter may still hold an earlier connection of this originator
        # for a moment: retried until connect-wait, as st-ethernet-ip retries.
        t_to_o_id = random.randint(1, 0x7FFFFFFE)
        connect_deadline = time.monotonic() + args.connect_wait
        while True:
            serial = random.randint(0, 32766)
            opened, refusal = forward_open(tcp, session, args.rpi * 1000, t_to_o_id, serial, time.monotonic() + 5)
            if opened:
                break
            if time.monotonic() > connect_deadline:
                raise Failure(f"Forward_Open refused: {refusal}")
            time.sleep(0.2)
        o_to_t_id, o_to_t_api, t_to_o_api = opened

        counts = {"t_to_o": 0, "o_to_t": 0, "late_sends": 0, "gaps": 0, "foreign": 0}
        last = None           # (32-bit sequence, 16-bit count) of the last T->O
        last_time = None
        connected = False
        o_to_t_sequence = 0
        output = bytes(OUTPUT[1])
        end = time.monotonic() + args.duration
        due = time.monotonic()
        timeout = 32 * rpi
        while not stopping and time.monotonic() < end:
            now = time.monotonic()
            if now >= due:
                o_to_t_sequence += 1
                udp.sendto(o_to_t_datagram(o_to_t_id, o_to_t_sequence, o_to_t_sequence & 0xFFFF, output),
                           (args.target, IO_PORT))
                counts["o_to_t"] += 1
                due += rpi
                if due < now:  # more than one RPI behind: counted and not caught up in a burst
                    counts["late_sends"] += 1
                    due = now + rpi
            if connected and now - last_time > timeout:
                emit("disconnected", after_ms=round((now - last_time) * 1000))
                raise Failure("no T->O within the connection time-out")
            wait = max(0.0, min(due, end) - time.monotonic())
            ready, _, _ = select.select([udp, sys.stdin] if args.stdin else [udp], [], [], wait)
            if sys.stdin in ready:
                line = sys.stdin.readline()
                if not line or line.strip() == "quit":
                    break
            if udp not in ready:
                continue
            while True:
                try:
                    payload, _ = udp.recvfrom(2048)
                except BlockingIOError:
                    break
                if len(payload) != T_TO_O_SIZE:
                    counts["foreign"] += 1
                    continue
                count, kind, length, conn_id, sequence, data_kind, data_length, cip_count = T_TO_O.unpack_from(payload)
                if (count, kind, length, data_kind, data_length, conn_id) != (2, 0x8002, 8, 0x00B1, 2 + INPUT[1],
                                                                               t_to_o_id):
                    counts["foreign"] += 1
                    continue
                if last is not None and (sequence != (last[0] + 1) & 0xFFFFFFFF
                                         or cip_count != (last[1] + 1) & 0xFFFF):
                    counts["gaps"] += 1
                last = (sequence, cip_count)
                last_time = time.monotonic()
                counts["t_to_o"] += 1
                if not connected:
                    connected = True
                    emit("connected", o_to_t_id=o_to_t_id, t_to_o_id=t_to_o_id,
                         api_us=[o_to_t_api, t_to_o_api])
            if not connected and time.monotonic() > connect_deadline:
                raise Failure("Forward_Open accepted, but no T->O arrived")

        general, extended = forward_close(tcp, session, serial, time.monotonic() + 5)
        tcp.sendall(encap(UNREGISTER, session))
        if general != 0:
            raise Failure(f"Forward_Close refused: general 0x{general:02x}, extended {extended}")
        return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--target", required=True)
    parser.add_argument("--local", required=True)
    parser.add_argument("--rpi", type=int, required=True, help="ms, both directions")
    parser.add_argument("--duration", type=float, default=30)
    parser.add_argument("--connect-wait", type=float, default=20)
    args = parser.parse_args()
    # Commands come only through a pipe (the bench's); a terminal or /dev/null is not read.
    args.stdin = stat.S_ISFIFO(os.fstat(0).st_mode)
    signal.signal(signal.SIGTERM, on_signal)
    emit("start", rpi=args.rpi)
    try:
        counts = run(args)
    except (Failure, OSError, struct.error) as error:
        emit("error", message=str(error))
        emit("exit", code=1)
        return 1
    emit("exit", code=0, **counts)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env node
// The soak run's EtherNet/IP scanner: one class-1 connection of
// st-ethernet-ip's scanner (config 128, O->T 112 of 24 bytes, T->O 100 of
// 18 bytes) that also counts every T->O datagram of the connection and
// checks its 32-bit sequence number: each must be the previous one plus 1.
//
//   node eip-scanner.js --target IP --local IP [--rpi 10] [--duration 900]
//
// stdin, one command a line: {"words": [w0, w1, ...]} (output words, the rest
// 0) or quit. stdout, one JSON object a line with "t" (ms since start) and
// "event": start, connected, disconnected, input (every change of the input
// data, as words), stats (every 10 s and at the end: received, missing,
// duplicates, reordered, wrongSize, maxIntervalMs, meanIntervalMs, over15Ms,
// over20Ms, over40Ms (intervals between datagrams above 15, 20, 40 ms), sent),
// error, exit. Ends by itself after --duration seconds or at the end of stdin.

"use strict";

const path = require("path");
const util = require("util");

// The library logs with console.log: keep stdout for our JSON lines.
console.log = (...args) => process.stderr.write(util.format(...args) + "\n");

const started = Date.now();
function emit(event, fields = {}) {
    process.stdout.write(JSON.stringify({ t: Date.now() - started, event, ...fields }) + "\n");
}

const OUTPUT = { assembly: 112, size: 24 };
const INPUT = { assembly: 100, size: 18 };

function parseArgs(argv) {
    const options = { target: null, local: undefined, rpi: 10, duration: 900 };
    for (let i = 0; i < argv.length; i += 2) {
        const key = argv[i].replace(/^--/, "");
        if (!(key in options) || i + 1 >= argv.length) throw new Error(`bad option ${argv[i]}`);
        options[key] = argv[i + 1];
    }
    if (!options.target) throw new Error("--target IP is required");
    options.rpi = Number(options.rpi);
    options.duration = Number(options.duration);
    return options;
}

let options;
try {
    options = parseArgs(process.argv.slice(2));
} catch (error) {
    process.stderr.write(`eip-scanner: ${error.message}\n`);
    process.exit(2);
}

// The scanner of the integration tests' node packages (installed by scripts/setup).
const { IO } = require(path.join(__dirname, "..", "integration", "eip", "node_modules", "st-ethernet-ip"));
const scanner = new IO.Scanner(2222, options.local);
const connection = scanner.addConnection(
    { configInstance: { assembly: 128, size: 0 }, outputInstance: OUTPUT, inputInstance: INPUT },
    options.rpi, options.target);

const stats = { received: 0, missing: 0, duplicates: 0, reordered: 0, wrongSize: 0, maxIntervalMs: 0,
    over15Ms: 0, over20Ms: 0, over40Ms: 0, sent: 0 };
let lastSequence = null;
let lastArrival = null;
let intervalSumMs = 0;
let intervals = 0;

function report() {
    stats.sent = connection.OTsequenceNum;
    const mean = intervals > 0 ? intervalSumMs / intervals : 0;
    emit("stats", { ...stats, maxIntervalMs: Number(stats.maxIntervalMs.toFixed(3)),
        meanIntervalMs: Number(mean.toFixed(3)) });
}

function exit(code, reason) {
    report();
    emit("exit", { reason, code });
    process.exit(code);
}

process.on("uncaughtException", error => {
    emit("error", { message: String(error && error.stack ? error.stack : error) });
    exit(3, "exception");
});

scanner.socket.on("error", error => {
    emit("error", { message: `UDP socket: ${error.message}` });
    exit(3, "socket");
});

// Runs after the library's own handler: T->O datagrams of our connection
// (items 0x8002 with connection id and sequence, 0x00B1 with the data).
scanner.socket.on("message", data => {
    if (data.length < 14 || connection.TOid === 0 || data.readUInt32LE(6) !== connection.TOid) return;
    const now = process.hrtime.bigint();
    stats.received++;
    if (data.length !== 20 + INPUT.size || data.readUInt16LE(2) !== 0x8002 || data.readUInt16LE(14) !== 0x00b1)
        stats.wrongSize++;
    const sequence = data.readUInt32LE(10);
    if (lastSequence !== null) {
        const step = (sequence - lastSequence) >>> 0;
        if (step === 0) stats.duplicates++;
        else if (step >= 0x80000000) stats.reordered++;
        else stats.missing += step - 1;
    }
    if (lastSequence === null || ((sequence - lastSequence) >>> 0) < 0x80000000) lastSequence = sequence;
    if (lastArrival !== null) {
        const ms = Number(now - lastArrival) / 1e6;
        intervalSumMs += ms;
        intervals++;
        if (ms > stats.maxIntervalMs) stats.maxIntervalMs = ms;
        if (ms > 15) stats.over15Ms++;
        if (ms > 20) stats.over20Ms++;
        if (ms > 40) stats.over40Ms++;
    }
    lastArrival = now;
});

emit("start", { target: options.target, rpi: options.rpi });
connection.on("connected", () => emit("connected"));
connection.on("disconnected", () => {
    // A new connection starts its own sequence.
    lastSequence = null;
    lastArrival = null;
    emit("disconnected");
});

// Input data are replaced on every new T->O packet: report changes of content.
let lastInput = null;
setInterval(() => {
    const input = Buffer.from(connection.inputData);
    if (lastInput === null || !input.equals(lastInput)) {
        lastInput = input;
        const words = [];
        for (let i = 0; i + 1 < input.length; i += 2) words.push(input.readUInt16LE(i));
        emit("input", { words });
    }
}, 2);
setInterval(report, 10000);

let pending = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", chunk => {
    pending += chunk;
    let newline;
    while ((newline = pending.indexOf("\n")) >= 0) {
        const line = pending.slice(0, newline).trim();
        pending = pending.slice(newline + 1);
        if (line === "") continue;
        if (line === "quit") exit(0, "quit");
        let command;
        try {
            command = JSON.parse(line);
        } catch (error) {
            emit("error", { message: `bad command: ${line}` });
            continue;
        }
        if (!Array.isArray(command.words) || command.words.length * 2 > OUTPUT.size) {
            emit("error", { message: `bad command: ${line}` });
            continue;
        }
        const data = Buffer.alloc(OUTPUT.size);
        command.words.forEach((w, i) => data.writeUInt16LE(Number(w) & 0xffff, 2 * i));
        connection.outputData = data;
        emit("output", { words: command.words });
    }
});
process.stdin.on("end", () => exit(0, "stdin closed"));
setTimeout(() => exit(0, "duration"), options.duration * 1000);

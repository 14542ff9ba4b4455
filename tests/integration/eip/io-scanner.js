#!/usr/bin/env node
// A class-1 I/O connection of st-ethernet-ip's scanner, driven through
// stdin and reported on stdout, for tests and benchmarks.
//
//   node io-scanner.js --target IP [--local IP] [--config 128] [--output 112:24]
//                      [--input 100:18] [--rpi 10] [--duration 30]
//
// stdin, one command a line:
//   hex bytes ("0200 1401 ...", blanks ignored)  the whole output data
//   {"hex": "..."}                               the same
//   {"words": [w0, w1, ...]}                     16-bit little-endian words, the rest 0
//   {"run": false} / {"run": true}               stop / resume sending O->T data
//   quit                                         exit now
// stdout, one JSON object a line, each with "t" (ms since start) and "event":
//   start, connected, disconnected, input (every change of the input data:
//   "hex" and "words"), output (the output data now in use), error, exit.
// The script ends by itself after --duration seconds or at the end of stdin.

"use strict";

const util = require("util");

// The library logs with console.log: keep stdout for our JSON lines.
console.log = (...args) => process.stderr.write(util.format(...args) + "\n");

const started = Date.now();
function emit(event, fields = {}) {
    process.stdout.write(JSON.stringify({ t: Date.now() - started, event, ...fields }) + "\n");
}

function exit(code, reason) {
    emit("exit", { reason, code });
    process.exit(code);
}

process.on("uncaughtException", error => {
    emit("error", { message: String(error && error.stack ? error.stack : error) });
    exit(3, "exception");
});

function parseArgs(argv) {
    const options = { local: undefined, config: 128, output: "112:24", input: "100:18", rpi: 10, duration: 30 };
    for (let i = 0; i < argv.length; i += 2) {
        const key = argv[i].replace(/^--/, "");
        if (!(key in options) && key !== "target") throw new Error(`unknown option ${argv[i]}`);
        if (i + 1 >= argv.length) throw new Error(`option ${argv[i]} needs a value`);
        options[key] = argv[i + 1];
    }
    if (!options.target) throw new Error("--target IP is required");
    const point = text => {
        const [assembly, size] = String(text).split(":").map(Number);
        if (!Number.isInteger(assembly) || !Number.isInteger(size)) throw new Error(`bad assembly:size ${text}`);
        return { assembly, size };
    };
    return {
        target: options.target,
        local: options.local,
        config: { assembly: Number(options.config), size: 0 },
        output: point(options.output),
        input: point(options.input),
        rpi: Number(options.rpi),
        duration: Number(options.duration),
    };
}

const words = buffer => {
    const list = [];
    for (let i = 0; i + 1 < buffer.length; i += 2) list.push(buffer.readUInt16LE(i));
    return list;
};

// A stdin line -> {data} (a Buffer of the output size), {run}, {quit} or {error}.
function parseCommand(line, size) {
    const text = line.trim();
    if (text === "") return {};
    if (text === "quit") return { quit: true };
    let hex = null;
    if (text.startsWith("{")) {
        let command;
        try {
            command = JSON.parse(text);
        } catch (error) {
            return { error: `bad JSON: ${text}` };
        }
        if (typeof command.run === "boolean") return { run: command.run };
        if (Array.isArray(command.words)) {
            const data = Buffer.alloc(size);
            if (command.words.length * 2 > size) return { error: `more words than ${size} bytes` };
            command.words.forEach((w, i) => data.writeUInt16LE(Number(w) & 0xffff, 2 * i));
            return { data };
        }
        if (typeof command.hex === "string") hex = command.hex;
        else return { error: `unknown command: ${text}` };
    } else {
        hex = text;
    }
    hex = hex.replace(/[\s:]/g, "");
    if (!/^([0-9a-fA-F]{2})*$/.test(hex)) return { error: `bad hex: ${text}` };
    const data = Buffer.from(hex, "hex");
    if (data.length !== size) return { error: `output data must be ${size} bytes, got ${data.length}` };
    return { data };
}

function main() {
    let options;
    try {
        options = parseArgs(process.argv.slice(2));
    } catch (error) {
        process.stderr.write(`io-scanner: ${error.message}\n`);
        process.exit(2);
    }
    const { IO } = require("st-ethernet-ip");
    const scanner = new IO.Scanner(2222, options.local);
    scanner.socket.on("error", error => {
        emit("error", { message: `UDP socket: ${error.message}` });
        exit(3, "socket");
    });
    const connection = scanner.addConnection(
        { configInstance: options.config, outputInstance: options.output, inputInstance: options.input },
        options.rpi, options.target);
    emit("start", { target: options.target, rpi: options.rpi, output: options.output, input: options.input });

    connection.on("connected", () => emit("connected"));
    connection.on("disconnected", () => emit("disconnected"));

    // Input data are replaced on every new T->O packet: report changes of content.
    let lastInput = null;
    setInterval(() => {
        const input = Buffer.from(connection.inputData);
        if (lastInput === null || !input.equals(lastInput)) {
            lastInput = input;
            emit("input", { hex: input.toString("hex"), words: words(input) });
        }
    }, 2);

    let pending = "";
    process.stdin.setEncoding("utf8");
    process.stdin.on("data", chunk => {
        pending += chunk;
        let newline;
        while ((newline = pending.indexOf("\n")) >= 0) {
            const line = pending.slice(0, newline);
            pending = pending.slice(newline + 1);
            const command = parseCommand(line, options.output.size);
            if (command.quit) exit(0, "quit");
            if (command.error) emit("error", { message: command.error });
            if (typeof command.run === "boolean") {
                connection.run = command.run;
                emit("run", { run: command.run });
            }
            if (command.data) {
                connection.outputData = command.data;
                emit("output", { hex: command.data.toString("hex"), words: words(command.data) });
            }
        }
    });
    process.stdin.on("end", () => exit(0, "stdin closed"));
    setTimeout(() => exit(0, "duration"), options.duration * 1000);
}

main();

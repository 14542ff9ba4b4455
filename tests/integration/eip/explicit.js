#!/usr/bin/env node
// Explicit messages through st-ethernet-ip's Controller (a session only, no
// connection, empty route), for tests and benchmarks.
//
//   node explicit.js --target IP [--timeout 20] OPERATION...
//
// Operations (numbers decimal or 0x hex), run in order on one session:
//   get:CLASS:INSTANCE:ATTRIBUTE           Get_Attribute_Single
//   set:CLASS:INSTANCE:ATTRIBUTE:HEX       Set_Attribute_Single with these bytes
//   file:CLASS:INSTANCE:NUMBER             one getFileData (Upload_Transfer) packet
//   upload:CLASS:INSTANCE                  getFileData 0, 1, ... up to the last packet
// stdout: one JSON line per operation, {"op", "ok": true, "hex"} (upload adds
// "packets", "checksum" and "hex" = the file bytes without the checksum), or
// {"op", "ok": false, "generalStatus", "extendedStatus"} for a CIP error, or
// {"op", "ok": false, "error"} for anything else. A failed connect prints
// {"op": "connect", "ok": false, "error"} and exits 1; the whole run exits by
// itself after --timeout seconds (exit status 2).

"use strict";

const util = require("util");

console.log = (...args) => process.stderr.write(util.format(...args) + "\n");

function emit(result) {
    process.stdout.write(JSON.stringify(result) + "\n");
}

const number = text => {
    const value = Number(text);
    if (!Number.isInteger(value) || value < 0) throw new Error(`bad number ${text}`);
    return value;
};

function parseOperation(text) {
    const parts = text.split(":");
    const kind = parts[0];
    const arity = { get: 4, set: 5, file: 4, upload: 3 }[kind];
    if (arity === undefined || parts.length !== arity) throw new Error(`bad operation ${text}`);
    const op = { text, kind, classId: number(parts[1]), instance: number(parts[2]) };
    if (kind === "get" || kind === "set") op.attribute = number(parts[3]);
    if (kind === "file") op.block = number(parts[3]);
    if (kind === "set") {
        if (!/^([0-9a-fA-F]{2})*$/.test(parts[4])) throw new Error(`bad hex in ${text}`);
        op.data = Buffer.from(parts[4], "hex");
    }
    return op;
}

function failure(op, error) {
    if (error && typeof error.generalStatusCode === "number") {
        return { op, ok: false, generalStatus: error.generalStatusCode, extendedStatus: error.extendedStatus || [] };
    }
    return { op, ok: false, error: String(error && error.message ? error.message : error) };
}

async function upload(controller, op) {
    const parts = [];
    for (let n = 0; n < 256; n++) {
        const reply = await controller.getFileData(op.classId, op.instance, n);
        if (reply.length < 2 || reply[0] !== n) throw new Error(`packet ${n}: unexpected reply ${reply.toString("hex")}`);
        const type = reply[1];
        if (type === 2 || type === 4) {
            if (reply.length < 4) throw new Error(`last packet ${n} without a checksum`);
            parts.push(reply.subarray(2, reply.length - 2));
            const file = Buffer.concat(parts);
            return { hex: file.toString("hex"), packets: n + 1, checksum: reply.readUInt16LE(reply.length - 2) };
        }
        if (type !== 0 && type !== 1) throw new Error(`packet ${n}: packet type ${type}`);
        parts.push(reply.subarray(2));
    }
    throw new Error("no last packet within 256 transfers");
}

async function main() {
    const argv = process.argv.slice(2);
    let target = null;
    let timeout = 20;
    const operations = [];
    try {
        for (let i = 0; i < argv.length; i++) {
            if (argv[i] === "--target") target = argv[++i];
            else if (argv[i] === "--timeout") timeout = Number(argv[++i]);
            else operations.push(parseOperation(argv[i]));
        }
        if (!target) throw new Error("--target IP is required");
    } catch (error) {
        process.stderr.write(`explicit: ${error.message}\n`);
        process.exit(2);
    }
    setTimeout(() => {
        emit({ op: "run", ok: false, error: `not done within ${timeout} s` });
        process.exit(2);
    }, timeout * 1000);

    const { Controller } = require("st-ethernet-ip");
    const controller = new Controller(false);
    controller.timeout_sp = Math.min(timeout * 1000, 10000);
    controller.on("error", error => emit({ op: "socket", ok: false, error: String(error.message || error) }));
    try {
        await controller.connect(target, Buffer.from([]), false);
    } catch (error) {
        emit(failure("connect", error));
        process.exit(1);
    }
    for (const op of operations) {
        try {
            if (op.kind === "get") {
                const data = await controller.getAttributeSingle(op.classId, op.instance, op.attribute);
                emit({ op: op.text, ok: true, hex: data.toString("hex") });
            } else if (op.kind === "set") {
                const data = await controller.setAttributeSingle(op.classId, op.instance, op.attribute, op.data);
                emit({ op: op.text, ok: true, hex: data.toString("hex") });
            } else if (op.kind === "file") {
                const data = await controller.getFileData(op.classId, op.instance, op.block);
                emit({ op: op.text, ok: true, hex: data.toString("hex") });
            } else {
                emit({ op: op.text, ok: true, ...(await upload(controller, op)) });
            }
        } catch (error) {
            emit(failure(op.text, error));
        }
    }
    controller.destroy();
    process.exit(0);
}

main();

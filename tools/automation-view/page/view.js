// The live view: renders what /events streams (diagnostics, events, weld
// records). Read-only: the page sends nothing but its GET requests.
"use strict";

const DAEMON_TIMEOUT_MS = 3000;   // no diagnostics for longer: the daemon is gone
const PLOT_SECONDS = 60;
const EVENT_ROWS = 200;
const RECORD_ROWS = 50;
const RECONNECT_MS = 2000;        // after the stream was refused (the browser retries other losses itself)

// How each element of the data image reads (docs/modbus-register-map.md).
const QUANTITY = {
  speed: ["WFS", "ActualWFS", "PresetWFS", "RunInWFS", "StartWFS", "ProfilePulseWFS"],
  distance: ["RetractDistance"],
  volts: ["Voltage", "StartVoltage", "ProfilePulseVoltage", "PresetVoltage", "ActualArcVoltage"],
  amps: ["ActualArcCurrent"],
  arcLength: ["ArcLength", "StartArcLength", "ProfilePulseArcLength", "PresetArcLen"],
  arcControl: ["ArcControl", "PresetArcCon"],
};
const QUANTITY_OF = Object.fromEntries(
  Object.entries(QUANTITY).flatMap(([quantity, names]) => names.map((name) => [name, quantity])));
// The presets of the memory slots carry the power source's own trims, without
// the robot's offsets: arc length in tenths and arc control, both signed 16 bit.
const PRESET_QUANTITY_OF = { WFS: "speed", Voltage: "volts", ArcLength: "signedTenths", ArcControl: "signed" };

const state = {
  diagnostics: null,
  lastDiagnosticsAt: 0,
  streamOpen: false,
  plot: null,
  series: [[], [], [], []],   // time (s), current (A), voltage (V), wire speed
  wireSpeedUnit: "",
};

// ---- small DOM helpers --------------------------------------------------

function el(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes || {})) {
    if (key === "class") node.className = value;
    else if (key.startsWith("data-")) node.setAttribute(key, value);
    else node[key] = value;
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

function table(head, rows) {
  return el("table", {}, el("thead", {}, el("tr", {}, head.map((h) => el("th", {}, h)))), el("tbody", {}, rows));
}

function cell(value, numeric) {
  return el("td", numeric ? { class: "num" } : {}, value === undefined || value === null ? "—" : value);
}

function lamp(name, on, attributes) {
  return el("span", { class: "lamp" + (on ? " on" : "") + ((attributes && attributes.bad) ? " bad" : ""),
    "data-flag": (attributes && attributes.flag) || name }, name);
}

function fill(panel, ...content) {
  document.querySelector(`#${panel} .body`).replaceChildren(...content.flat());
}

// ---- units --------------------------------------------------------------

function metric(diagnostics) {
  if (diagnostics.powerSource && typeof diagnostics.powerSource.metricUnits === "boolean")
    return diagnostics.powerSource.metricUnits;
  const units = ((diagnostics.blocks || {}).ATLConfigFbValues || {}).Units;
  return units === 1 ? true : units === 0 ? false : null;
}

function signed16(raw) {
  return raw >= 0x8000 ? raw - 0x10000 : raw;
}

// [shown value, unit] of an element's raw value.
function reading(name, raw, quantityOf = QUANTITY_OF) {
  if (raw === undefined || raw === null) return [undefined, ""];
  switch (quantityOf[name]) {
    case "speed": return [raw, state.wireSpeedUnit];
    case "distance": return [raw, state.wireSpeedUnit.replace("/min", "")];
    case "volts": return [(raw / 10).toFixed(1), "V"];
    case "amps": return [raw, "A"];
    case "arcLength": return [((raw - 100) / 10).toFixed(1), ""];
    case "arcControl": return [raw - 25, ""];
    case "signedTenths": return [(signed16(raw) / 10).toFixed(1), ""];
    case "signed": return [signed16(raw), ""];
    default: return [raw, ""];
  }
}

// ---- panels -------------------------------------------------------------

function renderSummary(d) {
  const items = [["state", d.state], ["uptime", d.uptimeMs !== undefined ? (d.uptimeMs / 1000).toFixed(0) + " s" : "—"],
    ["message", d.seq], ["units", state.wireSpeedUnit === "cm/min" ? "metric" : state.wireSpeedUnit === "in/min" ? "English" : "not yet known"]];
  document.getElementById("summary").replaceChildren(
    ...items.map(([k, v]) => el("span", {}, k + " ", el("b", { "data-summary": k }, v === undefined ? "—" : v))));
}

function keyValues(pairs) {
  return el("dl", { class: "kv" }, pairs.flatMap(([k, v]) => [el("dt", {}, k), el("dd", {}, v === undefined || v === "" ? "—" : v)]));
}

function renderLink(d) {
  const link = d.link || {};
  const ps = d.powerSource || {};
  const modbus = link.modbus || {};
  const eip = link.ethernetip || {};
  fill("link-panel",
    el("div", { class: "lamps" },
      lamp("robot connected", link.connected, { flag: "link.connected" }),
      lamp("communicating", link.communicating, { flag: "link.communicating" }),
      lamp("power source", ps.connected, { flag: "powerSource.connected" }),
      lamp("ready", ps.ready, { flag: "powerSource.ready" }),
      lamp("carrier board", (d.carrier || {}).up, { flag: "carrier.up" }),
      lamp("coprocessor", (d.coprocessor || {}).up, { flag: "coprocessor.up" })),
    keyValues([
      ["fieldbus", link.fieldbus], ["peer", link.peer],
      ["Modbus", `${modbus.connections ?? "—"} connections, ${modbus.requests ?? "—"} requests, ${modbus.exceptions ?? "—"} exceptions`],
      ["EtherNet/IP", `${eip.connections ?? "—"} connections, RPI ${eip.rpiUs !== undefined ? eip.rpiUs / 1000 + " ms" : "—"}, ` +
        `${eip.received ?? "—"} received, ${eip.sent ?? "—"} sent`],
      ["power source", `mode ${ps.mode ?? "—"}, error ${ps.errorCode ?? "—"}${ps.errorText ? " (" + ps.errorText + ")" : ""}`],
    ]));
}

const WELD_ROWS = [
  // quantity, commanded (WeldCommandValues / ProgramCommandValues), preset and actual (WeldFbValues)
  ["Wire feed speed", "WFS", "PresetWFS", "ActualWFS"],
  ["Voltage", "Voltage", "PresetVoltage", "ActualArcVoltage"],
  ["Current", null, null, "ActualArcCurrent"],
  ["Arc length", "ArcLength", "PresetArcLen", null],
  ["Arc control", "ArcControl", "PresetArcCon", null],
  ["Memory slot", "MemoryNumber", "MemoryNumber", null],
];
const PROGRAM_ROWS = [["Process", "Proc", "ActiveProcess"], ["Wire type", "WT", "ActiveWiretype"],
  ["Wire size", "WS", "ActiveWireSize_In"], ["Gas", "GT", "ActiveGasType"]];
const PROGRAM_NO_REQUEST = 65535;

function renderWeld(d) {
  const blocks = d.blocks || {};
  const command = blocks.WeldCommandValues || {};
  const program = blocks.ProgramCommandValues || {};
  const fb = blocks.WeldFbValues || {};
  const rows = WELD_ROWS.map(([label, commanded, preset, actual]) => {
    const shown = [commanded && reading(commanded, command[commanded]), preset && reading(preset, fb[preset]),
      actual && reading(actual, fb[actual])];
    const unit = (shown.find((s) => s && s[1]) || ["", ""])[1];
    return el("tr", { "data-quantity": label }, el("td", {}, label),
      shown.map((s) => cell(s ? s[0] : undefined, true)), el("td", {}, unit));
  });
  for (const [label, commanded, active] of PROGRAM_ROWS) {
    const value = program[commanded];
    rows.push(el("tr", { "data-quantity": label }, el("td", {}, label),
      cell(value === PROGRAM_NO_REQUEST ? "no request" : value, true), cell(undefined, true), cell(fb[active], true), el("td", {}, "id")));
  }
  fill("weld-panel", table(["", "commanded", "preset", "actual", "unit"], rows),
    el("div", { class: "muted" }, "commanded: the robot's values; preset and actual: the power source's"));
}

function renderFaults(d) {
  const faults = d.faults || [];
  fill("faults-panel", faults.length === 0 ? el("div", { class: "muted", "data-faults": "none" }, "no active faults")
    : table(["fault", "text"], faults.map((f) => el("tr", { class: "fault", "data-fault": f.name }, el("td", {}, f.name), el("td", {}, f.text)))));
}

function isFlagBlock(name, block) {
  return name.endsWith("Flags") && Object.values(block).every((v) => v === 0 || v === 1 || typeof v === "boolean");
}

function renderFlags(d) {
  const blocks = d.blocks || {};
  const groups = Object.entries(blocks).filter(([name, block]) => isFlagBlock(name, block)).map(([name, block]) =>
    el("div", { class: "lamps" }, el("h3", {}, name),
      Object.entries(block).map(([element, value]) =>
        lamp(element, Boolean(value), { flag: `${name}.${element}`, bad: element === "Error" }))));
  fill("flags-panel", groups.length ? groups : el("div", { class: "muted" }, "no flags yet"));
}

function renderSequence(d) {
  const command = (d.blocks || {}).SequenceCommandValues || {};
  const fb = (d.blocks || {}).SequenceFbValues || {};
  const names = Object.keys(command).length ? Object.keys(command) : Object.keys(fb);
  fill("sequence-panel", el("div", { class: "scroll" }, table(["element", "commanded", "read back", "unit"], names.map((name) => {
    const [c, unit] = reading(name, command[name]);
    const [r, unitBack] = reading(name, fb[name]);
    return el("tr", {}, el("td", {}, name), cell(c, true), cell(r, true), el("td", {}, unit || unitBack));
  }))));
}

function renderSlots(d) {
  const presets = d.presets || [];
  const names = presets.length ? Object.keys(presets[0]).filter((k) => k !== "slot" && k !== "Reserved") : [];
  fill("slots-panel", presets.length === 0 ? el("div", { class: "muted" }, "no memory slots yet")
    : el("div", { class: "wide-table" }, table(["slot", ...names.map((n) => {
      const unit = reading(n, 0, PRESET_QUANTITY_OF)[1];
      return unit ? `${n} (${unit})` : n;
    })], presets.map((slot) => el("tr", { class: slot.slot === d.activeMemory ? "active" : "", "data-slot": slot.slot },
      cell(slot.slot, true), names.map((n) => cell(reading(n, slot[n], PRESET_QUANTITY_OF)[0], true)))))));
}

const SHOWN_ELSEWHERE = ["WeldCommandValues", "WeldFbValues", "ProgramCommandValues", "SequenceCommandValues", "SequenceFbValues"];

function renderOtherBlocks(d) {
  const rows = [];
  for (const [name, block] of Object.entries(d.blocks || {})) {
    if (SHOWN_ELSEWHERE.includes(name) || isFlagBlock(name, block)) continue;
    for (const [element, value] of Object.entries(block))
      rows.push(el("tr", {}, el("td", {}, name), el("td", {}, element), cell(value, true)));
  }
  fill("blocks-panel", rows.length ? table(["block", "element", "value"], rows) : el("div", { class: "muted" }, "—"));
}

// ---- plot ---------------------------------------------------------------

function makePlot() {
  const box = document.getElementById("plot");
  if (typeof uPlot === "undefined") {
    box.replaceChildren(el("div", { class: "muted", "data-plot": "missing" },
      "No plot: this automation-view was built without uPlot (run scripts/setup, then build again)."));
    return null;
  }
  const axis = (scale, label, side, stroke) => ({ scale, label, side, stroke, grid: { show: side === 3 } });
  return new uPlot({
    width: box.clientWidth || 900, height: 240,
    // The time axis spans what the page has, up to PLOT_SECONDS.
    scales: { x: { time: true, range: (u, min, max) => [Math.min(Math.max(min, max - PLOT_SECONDS), max - 1), max] },
      A: { range: (u, min, max) => [0, Math.max(max, 10)] }, V: { range: (u, min, max) => [0, Math.max(max, 5)] },
      wfs: { range: (u, min, max) => [0, Math.max(max, 10)] } },
    series: [{}, { label: "current (A)", scale: "A", stroke: "#c62828", width: 2, points: { show: false } },
      { label: "voltage (V)", scale: "V", stroke: "#1565c0", width: 2, points: { show: false } },
      { label: "wire speed", scale: "wfs", stroke: "#2e7d32", width: 2, points: { show: false } }],
    axes: [{}, axis("A", "A", 3, "#c62828"), axis("V", "V", 1, "#1565c0"), axis("wfs", "wire speed", 1, "#2e7d32")],
  }, state.series, box);
}

let plotDue = false;
function addPoint(d) {
  const fb = (d.blocks || {}).WeldFbValues;
  if (!fb) return;
  const now = Date.now() / 1000;
  const [t, current, voltage, speed] = state.series;
  t.push(now); current.push(fb.ActualArcCurrent ?? null);
  voltage.push(fb.ActualArcVoltage !== undefined ? fb.ActualArcVoltage / 10 : null); speed.push(fb.ActualWFS ?? null);
  while (t.length && t[0] < now - PLOT_SECONDS) state.series.forEach((s) => s.shift());
  if (state.plot && !plotDue) {
    plotDue = true;
    requestAnimationFrame(() => {
      plotDue = false;
      state.plot.series[3].label = `wire speed (${state.wireSpeedUnit || "?"})`;
      state.plot.setData(state.series);
    });
  }
}

// ---- event log and weld records -----------------------------------------

function prependRow(panel, head, row, limit) {
  const body = document.querySelector(`#${panel} .body`);
  let tbody = body.querySelector("tbody");
  if (!tbody) {
    body.replaceChildren(el("div", { class: "scroll" }, table(head, [])));
    tbody = body.querySelector("tbody");
  }
  tbody.prepend(row);
  while (tbody.rows.length > limit) tbody.deleteRow(-1);
}

const EVENT_HEAD = ["time", "kind", "text"];
function addEvent(e) {
  prependRow("events-panel", EVENT_HEAD, el("tr", { "data-kind": e.kind, class: /error|lost|failsafe|down|refused|dropped/.test(e.kind || "") ? "fault" : "" },
    el("td", {}, e.time || ""), el("td", {}, e.kind || ""), el("td", {}, e.text || "")), EVENT_ROWS);
}

// Wire speeds in a record carry their unit, which the column head cannot
// name: it is the power source's at the time the record came.
function withSpeedUnit(name, text) {
  return QUANTITY_OF[name] === "speed" && state.wireSpeedUnit ? `${text} ${state.wireSpeedUnit}` : text;
}

// A record's statistic of an element's samples: the mean to one digit more
// than the element's resolution, then the range.
function statistic(name, stat) {
  if (!stat) return undefined;
  const tenths = QUANTITY_OF[name] === "volts";
  const digits = tenths ? 1 : 0;
  const shown = (v, places) => (typeof v === "number" ? (tenths ? v / 10 : v).toFixed(places) : "—");
  return withSpeedUnit(name, `${shown(stat.mean, digits + 1)} (${shown(stat.min, digits)}–${shown(stat.max, digits)})`);
}

function recorded(name, raw) {
  const [value] = reading(name, raw);
  return value === undefined ? undefined : withSpeedUnit(name, String(value));
}

// The record's members by the image elements they were taken from (WeldCommandValues, WeldFbValues).
const RECORD_HEAD = ["start", "duration s", "slot", "program", "commanded wire speed", "commanded V",
  "commanded arc length", "commanded arc control", "current A", "voltage V", "wire speed", "faults", "end"];
function addWeldRecord(r) {
  const commanded = r.commanded || {};
  const actual = r.actual || {};
  prependRow("records-panel", RECORD_HEAD, el("tr", { "data-record": r.seq },
    el("td", {}, r.start || ""), cell(r.durationMs !== undefined ? (r.durationMs / 1000).toFixed(1) : undefined, true),
    cell(r.memorySlot, true), cell(r.program, true),
    cell(recorded("WFS", commanded.wireSpeed), true), cell(recorded("Voltage", commanded.voltage), true),
    cell(recorded("ArcLength", commanded.arcLength), true), cell(recorded("ArcControl", commanded.arcControl), true),
    cell(statistic("ActualArcCurrent", actual.current), true), cell(statistic("ActualArcVoltage", actual.voltage), true),
    cell(statistic("ActualWFS", actual.wireSpeed), true),
    el("td", { class: (r.faults || []).length ? "fault" : "" }, (r.faults || []).join(", ")), el("td", {}, r.end || "")), RECORD_ROWS);
}

// ---- the stream ---------------------------------------------------------

function onDiagnostics(d) {
  state.diagnostics = d;
  state.lastDiagnosticsAt = Date.now();
  const m = metric(d);
  state.wireSpeedUnit = m === true ? "cm/min" : m === false ? "in/min" : "";
  renderSummary(d); renderLink(d); renderWeld(d); renderFaults(d); renderFlags(d);
  renderSequence(d); renderSlots(d); renderOtherBlocks(d);
  addPoint(d);
  updateBanner();
}

function updateBanner() {
  const banner = document.getElementById("banner");
  let text = "";
  let wait = false;
  if (!state.streamOpen) {
    text = "Live-view server unreachable: reconnecting";
  } else if (Date.now() - state.lastDiagnosticsAt > DAEMON_TIMEOUT_MS) {
    text = state.lastDiagnosticsAt === 0 ? "Daemon not running: no diagnostics yet"
      : `Daemon not running: no diagnostics for ${((Date.now() - state.lastDiagnosticsAt) / 1000).toFixed(0)} s`;
  } else if (state.diagnostics === null) {
    text = "Waiting for the daemon's diagnostics";
    wait = true;
  }
  banner.hidden = text === "";
  banner.textContent = text;
  banner.classList.toggle("wait", wait);
  document.body.dataset.daemon = text === "" ? "running" : state.streamOpen ? "gone" : "unreachable";
}

function parse(message, handle) {
  try {
    handle(JSON.parse(message.data));
  } catch (error) {
    console.error("live view: message not shown:", error, message.data);
  }
}

function connect() {
  const source = new EventSource("events");
  source.addEventListener("open", () => {
    state.streamOpen = true;
    // The server sends its kept weld records and events again on each connection.
    fill("events-panel", el("div", { class: "muted" }, "no events yet"));
    fill("records-panel", el("div", { class: "muted" }, "no weld records yet"));
    updateBanner();
  });
  source.addEventListener("error", () => {
    state.streamOpen = source.readyState === EventSource.OPEN;
    updateBanner();
    if (source.readyState === EventSource.CLOSED) {
      source.close();
      setTimeout(connect, RECONNECT_MS);
    }
  });
  source.addEventListener("diagnostics", (m) => parse(m, onDiagnostics));
  source.addEventListener("event", (m) => parse(m, addEvent));
  source.addEventListener("weld_record", (m) => parse(m, addWeldRecord));
}

state.plot = makePlot();
window.addEventListener("resize", () => {
  if (state.plot) state.plot.setSize({ width: document.getElementById("plot").clientWidth, height: 240 });
});
setInterval(updateBanner, 500);
updateBanner();
connect();

// For inspection from the browser's console (and the browser test).
window.liveView = {
  plotPoints: () => state.series[0].map((t, i) => ({ t, current: state.series[1][i], voltage: state.series[2][i], wireSpeed: state.series[3][i] })),
  plotDrawn: () => (state.plot ? state.plot.data[0].length : 0),
};

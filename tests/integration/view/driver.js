// Drives Debian's headless Chromium through the DevTools protocol for the
// live-view browser test: starts chromium (found on PATH) with a new profile,
// connects playwright-core to it, opens URL and then takes one JSON command
// per line on stdin, answering each with one JSON line on stdout:
//
//   {"id":1,"op":"wait","expr":"JS expression","timeout":10}  -> {"id":1,"ok":true,"value":...}
//   {"id":2,"op":"eval","expr":"JS expression"}               -> {"id":2,"ok":true,"value":...}
//   {"id":3,"op":"shot","path":"/tmp/x.png"}                  -> {"id":3,"ok":true}
//   {"id":4,"op":"requests"}   -> the URLs the page has requested so far
//
// A failed command answers {"id":N,"ok":false,"error":"..."}. End of input
// closes the browser.
//
//   node driver.js URL
"use strict";

const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const readline = require("node:readline");
const { chromium } = require("playwright-core");

const url = process.argv[2];
const START_TIMEOUT_MS = 30000;

function startChromium() {
  const executable = execFileSync("sh", ["-c", "command -v chromium"]).toString().trim();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "automation-view-chromium-"));
  const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", `--user-data-dir=${profile}`,
    "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0", "--window-size=1400,1900", "about:blank"];
  if (process.getuid() === 0) args.unshift("--no-sandbox");
  const child = spawn(executable, args, { stdio: ["ignore", "ignore", "pipe"] });
  const endpoint = new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error("chromium did not start: " + text)), START_TIMEOUT_MS);
    child.stderr.on("data", (chunk) => {
      text += chunk;
      const match = /DevTools listening on (ws:\/\/\S+)/.exec(text);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.on("exit", (code) => reject(new Error(`chromium ended with ${code}: ${text}`)));
  });
  return { child, profile, endpoint };
}

async function main() {
  const chrome = startChromium();
  const exited = new Promise((resolve) => chrome.child.on("exit", resolve));
  // After Browser.close chromium ends by itself; it is killed when it does not.
  const stop = async () => {
    const timer = setTimeout(() => chrome.child.kill("SIGKILL"), 5000);
    if (chrome.child.exitCode === null) await exited;
    clearTimeout(timer);
    fs.rmSync(chrome.profile, { recursive: true, force: true });
  };
  try {
    const browser = await chromium.connectOverCDP(await chrome.endpoint);
    // The page's Content-Security-Policy forbids evaluating strings, which
    // the commands are; the list of requests checks what it loads instead.
    const context = await browser.newContext({ bypassCSP: true, viewport: { width: 1400, height: 1900 } });
    const page = await context.newPage();
    const requests = [];
    page.on("request", (request) => requests.push(request.url()));
    page.on("pageerror", (error) => process.stderr.write(`page error: ${error}\n`));
    await page.goto(url);
    process.stdout.write(JSON.stringify({ id: 0, ok: true, value: "ready" }) + "\n");

    const lines = readline.createInterface({ input: process.stdin });
    for await (const line of lines) {
      if (!line.trim()) continue;
      const command = JSON.parse(line);
      const answer = { id: command.id, ok: true };
      try {
        if (command.op === "wait") {
          const handle = await page.waitForFunction(command.expr, null,
            { timeout: (command.timeout || 10) * 1000, polling: 100 });
          answer.value = await handle.jsonValue();
        } else if (command.op === "eval") {
          answer.value = await page.evaluate(command.expr);
        } else if (command.op === "shot") {
          await page.screenshot({ path: command.path, fullPage: true });
        } else if (command.op === "requests") {
          answer.value = requests;
        } else {
          throw new Error("unknown op " + command.op);
        }
      } catch (error) {
        answer.ok = false;
        answer.error = String(error.message || error).split("\n")[0];
      }
      process.stdout.write(JSON.stringify(answer) + "\n");
    }
    await browser.close().catch(() => {});
  } finally {
    if (chrome.child.exitCode === null) chrome.child.kill("SIGTERM");
    await stop();
  }
}

main().catch((error) => {
  process.stdout.write(JSON.stringify({ id: 0, ok: false, error: String(error) }) + "\n");
  process.exitCode = 1;
});

// What the browser tests share: starting the real kelmot-server on the demo application folder
// with a fresh data folder and free ports, launching the system's chromium, and a page that
// records everything the console page must never do (dialogs it did not ask for, script errors,
// content-security refusals, requests to anywhere but the console).
"use strict";

const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const SOURCE_DIR = path.resolve(__dirname, "..", "..");
const SERVER = process.env.KELMOT_SERVER_BINARY || "";
const DEMO_APP = process.env.KELMOT_DEMO_APP || "";
const CHROMIUM = process.env.KELMOT_CHROMIUM || "/usr/bin/chromium";
const ARTIFACTS = process.env.KELMOT_BROWSER_ARTIFACTS || path.join(os.tmpdir(), "kelmot-browser-screenshots");

// The setup's example web address, as the program itself takes it: from the page's script.
function exampleWebAddress() {
  const page = fs.readFileSync(path.join(SOURCE_DIR, "src", "console", "ui.html"), "utf8");
  const m = page.match(/^const EXAMPLE_WEB_ADDRESS = "([^"]+)";$/m);
  assert.ok(m, "EXAMPLE_WEB_ADDRESS not found in ui.html");
  return m[1];
}

// Polls `pred` until it is truthy; the browser-side twin of WaitFor in the C++ tests.
async function waitFor(pred, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function freePorts(n) {
  const ports = new Set();
  while (ports.size < n) ports.add(await freePort());
  return [...ports].map(String);
}

// Starts kelmot-server and waits until its console answers /api/status.
// `addressIp`: KELMOT_ADDRESS_IP, or undefined to leave it unset; `httpPort`: a fixed port for
// the phones instead of a free one.
async function startKelmot({ addressIp, httpPort: fixedHttpPort } = {}) {
  assert.ok(SERVER && fs.existsSync(SERVER), "KELMOT_SERVER_BINARY must name the built kelmot-server");
  assert.ok(DEMO_APP && fs.existsSync(DEMO_APP), "KELMOT_DEMO_APP must name the demo application folder");
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), "kelmot-browser-"));
  const [adminPort, boxPort, freeHttpPort] = await freePorts(3);
  const httpPort = fixedHttpPort || freeHttpPort;
  const env = { ...process.env };
  delete env.KELMOT_ADDRESS_IP;
  Object.assign(env, {
    KELMOT_APP_DIR: DEMO_APP, KELMOT_DATA: dataDir, KELMOT_NO_BROWSER: "1",
    KELMOT_ADMIN_PORT: adminPort, KELMOT_BOX_PORT: boxPort, KELMOT_HTTP_PORT: httpPort,
  });
  if (addressIp !== undefined) env.KELMOT_ADDRESS_IP = addressIp;

  // A process group of its own, so that the children go with it if it has to be killed.
  const proc = spawn(SERVER, [], { env, cwd: dataDir, detached: true, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  proc.stdout.on("data", (d) => { output += d; });
  proc.stderr.on("data", (d) => { output += d; });
  const exited = new Promise((resolve) => proc.once("exit", (code, signal) => resolve({ code, signal })));
  let exit = null;
  exited.then((e) => { exit = e; });

  const url = `http://127.0.0.1:${adminPort}/`;
  try {
    await waitFor(async () => {
      if (exit) throw new Error(`kelmot-server ended at start (${JSON.stringify(exit)}): ${output}`);
      try {
        return (await fetch(url + "api/status")).ok;
      } catch (e) {
        return false;
      }
    }, 20000, "the console to answer");
  } catch (e) {
    kill();
    throw e;
  }
  const page = await (await fetch(url)).text();
  const token = (page.match(/const T = "([0-9a-f]{32})"/) || [])[1];
  assert.ok(token, "the page carries no console token");

  function kill() {
    try { process.kill(-proc.pid, "SIGKILL"); } catch (e) { /* already gone */ }
  }

  const api = async (p, body) => {
    const init = body === undefined ? {} : {
      method: "POST", headers: { "Content-Type": "application/json", "X-Kelmot-Token": token }, body: JSON.stringify(body),
    };
    const res = await fetch(url + p.replace(/^\//, ""), init);
    return { status: res.status, body: await res.json().catch(() => null) };
  };

  return {
    url, dataDir, httpPort, exited, api,
    get exit() { return exit; },
    output: () => output,
    // Sets the installation up through the endpoint, as the page would.
    async setUp(fields = {}) {
      const r = await api("/api/setup", {
        mode: "home", domain: "", name: "Ana", email: "ana@example.com", password: "correct horse", reports: true, ...fields,
      });
      assert.equal(r.status, 200, `setup failed: ${JSON.stringify(r.body)}\n${output}`);
    },
    // Waits until every check of the program's health answer is ok (Caddy takes a moment after
    // the setup before it answers the phones) and returns that answer.
    async untilHealthy() {
      let last;
      try {
        return await waitFor(async () => {
          last = await api("/api/health");
          const checks = last.status === 200 && last.body && last.body.checks;
          return Array.isArray(checks) && checks.length > 0 && checks.every((c) => c.ok === true) && last.body;
        }, 20000, "every health check to be ok");
      } catch (e) {
        throw new Error(`${e.message}: ${JSON.stringify(last)}\n${output}`);
      }
    },
    // Stops the program the way the console does and waits for it; kills it if that fails.
    async stop() {
      if (!exit) {
        await api("/api/quit", {}).catch(() => {});
        const timer = setTimeout(kill, 10000);
        await exited;
        clearTimeout(timer);
      }
      kill();
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

const CHROMIUM_ARGS = ["--no-sandbox", "--disable-gpu", "--disable-background-networking",
  "--disable-component-update", "--disable-sync", "--no-first-run"];

function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

// Opens the console in a fresh context. `watch.problems` collects what the page must never do;
// `watch.requests` every request it made ("METHOD /path").
async function openConsole(browser, server, { colorScheme = "light", viewport = { width: 800, height: 900 }, beforeGoto } = {}) {
  const context = await browser.newContext({ colorScheme, viewport });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url.replace(/\/$/, "") });
  const page = await context.newPage();
  const watch = { problems: [], requests: [], dialogs: [] };
  const origin = new URL(server.url).origin;
  page.on("pageerror", (e) => watch.problems.push(`script error: ${e.message}`));
  page.on("console", (m) => {
    // The browser notes every failed request on the console; failures are what some tests ask for.
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) watch.problems.push(`console error: ${m.text()}`);
  });
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.origin !== origin && u.protocol !== "data:") watch.problems.push(`request elsewhere: ${r.url()}`);
    else if (u.protocol !== "data:") watch.requests.push(`${r.method()} ${u.pathname}`);
  });
  // Dialogs the page did not plan (an injected alert, say) are problems; tests that expect the
  // stop confirmation answer it through `watch.answerConfirm`.
  watch.answerConfirm = null;
  page.on("dialog", async (d) => {
    watch.dialogs.push({ type: d.type(), message: d.message() });
    if (d.type() === "confirm" && watch.answerConfirm !== null) {
      await (watch.answerConfirm ? d.accept() : d.dismiss());
    } else {
      watch.problems.push(`unexpected ${d.type()} dialog: ${d.message()}`);
      await d.dismiss();
    }
  });
  if (beforeGoto) await beforeGoto(page);
  const response = await page.goto(server.url);
  return { context, page, watch, response };
}

// Waits until the first status answer has shown one of the two sections.
async function waitForSection(page, id) {
  await page.locator(`#${id}`).waitFor({ state: "visible", timeout: 20000 });
}

function count(watch, request) {
  return watch.requests.filter((r) => r === request).length;
}

async function screenshot(page, name, dir = ARTIFACTS) {
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, name);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

module.exports = {
  SOURCE_DIR, ARTIFACTS, exampleWebAddress, waitFor, startKelmot, launchBrowser, openConsole,
  waitForSection, count, screenshot,
};

// The status view against the real program, set up through its endpoint.
"use strict";

const assert = require("node:assert/strict");
const { after, before, describe, test } = require("node:test");
const {
  launchBrowser, openConsole, startKelmot, waitFor, waitForSection, count,
} = require("./support");

const CLOSING = ". A copy is made every night; the newest 7 are kept.";
const NO_NETWORK = "This computer isn’t on a network right now.";
const CERTIFICATE = "The https certificate takes a minute or two the first time. Your router has to forward ports 80 and 443 to this computer.";

async function addrTexts(page) {
  return page.locator("#addrs > *").evaluateAll((nodes) => nodes.map((n) => n.matches(".addr")
    ? { url: n.querySelector("code").textContent, note: n.querySelector(".note").textContent, button: n.querySelector("button").textContent }
    : { p: n.textContent }));
}

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

describe("status view in home mode with no network", () => {
  let server;
  before(async () => {
    server = await startKelmot();
    await server.setUp({ email: "Ana@Example.com" });
  });
  after(async () => { if (server) await server.stop(); });

  test("shows the running service, the no-network text, the organizer and the steps", async () => {
    const { context, page, watch } = await openConsole(browser, server);
    try {
      await waitForSection(page, "status");
      assert.equal(await page.locator("#setup").isVisible(), false);
      assert.equal(await page.locator("#title").textContent(), "Kelmot Server is running");
      assert.equal(await page.locator("#dot").evaluate((d) => d.classList.contains("off")), false);
      assert.equal(await page.locator("#sub").textContent(),
        "Keep this computer on and connected. You can close this page; Kelmot Server keeps running.");
      assert.equal(await page.locator("#problem").textContent(), "");
      assert.deepEqual(await addrTexts(page), [{ p: NO_NETWORK }]);
      assert.equal(await page.locator("#org").textContent(), "ana@example.com");
      const steps = await page.locator("ol.steps li").allInnerTexts();
      assert.equal(steps.length, 3);
      const site = page.locator("ol.steps li a");
      const href = await site.getAttribute("href");
      assert.equal(href, "https://" + (await site.textContent()));
      assert.equal(steps[0], `On each phone, install Kelmot from ${await site.textContent()}.`);
      assert.equal(steps[1], "Choose My own server and type the address above.");
      assert.equal(steps[2], "Sign in as ana@example.com, then add everyone in You > Family members. " +
        "Each new phone is let in once you check its four words.");
      assert.match(await page.locator("#bk").textContent(),
        /^(None yet|\d+ kept)( · last [A-Z][a-z]{2} \d{1,2}, \d{1,2}:\d{2} [AP]M)?\. A copy is made every night; the newest 7 are kept\.$/);
      assert.deepEqual(watch.problems, []);
    } finally {
      await context.close();
    }
  });

  test("each switch posts its one key and then shows what the program holds", async () => {
    const { context, page, watch } = await openConsole(browser, server);
    try {
      await waitForSection(page, "status");
      for (const [id, key] of [["tReports", "reports"], ["tAwake", "keepAwake"], ["tLogin", "startAtLogin"]]) {
        for (const want of [false, true]) {
          {
            const box = page.locator(`#${id}`);
            assert.equal(await box.isChecked(), !want, `${id} before ${want}`);
            const posted = page.waitForRequest((r) => r.url().endsWith("/api/set"));
            const before = count(watch, "GET /api/status");
            await box.press("Space"); // keyboard-operable
            assert.deepEqual(JSON.parse((await posted).postData()), { [key]: want }, id);
            await waitFor(() => count(watch, "GET /api/status") > before, 5000, "the refresh");
            assert.equal((await server.api("/api/status")).body[key], want, `${key} held by the program`);
            await waitFor(async () => (await box.isChecked()) === want, 5000, `${id} shows ${want}`);
          }
        }
      }
      assert.equal(await page.locator("#statusErr").textContent(), "");
      assert.deepEqual(watch.problems, []);
    } finally {
      await context.close();
    }
  });

  test("Back up now adds a copy and the line shows the new count and time", async () => {
    const { context, page, watch } = await openConsole(browser, server);
    try {
      await waitForSection(page, "status");
      const before = (await server.api("/api/status")).body.backups;
      const answered = page.waitForResponse((r) => r.url().endsWith("/api/backup"), { timeout: 30000 });
      await page.locator("#backup").click();
      assert.equal((await answered).status(), 200, server.output());
      const s = (await server.api("/api/status")).body;
      assert.ok(s.backups >= before + 1 || s.backups === 7, `backups ${before} -> ${s.backups}`);
      assert.match(s.lastBackup, /^[A-Z][a-z]{2} \d{1,2}, \d{1,2}:\d{2} [AP]M$/);
      const want = `${s.backups} kept · last ${s.lastBackup}${CLOSING}`;
      await waitFor(async () => (await page.locator("#bk").textContent()) === want, 5000, `the backup line "${want}"`);
      assert.equal(await page.locator("#statusErr").textContent(), "");

      // Opening the data folder changes nothing on the page.
      const folder = page.waitForResponse((r) => r.url().endsWith("/api/folder"));
      const shown = await page.locator("#status").innerText();
      await page.locator("#folder").click();
      assert.equal((await folder).status(), 200);
      assert.equal(await page.locator("#status").innerText(), shown);
      assert.deepEqual(watch.problems, []);
    } finally {
      await context.close();
    }
  });

  test("refreshes every 15 seconds while the status shows", async () => {
    // The page's clock stands still but for the steps the test takes.
    const start = new Date("2026-03-07T21:05:00Z");
    const { context, page, watch } = await openConsole(browser, server, {
      beforeGoto: async (p) => {
        await p.clock.install({ time: start });
        await p.clock.pauseAt(new Date(start.getTime() + 1000));
      },
    });
    try {
      await waitForSection(page, "status");
      const first = count(watch, "GET /api/status");
      await page.clock.runFor(14000);
      assert.equal(count(watch, "GET /api/status"), first);
      await page.clock.runFor(1000);
      await waitFor(() => count(watch, "GET /api/status") === first + 1, 5000, "the periodic refresh");
      await page.clock.runFor(30000);
      await waitFor(() => count(watch, "GET /api/status") === first + 3, 5000, "two more refreshes");
      assert.deepEqual(watch.problems, []);
    } finally {
      await context.close();
    }
  });

  test("shows every status answer in full", async () => {
    const { context, page, watch } = await openConsole(browser, server);
    try {
      await waitForSection(page, "status");
      const base = {
        setupDone: true, running: true, problem: "", organizer: "ana@example.com", addresses: null, mode: "home",
        reports: true, keepAwake: true, startAtLogin: true, backups: 0, lastBackup: "",
      };
      const cases = [
        { what: "no copies, no time", s: {}, bk: `None yet${CLOSING}` },
        { what: "three copies and a time", s: { backups: 3, lastBackup: "Mar 7, 9:05 PM" }, bk: `3 kept · last Mar 7, 9:05 PM${CLOSING}` },
        { what: "no copies but a time", s: { lastBackup: "Mar 7, 9:05 PM" }, bk: `None yet · last Mar 7, 9:05 PM${CLOSING}` },
        { what: "copies from an earlier run", s: { backups: 5 }, bk: `5 kept${CLOSING}` },
        { what: "domain mode, no address", s: { mode: "domain", addresses: [] }, addrs: [{ p: NO_NETWORK }, { p: CERTIFICATE }] },
        { what: "domain mode", s: { mode: "domain", addresses: [{ url: "https://family.example.org", note: "anywhere" }] },
          addrs: [{ url: "https://family.example.org", note: "anywhere", button: "Copy" }, { p: CERTIFICATE }] },
        { what: "home and tailscale", s: { addresses: [{ url: "http://10.0.0.5:8082", note: "at home" },
          { url: "http://100.101.102.103:8082", note: "anywhere, on phones with Tailscale" }] },
        addrs: [{ url: "http://10.0.0.5:8082", note: "at home", button: "Copy" },
          { url: "http://100.101.102.103:8082", note: "anywhere, on phones with Tailscale", button: "Copy" }] },
        { what: "stopped, with a problem and no organizer",
          s: { running: false, problem: "Kelmot's server didn't start (see the logs folder)", organizer: "", reports: false, keepAwake: false, startAtLogin: true },
          title: "Kelmot Server is stopped", off: true, problem: "Kelmot's server didn't start (see the logs folder)", org: "the organizer",
          switches: [false, false, true] },
      ];
      for (const c of cases) {
        await page.evaluate((s) => show(s), { ...base, ...c.s });
        if (c.bk) assert.equal(await page.locator("#bk").textContent(), c.bk, c.what);
        if (c.addrs) assert.deepEqual(await addrTexts(page), c.addrs, c.what);
        assert.equal(await page.locator("#title").textContent(), c.title ?? "Kelmot Server is running", c.what);
        assert.equal(await page.locator("#dot").evaluate((d) => d.classList.contains("off")), c.off ?? false, c.what);
        assert.equal(await page.locator("#problem").textContent(), c.problem ?? "", c.what);
        assert.equal(await page.locator("#org").textContent(), c.org ?? "ana@example.com", c.what);
        const switches = await Promise.all(["#tReports", "#tAwake", "#tLogin"].map((id) => page.locator(id).isChecked()));
        assert.deepEqual(switches, c.switches ?? [true, true, true], c.what);
      }
      // An answer that says not set up takes the page back to the form.
      await page.evaluate((s) => show(s), { ...base, setupDone: false });
      assert.equal(await page.locator("#setup").isVisible(), true);
      assert.equal(await page.locator("#status").isVisible(), false);
      assert.deepEqual(watch.problems, []);
    } finally {
      await context.close();
    }
  });

  test("failures reach statusErr with the program's text or the fallbacks, and a refresh follows", async () => {
    const { context, page, watch } = await openConsole(browser, server);
    try {
      await waitForSection(page, "status");
      const cases = [
        { what: "an endpoint error", fulfil: { status: 400, contentType: "application/json", body: '{"error":"The Caddyfile wasn\\u0027t written"}' },
          want: "The Caddyfile wasn't written" },
        { what: "an error without a text", fulfil: { status: 400, contentType: "application/json", body: '{"error":""}' },
          want: "Something went wrong." },
        { what: "a plain-text refusal", fulfil: { status: 403, contentType: "text/plain", body: "forbidden\n" },
          want: "No answer from Kelmot Server." },
        { what: "no connection", abort: true, want: "Failed to fetch" },
      ];
      const held = (await server.api("/api/status")).body.keepAwake;
      for (const c of cases) {
        await page.route("**/api/set", (route) => (c.abort ? route.abort() : route.fulfill(c.fulfil)));
        const before = count(watch, "GET /api/status");
        await page.locator("#tAwake").click();
        await waitFor(async () => (await page.locator("#statusErr").textContent()) === c.want, 5000, c.what);
        await waitFor(() => count(watch, "GET /api/status") > before, 5000, `the refresh after ${c.what}`);
        // The switch falls back to what the program holds.
        await waitFor(async () => (await page.locator("#tAwake").isChecked()) === held, 5000, `the switch after ${c.what}`);
        await page.unroute("**/api/set");
      }
      // A later success does not clear the last error.
      await page.locator("#tAwake").click();
      await waitFor(async () => (await page.locator("#tAwake").isChecked()) === !held, 5000, "the switch after a success");
      assert.equal(await page.locator("#statusErr").textContent(), "Failed to fetch");
      await page.locator("#tAwake").click();
      await waitFor(async () => (await page.locator("#tAwake").isChecked()) === held, 5000, "the switch back");
      assert.deepEqual(watch.problems, []);
    } finally {
      await context.close();
    }
  });
});

describe("status view with an address for the phones", () => {
  let server;
  before(async () => {
    server = await startKelmot({ addressIp: "203.0.113.7" });
    await server.setUp();
  });
  after(async () => { if (server) await server.stop(); });

  test("lists the address and Copy puts it on the clipboard", async () => {
    const { context, page, watch } = await openConsole(browser, server);
    try {
      await waitForSection(page, "status");
      const url = `http://203.0.113.7:${server.httpPort}`;
      assert.deepEqual(await addrTexts(page), [{ url, note: "at home", button: "Copy" }]);
      const copy = page.locator("#addrs .addr button");
      await copy.focus();
      await copy.press("Enter");
      assert.equal(await copy.textContent(), "Copied");
      await waitFor(async () => (await page.evaluate(() => navigator.clipboard.readText())) === url, 5000, "the clipboard");
      assert.equal(await copy.textContent(), "Copied");
      assert.deepEqual(watch.problems, []);
    } finally {
      await context.close();
    }
  });
});

describe("status view in domain mode", () => {
  let server;
  before(async () => {
    server = await startKelmot({ addressIp: "203.0.113.7" });
    await server.setUp({ mode: "domain", domain: "HTTPS://Family.Example.org/" });
  });
  after(async () => { if (server) await server.stop(); });

  test("shows the family's web address and the certificate note", async () => {
    const { context, page, watch } = await openConsole(browser, server);
    try {
      await waitForSection(page, "status");
      assert.deepEqual(await addrTexts(page), [
        { url: "https://family.example.org", note: "anywhere", button: "Copy" }, { p: CERTIFICATE }]);
      assert.deepEqual(watch.problems, []);
    } finally {
      await context.close();
    }
  });
});

describe("stop", () => {
  let server;
  before(async () => {
    server = await startKelmot();
    await server.setUp();
  });
  after(async () => { if (server) await server.stop(); });

  test("a stop request that gets no answer still ends in the stopped page, whatever answers come later", async () => {
    const { context, page, watch } = await openConsole(browser, server);
    try {
      await waitForSection(page, "status");
      await page.route("**/api/quit", () => { /* held: the program never answers */ });
      // A refresh still on its way when the page stops.
      let heldStatus;
      await page.route("**/api/status", (route) => { heldStatus = route; });
      await page.evaluate(() => { window.lateRefresh = refresh(); });
      await waitFor(() => heldStatus, 5000, "the held refresh");

      watch.answerConfirm = true;
      await page.locator("#quit").click();
      await page.locator("main h1").filter({ hasText: "Kelmot Server is stopped." }).waitFor({ timeout: 10000 });
      assert.equal(count(watch, "POST /api/quit"), 1);
      assert.equal(server.exit, null, "the request never reached the program");

      await heldStatus.continue();
      await page.evaluate(() => window.lateRefresh);
      assert.equal(await page.locator("main h1").textContent(), "Kelmot Server is stopped.");
      assert.deepEqual(watch.problems, []);
    } finally {
      await context.close();
    }
  });

  test("declining the question changes nothing; accepting it stops the program and shows the stopped page", async () => {
    const { context, page, watch } = await openConsole(browser, server, { beforeGoto: (p) => p.clock.install() });
    try {
      await waitForSection(page, "status");
      watch.answerConfirm = false;
      await page.locator("#quit").click();
      await waitFor(() => watch.dialogs.length === 1, 5000, "the question");
      assert.deepEqual(watch.dialogs[0], {
        type: "confirm", message: "Stop Kelmot Server? The family’s phones can’t check in until you open it again.",
      });
      assert.equal(count(watch, "POST /api/quit"), 0);
      assert.equal(await page.locator("#status").isVisible(), true);
      assert.equal((await server.api("/api/status")).status, 200);

      watch.answerConfirm = true;
      await page.locator("#quit").click();
      await waitFor(() => watch.dialogs.length === 2, 5000, "the question again");
      await page.locator("main h1").filter({ hasText: "Kelmot Server is stopped." }).waitFor({ timeout: 5000 });
      assert.equal(count(watch, "POST /api/quit"), 1);
      const body = await page.evaluate(() => ({
        children: [...document.body.children].map((c) => c.tagName),
        texts: [...document.querySelectorAll("main > *")].map((c) => [c.tagName, c.textContent, c.className]),
      }));
      assert.deepEqual(body.children, ["MAIN"]);
      assert.deepEqual(body.texts, [["H1", "Kelmot Server is stopped.", ""],
        ["P", "Open Kelmot Server from the Start menu to start it again.", "muted"]]);

      const exit = await server.exited;
      assert.deepEqual(exit, { code: 0, signal: null });
      // No request follows, however long the page stays open.
      const requests = watch.requests.length;
      await page.clock.runFor(60000);
      assert.equal(watch.requests.length, requests);
      assert.deepEqual(watch.problems, []);
    } finally {
      await context.close();
    }
  });
});

// The card "Can the phones reach it?" against the real program, with the health answers and the
// fixes' answers made up by the browser where a test needs a state the stand-in box cannot give.
"use strict";

const assert = require("node:assert/strict");
const { after, before, describe, test } = require("node:test");
const {
  launchBrowser, openConsole, startKelmot, waitFor, waitForSection, count,
} = require("./support");

const ALL_OK = "Phones can reach this computer.";
const NOTHING_FOUND = "Nothing found that keeps the phones out, but some things couldn’t be checked just now.";
const COLOURS = { ok: "rgb(46, 125, 91)", warn: "rgb(161, 92, 0)", ink2: "rgb(110, 85, 99)" };

const CADDY_DOWN = "Caddy can't serve the phones: listen tcp :8082: bind: address already in use. " +
  "Close the program that uses port 8082 (vlc), then start Caddy again.";
const ADDRESS_CHANGED = "This computer's address changed from 192.168.1.20 to 192.168.1.31. " +
  "Type http://192.168.1.31:8082 on each phone, and reserve that address in your router.";
const PUBLIC_NETWORK = "Windows treats this network as public, so it keeps the phones out.";

const ok = (id) => ({ id, ok: true, text: "", fix: "" });
const bad = (id, text, fix = "") => ({ id, ok: false, text, fix });
const unsure = (id, text) => ({ id, ok: null, text, fix: "" });

const HEALTHY = { checks: ["phones-port", "box", "address", "address-changed", "disk"].map(ok) };
const TROUBLED = {
  checks: [
    bad("phones-port", CADDY_DOWN, "restart-caddy"), ok("box"), ok("address"),
    bad("address-changed", ADDRESS_CHANGED, "confirm-address"),
    unsure("disk", "Kelmot Server can't tell how much room is left on this computer's disk."),
    bad("network-profile", PUBLIC_NETWORK, "allow-public"),
  ],
};

// What the card shows: per row its kind, sentence, colour and buttons.
async function card(page) {
  return page.locator("#health").evaluate((c) => ({
    shown: !c.hidden,
    rows: [...c.querySelectorAll("#checks > li")].map((li) => ({
      kind: ["ok", "bad", "unsure"].find((k) => li.classList.contains(k)),
      text: li.querySelector("p").textContent,
      colour: getComputedStyle(li.querySelector("p")).color,
      buttons: [...li.querySelectorAll("button")].map((b) => b.textContent),
    })),
    error: c.querySelector("#healthErr").textContent,
  }));
}

// Serves made-up health answers; `answer` may be changed between requests.
async function fakeHealth(page, answer) {
  const fake = { answer };
  await page.route("**/api/health", (route) => route.fulfill({
    status: 200, contentType: "application/json", body: JSON.stringify(fake.answer),
  }));
  return fake;
}

async function consoleToken(server) {
  return (await (await fetch(server.url)).text()).match(/const T = "([0-9a-f]{32})"/)[1];
}

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

describe("the card on a set-up installation", () => {
  let server;
  before(async () => {
    server = await startKelmot({ addressIp: "192.168.1.20" });
    await server.setUp();
  });
  after(async () => { if (server) await server.stop(); });

  test("all ok shows the one ok line; a check that cannot tell is said quietly, never as a warning", async () => {
    const { context, page, watch } = await openConsole(browser, server, {
      beforeGoto: (p) => fakeHealth(p, HEALTHY),
    });
    try {
      await waitForSection(page, "status");
      await waitFor(async () => (await card(page)).shown, 5000, "the card");
      assert.deepEqual(await card(page), {
        shown: true, rows: [{ kind: "ok", text: ALL_OK, colour: COLOURS.ok, buttons: [] }], error: "",
      });
      // The card lies under the address card.
      assert.equal(await page.locator("#status > .card").first().locator("h2").textContent(), "The address for the app");
      assert.equal(await page.locator("#status > .card").nth(1).locator("h2").textContent(), "Can the phones reach it?");

      const cases = [
        { what: "one check cannot tell", checks: [ok("phones-port"), unsure("disk", "Kelmot Server can't tell how much room is left."), ok("box")],
          rows: [{ kind: "unsure", text: NOTHING_FOUND, colour: COLOURS.ink2, buttons: [] },
            { kind: "unsure", text: "Kelmot Server can't tell how much room is left.", colour: COLOURS.ink2, buttons: [] }] },
        { what: "a check that cannot tell and says nothing", checks: [ok("phones-port"), unsure("address", "")],
          rows: [{ kind: "unsure", text: NOTHING_FOUND, colour: COLOURS.ink2, buttons: [] }] },
        { what: "all ok again", checks: HEALTHY.checks, rows: [{ kind: "ok", text: ALL_OK, colour: COLOURS.ok, buttons: [] }] },
      ];
      await page.unroute("**/api/health");
      for (const c of cases) {
        await fakeHealth(page, { checks: c.checks });
        await page.evaluate(() => refresh());
        assert.deepEqual((await card(page)).rows, c.rows, c.what);
        await page.unroute("**/api/health");
      }
      assert.deepEqual(watch.problems, []);
    } finally {
      await context.close();
    }
  });

  test("checks that are not ok get a row in the warning colour and a button for their fix", async () => {
    const { context, page, watch } = await openConsole(browser, server, {
      beforeGoto: (p) => fakeHealth(p, TROUBLED),
    });
    try {
      await waitForSection(page, "status");
      await waitFor(async () => (await card(page)).shown, 5000, "the card");
      assert.deepEqual(await card(page), {
        shown: true,
        rows: [
          { kind: "bad", text: CADDY_DOWN, colour: COLOURS.warn, buttons: ["Start Caddy again"] },
          { kind: "bad", text: ADDRESS_CHANGED, colour: COLOURS.warn, buttons: ["Done, I typed it on each phone"] },
          { kind: "bad", text: PUBLIC_NETWORK, colour: COLOURS.warn,
            buttons: ["Let the phones in on this network", "Open network settings"] },
          { kind: "unsure", text: "Kelmot Server can't tell how much room is left on this computer's disk.", colour: COLOURS.ink2, buttons: [] },
        ],
        error: "",
      });
      assert.deepEqual(watch.problems, []);
    } finally {
      await context.close();
    }
  });

  test("a fix posts its id with the token, its button waits for the answer, and the card is refreshed", async () => {
    const { context, page, watch } = await openConsole(browser, server, {
      beforeGoto: (p) => fakeHealth(p, TROUBLED),
    });
    try {
      await waitForSection(page, "status");
      await waitFor(async () => (await card(page)).shown, 5000, "the card");
      const fake = await fakeHealth(page, TROUBLED);
      const token = await consoleToken(server);
      const cases = [
        { button: "Start Caddy again", id: "restart-caddy" },
        { button: "Done, I typed it on each phone", id: "confirm-address" },
        { button: "Let the phones in on this network", id: "allow-public" },
        { button: "Open network settings", id: "open-network-settings" },
      ];
      for (const c of cases) {
        let held;
        await page.route("**/api/fix", (route) => { held = route; });
        const button = page.getByRole("button", { name: c.button });
        await button.click();
        await waitFor(() => held, 5000, `the fix ${c.id}`);
        const request = held.request();
        assert.equal(request.method(), "POST", c.id);
        assert.deepEqual(JSON.parse(request.postData()), { id: c.id }, c.id);
        assert.equal(request.headers()["x-kelmot-token"], token, c.id);
        assert.equal(request.headers()["content-type"], "application/json", c.id);
        assert.equal(await button.isDisabled(), true, `${c.id} while it runs`);

        // A periodic refresh meanwhile rebuilds nothing that would let the fix run twice.
        fake.answer = { checks: [...TROUBLED.checks, ok("certificate")] };
        await page.evaluate(() => refresh());
        assert.equal(await page.getByRole("button", { name: c.button }).isDisabled(), true, `${c.id} after a rebuild`);
        fake.answer = TROUBLED;

        const status = count(watch, "GET /api/status");
        const health = count(watch, "GET /api/health");
        await held.fulfill({ status: 200, contentType: "application/json", body: '{"ok":true}' });
        await waitFor(() => count(watch, "GET /api/status") > status && count(watch, "GET /api/health") > health, 5000,
          `the refresh after ${c.id}`);
        await waitFor(async () => !(await page.getByRole("button", { name: c.button }).isDisabled()), 5000, `${c.id} free again`);
        await page.unroute("**/api/fix");
      }

      // Once the program says all is well, the rows give way to the ok line.
      await page.route("**/api/fix", (route) => route.fulfill({ status: 200, contentType: "application/json", body: '{"ok":true}' }));
      fake.answer = HEALTHY;
      await page.getByRole("button", { name: "Start Caddy again" }).click();
      await waitFor(async () => (await card(page)).rows[0].text === ALL_OK, 5000, "the ok line");
      assert.equal(count(watch, "POST /api/fix"), cases.length + 1);
      assert.equal(await page.locator("#statusErr").textContent(), "");
      assert.deepEqual(watch.problems, []);
    } finally {
      await context.close();
    }
  });

  test("a fix that fails shows its sentence, and the card is refreshed and can be used again", async () => {
    const { context, page, watch } = await openConsole(browser, server, {
      beforeGoto: (p) => fakeHealth(p, TROUBLED),
    });
    try {
      await waitForSection(page, "status");
      await waitFor(async () => (await card(page)).shown, 5000, "the card");
      const cases = [
        { what: "the program's sentence", fulfil: { status: 400, contentType: "application/json",
          body: JSON.stringify({ error: "Caddy didn't start: port 8082 is still used by vlc. Close vlc, then try again." }) },
        want: "Caddy didn't start: port 8082 is still used by vlc. Close vlc, then try again." },
        { what: "a plain-text refusal", fulfil: { status: 403, contentType: "text/plain", body: "forbidden\n" },
          want: "No answer from Kelmot Server." },
        { what: "no connection", abort: true, want: "Failed to fetch" },
      ];
      for (const c of cases) {
        await page.route("**/api/fix", (route) => (c.abort ? route.abort() : route.fulfill(c.fulfil)));
        const health = count(watch, "GET /api/health");
        await page.getByRole("button", { name: "Start Caddy again" }).click();
        await waitFor(async () => (await card(page)).error === c.want, 5000, c.what);
        await waitFor(() => count(watch, "GET /api/health") > health, 5000, `the refresh after ${c.what}`);
        await waitFor(async () => !(await page.getByRole("button", { name: "Start Caddy again" }).isDisabled()), 5000,
          `the button after ${c.what}`);
        assert.equal((await card(page)).rows.length, 4, c.what);
        await page.unroute("**/api/fix");
      }
      // The next press clears the last failure.
      await page.route("**/api/fix", () => { /* held */ });
      await page.getByRole("button", { name: "Start Caddy again" }).click();
      await waitFor(async () => (await card(page)).error === "", 5000, "the failure cleared");
      assert.deepEqual(watch.problems, []);
    } finally {
      await context.close();
    }
  });

  test("a health request that fails leaves the card as it was and the rest of the page working", async () => {
    const { context, page, watch } = await openConsole(browser, server, {
      // The first one fails too: the page shows no card rather than a guess.
      beforeGoto: (p) => p.route("**/api/health", (route) => route.abort()),
    });
    try {
      await waitForSection(page, "status");
      await waitFor(() => count(watch, "GET /api/health") === 1, 5000, "the first health request");
      await page.evaluate(() => refresh());
      assert.equal((await card(page)).shown, false);
      assert.equal(await page.locator("#title").textContent(), "Kelmot Server is running");
      await page.unroute("**/api/health");

      await fakeHealth(page, TROUBLED);
      await page.evaluate(() => refresh());
      const shown = await card(page);
      assert.equal(shown.rows.length, 4);
      await page.unroute("**/api/health");

      const json = (status, body) => ({ status, contentType: "application/json", body });
      const cases = [
        { what: "no connection", abort: true },
        { what: "an error of the program", fulfil: json(500, '{"error":"Something broke."}') },
        { what: "not found", fulfil: { status: 404, contentType: "text/plain", body: "404 page not found" } },
        { what: "a plain-text answer", fulfil: { status: 200, contentType: "text/plain", body: "hello" } },
        { what: "broken JSON", fulfil: json(200, '{"checks":[') },
        { what: "no list of checks", fulfil: json(200, '{"checks":"all fine"}') },
        { what: "a bare list", fulfil: json(200, "[]") },
      ];
      for (const c of cases) {
        await page.route("**/api/health", (route) => (c.abort ? route.abort() : route.fulfill(c.fulfil)));
        const health = count(watch, "GET /api/health");
        await page.evaluate(() => refresh());
        assert.equal(count(watch, "GET /api/health"), health + 1, c.what);
        assert.deepEqual(await card(page), shown, c.what);
        assert.equal(await page.locator("#statusErr").textContent(), "", c.what);
        await page.unroute("**/api/health");
      }

      // The rest of the page still works: a switch posts and shows what the program holds.
      await page.route("**/api/health", (route) => route.abort());
      const held = (await server.api("/api/status")).body.keepAwake;
      await page.locator("#tAwake").click();
      await waitFor(async () => (await server.api("/api/status")).body.keepAwake === !held, 5000, "the switch posted");
      await waitFor(async () => (await page.locator("#tAwake").isChecked()) === !held, 5000, "the switch shown");
      await page.locator("#tAwake").click();
      await waitFor(async () => (await page.locator("#tAwake").isChecked()) === held, 5000, "the switch back");
      assert.deepEqual(await card(page), shown);
      assert.deepEqual(watch.problems, []);
    } finally {
      await context.close();
    }
  });

  test("an answer overtaken by a newer one is dropped", async () => {
    const { context, page, watch } = await openConsole(browser, server, {
      beforeGoto: (p) => fakeHealth(p, HEALTHY),
    });
    try {
      await waitForSection(page, "status");
      await waitFor(async () => (await card(page)).shown, 5000, "the card");
      await page.unroute("**/api/health");
      // The first request is held; the ones after it are answered at once.
      let slow;
      await page.route("**/api/health", (route) => {
        if (!slow) slow = route;
        else route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(HEALTHY) });
      });
      await page.evaluate(() => { window.slowRefresh = refresh(); });
      await waitFor(() => slow, 5000, "the slow request");
      await page.evaluate(() => refresh());
      await slow.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(TROUBLED) });
      await page.evaluate(() => window.slowRefresh);
      assert.deepEqual((await card(page)).rows, [{ kind: "ok", text: ALL_OK, colour: COLOURS.ok, buttons: [] }]);
      assert.deepEqual(watch.problems, []);
    } finally {
      await context.close();
    }
  });

  test("the sentences are shown as text and never run", async () => {
    const hostile = '<img src=x onerror="alert(1)"><b>bold</b>';
    const { context, page, watch } = await openConsole(browser, server, {
      beforeGoto: (p) => fakeHealth(p, { checks: [bad("phones-port", hostile, "restart-caddy"), unsure("disk", hostile),
        bad("box", "<i>x</i>", '"><img src=x onerror=alert(2)>')] }),
    });
    try {
      await waitForSection(page, "status");
      await waitFor(async () => (await card(page)).shown, 5000, "the card");
      const shown = await card(page);
      assert.deepEqual(shown.rows.map((r) => [r.kind, r.text, r.buttons]), [
        ["bad", hostile, ["Start Caddy again"]], ["bad", "<i>x</i>", []], ["unsure", hostile, []]]);
      assert.equal(await page.locator("#health img, #health b, #health i").count(), 0);
      assert.deepEqual(watch.dialogs, []);
      assert.deepEqual(watch.problems, []);
    } finally {
      await context.close();
    }
  });

  test("health is asked with every status refresh, every 15 seconds", async () => {
    const start = new Date("2026-03-07T21:05:00Z");
    const { context, page, watch } = await openConsole(browser, server, {
      beforeGoto: async (p) => {
        await fakeHealth(p, HEALTHY);
        await p.clock.install({ time: start });
        await p.clock.pauseAt(new Date(start.getTime() + 1000));
      },
    });
    try {
      await waitForSection(page, "status");
      await waitFor(() => count(watch, "GET /api/health") === 1, 5000, "the first health request");
      await page.clock.runFor(14000);
      assert.equal(count(watch, "GET /api/health"), 1);
      await page.clock.runFor(1000);
      await waitFor(() => count(watch, "GET /api/health") === 2, 5000, "the periodic health request");
      await page.clock.runFor(30000);
      await waitFor(() => count(watch, "GET /api/health") === 4, 5000, "two more");
      assert.equal(count(watch, "GET /api/status"), count(watch, "GET /api/health"));
      assert.deepEqual(watch.problems, []);
    } finally {
      await context.close();
    }
  });
});

describe("the card against the program's own health answer and fixes", () => {
  let server;
  before(async () => {
    server = await startKelmot({ addressIp: "192.168.1.20" });
    await server.setUp();
  });
  after(async () => { if (server) await server.stop(); });

  test("a healthy installation shows the ok line, refresh after refresh", async () => {
    const answer = await server.untilHealthy();
    assert.deepEqual(answer.checks.map((c) => c.id), ["phones-port", "box", "address", "address-changed", "disk"]);
    const { context, page, watch } = await openConsole(browser, server);
    try {
      await waitForSection(page, "status");
      await waitFor(async () => (await card(page)).shown, 5000, "the card");
      for (let i = 0; i < 5; i++) {
        assert.deepEqual(await card(page), {
          shown: true, rows: [{ kind: "ok", text: ALL_OK, colour: COLOURS.ok, buttons: [] }], error: "",
        }, `refresh ${i}`);
        await page.evaluate(() => refresh());
      }
      assert.ok(count(watch, "GET /api/health") >= 5);
      assert.equal(await page.locator("#statusErr").textContent(), "");
      assert.deepEqual(watch.problems, []);
    } finally {
      await context.close();
    }
  });

  test("a fix button reaches the program, which runs it, and the card then shows the program's answer", async () => {
    await server.untilHealthy();
    // Only the problem is made up; the fix is the program's own.
    const { context, page, watch } = await openConsole(browser, server, {
      beforeGoto: (p) => fakeHealth(p, { checks: [bad("phones-port", CADDY_DOWN, "restart-caddy"), ok("box")] }),
    });
    try {
      await waitForSection(page, "status");
      await waitFor(async () => (await card(page)).shown, 5000, "the card");
      await page.unroute("**/api/health");
      const answered = page.waitForResponse((r) => r.url().endsWith("/api/fix"), { timeout: 30000 });
      await page.getByRole("button", { name: "Start Caddy again" }).click();
      const answer = await answered;
      assert.equal(answer.status(), 200, server.output());
      assert.deepEqual(await answer.json(), { ok: true });
      // Caddy was started again; once it answers the phones, the card says so.
      await server.untilHealthy();
      await page.evaluate(() => refresh());
      assert.deepEqual(await card(page), {
        shown: true, rows: [{ kind: "ok", text: ALL_OK, colour: COLOURS.ok, buttons: [] }], error: "",
      });
      assert.equal(count(watch, "POST /api/fix"), 1);
      assert.deepEqual(watch.problems, []);
    } finally {
      await context.close();
    }
  });
});

describe("the card before setup", () => {
  let server;
  before(async () => { server = await startKelmot(); });
  after(async () => { if (server) await server.stop(); });

  test("the setup form asks no health, however long it stays open", async () => {
    const { context, page, watch } = await openConsole(browser, server, { beforeGoto: (p) => p.clock.install() });
    try {
      await waitForSection(page, "setup");
      await page.clock.runFor(60000);
      assert.equal(count(watch, "GET /api/health"), 0);
      assert.equal(count(watch, "GET /api/status"), 1);
      assert.deepEqual(watch.problems, []);
    } finally {
      await context.close();
    }
  });
});

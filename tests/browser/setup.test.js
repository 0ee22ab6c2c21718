// The first-time setup form against the real program on a new installation.
"use strict";

const assert = require("node:assert/strict");
const { after, before, describe, test } = require("node:test");
const {
  exampleWebAddress, launchBrowser, openConsole, startKelmot, waitFor, waitForSection, count,
} = require("./support");

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

describe("setup form", () => {
  let server;
  before(async () => { server = await startKelmot(); });
  after(async () => { if (server) await server.stop(); });

  test("a new installation shows the form with its texts, and the web address box follows the mode", async () => {
    const { context, page, watch } = await openConsole(browser, server, { beforeGoto: (p) => p.clock.install() });
    try {
      await waitForSection(page, "setup");
      assert.equal(await page.title(), "Kelmot Server");
      assert.equal(await page.locator("html").getAttribute("lang"), "en");
      assert.equal(await page.locator("#status").isVisible(), false);
      assert.equal(await page.locator("header .version").textContent(), "1.0");
      assert.equal((await page.locator("#setup h1").textContent()).trim(), "Your family's own Kelmot server");

      // One example web address, the program's own, in the explanation and the placeholder.
      const example = exampleWebAddress();
      assert.equal(await page.locator("#domain").getAttribute("placeholder"), example);
      assert.match(await page.locator("label:has(#modeDomain)").innerText(),
        new RegExp(`Like ${example.replace(/\./g, "\\.")}, pointing at your home's internet address`));
      assert.equal(await page.locator("#domain").getAttribute("autocomplete"), "off");

      // Labels are tied to their fields.
      for (const [label, id] of [["Your name", "name"], ["Your email", "email"],
        ["A password for the app (8 or more characters)", "pw"], ["The password again", "pw2"],
        ["Web address", "domain"]]) {
        assert.equal(await page.getByLabel(label, { exact: true }).getAttribute("id"), id, label);
      }
      assert.equal(await page.locator("#modeHome").isChecked(), true);
      assert.equal(await page.locator("#reports").isChecked(), true);

      const box = page.locator("#domainBox");
      assert.equal(await box.isVisible(), false);
      await page.locator("#modeDomain").check();
      assert.equal(await box.isVisible(), true);
      await page.locator("#modeHome").check();
      assert.equal(await box.isVisible(), false);

      // Enter in a field sends nothing; only the button does.
      await page.locator("#name").fill("Ana");
      await page.locator("#pw").fill("12345678");
      await page.locator("#pw2").fill("12345678");
      await page.locator("#pw2").press("Enter");
      assert.equal(count(watch, "POST /api/setup"), 0);
      assert.equal(await page.locator("#setupErr").textContent(), "");

      // Only the first status request, no refresh while the form shows.
      await page.clock.runFor(60000);
      assert.equal(count(watch, "GET /api/status"), 1);
      assert.deepEqual(watch.problems, []);
    } finally {
      await context.close();
    }
  });

  test("a first status request that fails leaves the header alone and asks no more", async () => {
    const { context, page, watch } = await openConsole(browser, server, {
      beforeGoto: async (p) => {
        await p.clock.install();
        await p.route("**/api/status", (route) => route.abort());
      },
    });
    try {
      await waitFor(async () => (await page.locator("#statusErr").textContent()) === "Failed to fetch", 5000, "the error");
      assert.equal(await page.locator("header").isVisible(), true);
      assert.equal(await page.locator("#setup").isVisible(), false);
      assert.equal(await page.locator("#status").isVisible(), false);
      await page.clock.runFor(60000);
      assert.equal(count(watch, "GET /api/status"), 1);
      assert.deepEqual(watch.problems, []);
    } finally {
      await context.close();
    }
  });

  test("two different passwords show the mismatch and send nothing", async () => {
    const { context, page, watch } = await openConsole(browser, server);
    try {
      await waitForSection(page, "setup");
      await page.locator("#name").fill("Ana");
      await page.locator("#email").fill("ana@example.com");
      await page.locator("#pw").fill("correct horse");
      await page.locator("#pw2").fill("correct horse!");
      await page.locator("#go").click();
      assert.equal(await page.locator("#setupErr").textContent(), "The two passwords don’t match.");
      assert.equal(count(watch, "POST /api/setup"), 0);
      assert.equal(await page.locator("#go").isEnabled(), true);
      assert.deepEqual(watch.problems, []);
    } finally {
      await context.close();
    }
  });

  test("the endpoint's refusal shows in setupErr and the fields keep their contents", async () => {
    const example = exampleWebAddress();
    const cases = [
      { what: "short equal passwords", mode: "home", domain: "", pw: "short", want: "The password needs 8 or more characters." },
      { what: "empty name", mode: "home", domain: "", pw: "correct horse", name: "   ", want: "Type your name." },
      { what: "a web address with a port", mode: "domain", domain: "family.example.org:8443", pw: "correct horse",
        want: `Type the web address like ${example}.` },
    ];
    cases.forEach((c) => assert.ok(c.mode === "home" || c === cases[cases.length - 1], "the domain case comes last"));
    const { context, page, watch } = await openConsole(browser, server);
    try {
      await waitForSection(page, "setup");
      for (const c of cases) {
        if (c.mode === "domain") {
          await page.locator("#modeDomain").check();
          await page.locator("#domain").fill(c.domain);
        } else {
          await page.locator("#modeHome").check();
        }
        await page.locator("#name").fill(c.name ?? "Ana");
        await page.locator("#email").fill("ana@example.com");
        await page.locator("#pw").fill(c.pw);
        await page.locator("#pw2").fill(c.pw);
        const answered = page.waitForResponse((r) => r.url().endsWith("/api/setup"));
        await page.locator("#go").click();
        assert.equal((await answered).status(), 400, c.what);
        await waitFor(async () => (await page.locator("#setupErr").textContent()) !== "", 5000, "the error line");
        assert.equal(await page.locator("#setupErr").textContent(), c.want, c.what);
        assert.equal(await page.locator("#pw").inputValue(), c.pw, c.what);
        assert.equal(await page.locator("#email").inputValue(), "ana@example.com", c.what);
        assert.equal(await page.locator("#go").textContent(), "Start my Kelmot server", c.what);
        assert.equal(await page.locator("#go").isEnabled(), true, c.what);
        assert.equal(await page.locator("#setup").isVisible(), true, c.what);
      }
      // The error line is cleared at the next press.
      await page.locator("#pw2").fill("something else");
      await page.locator("#go").click();
      assert.equal(await page.locator("#setupErr").textContent(), "The two passwords don’t match.");
      assert.deepEqual(watch.problems, []);
    } finally {
      await context.close();
    }
  });

});

// A setup changes the installation for good, so it gets a program of its own.
describe("successful setup", () => {
  let server;
  before(async () => { server = await startKelmot(); });
  after(async () => { if (server) await server.stop(); });

  test("a successful setup shows a busy button, then the status view", async () => {
    const { context, page, watch } = await openConsole(browser, server);
    try {
      await waitForSection(page, "setup");
      await page.locator("#name").fill("  Ana ");
      await page.locator("#email").fill("Ana@Example.COM");
      await page.locator("#pw").fill("correct horse");
      await page.locator("#pw2").fill("correct horse");
      await page.locator("#reports").uncheck();
      // The web address typed before going back to home mode is sent all the same.
      await page.locator("#modeDomain").check();
      await page.locator("#domain").fill("family.example.org");
      await page.locator("#modeHome").check();
      // The request is held until the busy button has been seen, then goes on to the program.
      let release;
      const held = new Promise((r) => { release = r; });
      let request;
      await page.route("**/api/setup", async (route) => {
        request = route.request();
        await held;
        await route.continue();
      });
      await page.locator("#go").click();
      await waitFor(() => request, 5000, "the setup request");
      assert.equal(await page.locator("#go").textContent(), "Starting…");
      assert.equal(await page.locator("#go").isDisabled(), true);
      assert.equal(await page.locator("#go").getAttribute("aria-busy"), "true");
      assert.equal(await page.locator("#busy").textContent(), "Starting…");
      release();
      assert.equal(request.headers()["content-type"], "application/json");
      assert.match(request.headers()["x-kelmot-token"], /^[0-9a-f]{32}$/);
      assert.deepEqual(JSON.parse(request.postData()), {
        mode: "home", domain: "family.example.org", name: "  Ana ", email: "Ana@Example.COM", password: "correct horse",
        reports: false,
      });

      await waitForSection(page, "status");
      assert.equal(await page.locator("#setup").isVisible(), false);
      assert.equal(await page.locator("#pw").inputValue(), "");
      assert.equal(await page.locator("#pw2").inputValue(), "");
      assert.equal(await page.locator("#go").isEnabled(), true);
      assert.equal(await page.locator("#go").textContent(), "Start my Kelmot server");
      assert.equal(await page.locator("#org").textContent(), "ana@example.com");
      assert.equal(await page.locator("#tReports").isChecked(), false);
      assert.equal(await page.locator("#setupErr").textContent(), "");
      assert.equal(await page.locator("#statusErr").textContent(), "");
      assert.deepEqual(watch.problems, []);

      const status = await server.api("/api/status");
      assert.equal(status.body.setupDone, true);
      assert.equal(status.body.reports, false);
      assert.equal(status.body.mode, "home");
      assert.equal(status.body.domain, "");
    } finally {
      await context.close();
    }
  });
});

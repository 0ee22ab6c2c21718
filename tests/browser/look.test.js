// The page's look in the light and dark schemes and at phone width, keyboard focus, values from
// the program shown only as text, and the screenshots: light and dark ones of every state into the
// build folder, and (with KELMOT_DOCS_SCREENSHOTS=<folder>) the README's own.
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { after, before, describe, test } = require("node:test");
const {
  SOURCE_DIR, launchBrowser, openConsole, startKelmot, waitFor, waitForSection, screenshot,
} = require("./support");

const DOCS = process.env.KELMOT_DOCS_SCREENSHOTS || "";
const WIDE = { width: 760, height: 900 };
const PHONE = { width: 360, height: 740 };

const SCHEMES = {
  light: { bg: "rgb(253, 244, 246)", surface: "rgb(255, 255, 255)", ink: "rgb(42, 22, 34)", accent: "rgb(138, 58, 99)" },
  dark: { bg: "rgb(27, 18, 24)", surface: "rgb(39, 26, 34)", ink: "rgb(247, 233, 239)", accent: "rgb(222, 90, 136)" },
};

async function docsShot(page, name) {
  if (DOCS) await screenshot(page, name, path.resolve(SOURCE_DIR, DOCS));
}

// Presses Tab from `from` and tells whether `to` then shows a focus ring.
async function focusRingAfterTab(page, from, to) {
  await page.locator(from).focus();
  await page.keyboard.press("Tab");
  return page.locator(to).evaluate((e) => {
    const s = getComputedStyle(e);
    return document.activeElement === e && s.outlineStyle !== "none" && parseFloat(s.outlineWidth) >= 2;
  });
}

async function noSideScroll(page) {
  return page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
}

test("the page's source parses no data as HTML, runs no handler attributes and loads nothing from elsewhere", () => {
  const html = fs.readFileSync(path.join(SOURCE_DIR, "src", "console", "ui.html"), "utf8");
  assert.deepEqual(html.match(/\{\{[^}]*\}\}/g), ["{{Version}}", "{{Token}}"]);
  assert.doesNotMatch(html, /innerHTML|outerHTML|insertAdjacentHTML|document\.write|\beval\(|new Function|setHTML/);
  assert.doesNotMatch(html, /<[^>]*\son[a-z]+\s*=/i, "no inline event handler attributes");
  assert.doesNotMatch(html, /\ssrc\s*=/i, "no element loads a source");
  assert.doesNotMatch(html, /@import|url\(/i, "the style sheet loads nothing");
  assert.deepEqual([...html.matchAll(/<link\b[^>]*>/gi)].map((m) => m[0]), ['<link rel="icon" href="data:,">']);
  assert.deepEqual([...html.matchAll(/\shref="([^"]*)"/g)].map((m) => m[1]), ["data:,", "https://tailscale.com"]);
});

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

describe("setup form look", () => {
  let server;
  before(async () => { server = await startKelmot(); });
  after(async () => { if (server) await server.stop(); });

  for (const scheme of ["light", "dark"]) {
    test(`follows the ${scheme} scheme and fits a phone`, async () => {
      const want = SCHEMES[scheme];
      const { context, page, watch } = await openConsole(browser, server, { colorScheme: scheme, viewport: WIDE });
      try {
        await waitForSection(page, "setup");
        const look = await page.evaluate(() => {
          const cs = (sel) => getComputedStyle(document.querySelector(sel));
          return {
            bg: cs("body").backgroundColor, ink: cs("body").color, font: cs("body").fontSize,
            column: cs(".col").maxWidth, columnWidth: document.querySelector(".col").getBoundingClientRect().width,
            card: cs(".card").backgroundColor, radius: cs(".card").borderTopLeftRadius,
            go: cs("#go").backgroundColor, goRadius: parseFloat(cs("#go").borderTopLeftRadius),
            chosen: cs("label:has(#modeHome)").borderTopColor,
          };
        });
        assert.equal(look.bg, want.bg);
        assert.equal(look.ink, want.ink);
        assert.equal(look.font, "16px");
        assert.equal(look.column, "640px");
        assert.ok(look.columnWidth <= 640, `column ${look.columnWidth}px wide`);
        assert.equal(look.card, want.surface);
        assert.equal(look.radius, "20px");
        assert.equal(look.go, want.accent);
        assert.ok(look.goRadius >= 20, "the button is a pill");
        assert.equal(look.chosen, want.accent, "the chosen row has the accent border");
        await screenshot(page, `setup-${scheme}.png`);
        if (scheme === "light") await docsShot(page, "setup.png");
        assert.equal(await focusRingAfterTab(page, "#reports", "#go"), true, "focus ring on the button");

        await page.setViewportSize(PHONE);
        assert.equal(await noSideScroll(page), true, "no sideways scrolling at 360 pixels");
        await screenshot(page, `setup-${scheme}-360.png`);
        assert.deepEqual(watch.problems, []);
      } finally {
        await context.close();
      }
    });
  }
});

describe("status view look and stopped page", () => {
  let server;
  before(async () => {
    // The README shows the usual port for the phones.
    server = await startKelmot({ addressIp: "192.168.1.20", httpPort: DOCS ? "8082" : undefined });
    await server.setUp({ email: "ana@example.com" });
    // The screenshots show the card of a healthy installation.
    await server.untilHealthy();
  });
  after(async () => { if (server) await server.stop(); });

  test("light and dark status, switches reachable by keyboard, then the stopped page", async () => {
    const { context, page, watch } = await openConsole(browser, server, { viewport: WIDE });
    try {
      await waitForSection(page, "status");
      await page.locator("#checks .ok").waitFor({ timeout: 5000 });
      for (const scheme of ["light", "dark"]) {
        await page.emulateMedia({ colorScheme: scheme });
        const want = SCHEMES[scheme];
        const look = await page.evaluate(() => {
          const cs = (sel) => getComputedStyle(document.querySelector(sel));
          return { bg: cs("body").backgroundColor, on: cs("#tReports").backgroundColor, dot: cs("#dot").backgroundColor,
            code: cs("#addrs code").fontFamily, weight: cs("#addrs code").fontWeight,
            health: cs("#health").backgroundColor, healthOk: cs("#checks .ok").color };
        });
        assert.equal(look.bg, want.bg, scheme);
        assert.equal(look.on, want.accent, `${scheme}: a switch that is on`);
        const okColour = scheme === "light" ? "rgb(46, 125, 91)" : "rgb(124, 203, 168)";
        assert.equal(look.dot, okColour, `${scheme}: the running dot`);
        assert.equal(look.health, want.surface, `${scheme}: the card "Can the phones reach it?"`);
        assert.equal(look.healthOk, okColour, `${scheme}: the ok line`);
        assert.match(look.code, /monospace/);
        assert.equal(look.weight, "700");
        await screenshot(page, `status-${scheme}.png`);
        await docsShot(page, scheme === "light" ? "status.png" : "status-dark.png");
      }
      assert.equal(await focusRingAfterTab(page, "#tReports", "#tAwake"), true, "focus ring on a switch");
      assert.equal(await page.locator("#tAwake").getAttribute("role"), "switch");
      await page.setViewportSize(PHONE);
      assert.equal(await noSideScroll(page), true, "no sideways scrolling at 360 pixels");
      await screenshot(page, "status-dark-360.png");

      await page.setViewportSize(WIDE);
      await page.emulateMedia({ colorScheme: "light" });
      watch.answerConfirm = true;
      await page.locator("#quit").click();
      await page.locator("main h1").filter({ hasText: "Kelmot Server is stopped." }).waitFor({ timeout: 5000 });
      await screenshot(page, "stopped-light.png");
      await docsShot(page, "stopped.png");
      await page.emulateMedia({ colorScheme: "dark" });
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), SCHEMES.dark.bg);
      await screenshot(page, "stopped-dark.png");
      assert.deepEqual(watch.problems, []);
    } finally {
      await context.close();
    }
  });
});

describe("the card \"Can the phones reach it?\" with a problem", () => {
  // Made up: the stand-in installation has no problem to show.
  const troubled = { checks: [
    { id: "phones-port", ok: false, fix: "restart-caddy",
      text: "Caddy can't serve the phones: another program, vlc, uses port 8082. Close vlc, then start Caddy again." },
    { id: "box", ok: true, text: "", fix: "" },
    { id: "address-changed", ok: false, fix: "confirm-address",
      text: "This computer's address changed from 192.168.1.20 to 192.168.1.31. Type http://192.168.1.31:8082 on each phone, and reserve that address in your router." },
    { id: "disk", ok: null, text: "Kelmot Server can't tell how much room is left on this computer's disk.", fix: "" },
  ] };
  const WARN = { light: "rgb(161, 92, 0)", dark: "rgb(255, 176, 136)" };
  const INK2 = { light: "rgb(110, 85, 99)", dark: "rgb(199, 175, 187)" };
  const SOFT = { light: "rgb(255, 230, 238)", dark: "rgb(58, 36, 48)" };
  let server;
  before(async () => {
    server = await startKelmot({ addressIp: "192.168.1.20", httpPort: DOCS ? "8082" : undefined });
    await server.setUp({ email: "ana@example.com" });
  });
  after(async () => { if (server) await server.stop(); });

  test("follows the light and dark schemes, fits a phone, and its buttons are reachable by keyboard", async () => {
    const { context, page, watch } = await openConsole(browser, server, {
      viewport: WIDE,
      beforeGoto: (p) => p.route("**/api/health", (route) => route.fulfill({
        status: 200, contentType: "application/json", body: JSON.stringify(troubled) })),
    });
    try {
      await waitForSection(page, "status");
      await page.locator("#health").waitFor({ state: "visible", timeout: 5000 });
      for (const scheme of ["light", "dark"]) {
        await page.emulateMedia({ colorScheme: scheme });
        const want = SCHEMES[scheme];
        const look = await page.evaluate(() => {
          const cs = (sel) => getComputedStyle(document.querySelector(sel));
          return {
            card: cs("#health").backgroundColor, radius: cs("#health").borderTopLeftRadius,
            bad: cs("#checks .bad p").color, badDot: getComputedStyle(document.querySelector("#checks .bad"), "::before").backgroundColor,
            unsure: cs("#checks .unsure").color, button: cs("#checks button").backgroundColor, buttonInk: cs("#checks button").color,
            buttonRadius: parseFloat(cs("#checks button").borderTopLeftRadius),
          };
        });
        assert.equal(look.card, want.surface, scheme);
        assert.equal(look.radius, "20px", scheme);
        assert.equal(look.bad, WARN[scheme], `${scheme}: a problem's sentence`);
        assert.equal(look.badDot, WARN[scheme], `${scheme}: a problem's dot`);
        assert.equal(look.unsure, INK2[scheme], `${scheme}: a check that cannot tell`);
        assert.equal(look.button, SOFT[scheme], `${scheme}: a fix is a secondary button`);
        assert.equal(look.buttonInk, want.accent, scheme);
        assert.ok(look.buttonRadius >= 20, "the button is a pill");
        await screenshot(page, `health-problem-${scheme}.png`);
        await docsShot(page, scheme === "light" ? "health-problem.png" : "health-problem-dark.png");
      }
      assert.equal(await focusRingAfterTab(page, "#checks .bad:first-child button", "#checks .bad:nth-child(2) button"), true,
        "focus ring on a fix");
      await page.setViewportSize(PHONE);
      assert.equal(await noSideScroll(page), true, "no sideways scrolling at 360 pixels");
      await screenshot(page, "health-problem-dark-360.png");
      assert.deepEqual(watch.problems, []);
    } finally {
      await context.close();
    }
  });
});

describe("values from the program", () => {
  const hostile = "<img src=x onerror=alert(1)>";
  let server;
  before(async () => {
    server = await startKelmot({ addressIp: hostile });
    await server.setUp({ name: "<b>Ana</b>", email: "ana<i>@example.com" });
  });
  after(async () => { if (server) await server.stop(); });

  test("are shown as text and never run", async () => {
    const { context, page, watch, response } = await openConsole(browser, server);
    try {
      // The page works under the program's content policy, which allows no script from outside.
      assert.match(response.headers()["content-security-policy"] || "", /default-src 'none'; script-src 'unsafe-inline';/);
      await waitForSection(page, "status");
      const url = `http://${hostile}:${server.httpPort}`;
      assert.equal(await page.locator("#addrs code").textContent(), url);
      assert.equal(await page.locator("#org").textContent(), "ana<i>@example.com");
      // Copy takes the text as it is.
      await page.locator("#addrs .addr button").click();
      await waitFor(async () => (await page.evaluate(() => navigator.clipboard.readText())) === url, 5000, "the clipboard");
      assert.equal(await page.locator("#addrs img, #addrs i, #org *, body img").count(), 0);
      assert.deepEqual(watch.dialogs, []);
      assert.deepEqual(watch.problems, []);
    } finally {
      await context.close();
    }
  });
});

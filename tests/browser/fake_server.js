#!/usr/bin/env node
// A stand-in console for working on the page without the program: serves ui.html with the two
// values filled in and answers the six endpoints from a record in memory. It reads the same
// environment as kelmot-server (console port, http port, KELMOT_ADDRESS_IP) and ends on /api/quit.
//   KELMOT_ADMIN_PORT=47820 ./fake_server.js     then open http://127.0.0.1:47820/
"use strict";

const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");

const PAGE = path.join(__dirname, "..", "..", "src", "console", "ui.html");
const CSP = "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; " +
  "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

function htmlText(s) {
  return s.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function startFakeServer(port = 0) {
  const token = "0123456789abcdef0123456789abcdef";
  const state = {
    setupDone: false, running: false, problem: "", organizer: "", mode: "", domain: "",
    reports: true, keepAwake: true, startAtLogin: true, backups: 0, lastBackup: "",
    addresses: null, version: "1.0", windows: true, dataDir: "/tmp/kelmot",
  };
  const server = http.createServer((req, res) => {
    const send = (code, obj) => {
      res.writeHead(code, { "Content-Type": "application/json", "Cache-Control": "no-store" });
      res.end(JSON.stringify(obj) + "\n");
    };
    if (req.url === "/") {
      const html = fs.readFileSync(PAGE, "utf8")
        .replace("{{Version}}", htmlText(state.version))
        .replace("{{Token}}", token);
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Content-Security-Policy": CSP });
      res.end(html);
      return;
    }
    if (!req.url.startsWith("/api/")) {
      res.writeHead(404, { "Content-Type": "text/plain; charset=utf-8" });
      res.end("404 page not found\n");
      return;
    }
    if (req.method === "POST" && req.headers["x-kelmot-token"] !== token) {
      res.writeHead(403, { "Content-Type": "text/plain; charset=utf-8" });
      res.end("forbidden\n");
      return;
    }
    let raw = "";
    req.on("data", (d) => { raw += d; });
    req.on("end", () => {
      let body = {};
      try { body = JSON.parse(raw || "{}"); } catch (e) { body = {}; }
      if (req.url === "/api/status") return send(200, state);
      if (req.method !== "POST") return send(400, { error: "POST only" });
      switch (req.url) {
        case "/api/setup":
          if (state.setupDone) return send(400, { error: "Kelmot Server is already set up" });
          if (String(body.name || "").trim() === "") return send(400, { error: "Type your name." });
          if (String(body.password).length < 8) {
            return send(400, { error: "The password needs 8 or more characters." });
          }
          if (body.mode === "domain" && !/^[a-z0-9.-]+\.[a-z]+$/.test(body.domain.toLowerCase().replace(/^https:\/\//, "").replace(/\/$/, ""))) {
            return send(400, { error: "Type the web address like kelmot.example.com." });
          }
          body.email = body.email.trim().toLowerCase();
          Object.assign(state, {
            setupDone: true, running: true, organizer: body.email, mode: body.mode === "domain" ? "domain" : "home",
            domain: body.mode === "domain" ? body.domain : "", reports: body.reports !== false,
          });
          state.addresses = state.mode === "domain"
            ? [{ note: "anywhere", url: "https://" + state.domain.toLowerCase().replace(/^https:\/\//, "").replace(/\/$/, "") }]
            : (process.env.KELMOT_ADDRESS_IP
              ? [{ note: "at home", url: `http://${process.env.KELMOT_ADDRESS_IP}:${process.env.KELMOT_HTTP_PORT || "8082"}` }]
              : null);
          return send(200, { ok: true });
        case "/api/set":
          for (const k of ["reports", "keepAwake", "startAtLogin"]) {
            if (typeof body[k] === "boolean") state[k] = body[k];
          }
          return send(200, { ok: true });
        case "/api/backup":
          state.backups += 1;
          state.lastBackup = "Mar 7, 9:05 PM";
          return send(200, { ok: true, file: "box-1.db" });
        case "/api/folder":
          return send(200, { ok: true });
        case "/api/quit":
          setTimeout(() => process.exit(0), 300);
          return send(200, { ok: true });
        default:
          res.writeHead(404, { "Content-Type": "text/plain; charset=utf-8" });
          res.end("404 page not found\n");
      }
    });
  });
  return new Promise((resolve) => {
    server.listen(port, "127.0.0.1", () => {
      resolve({ url: `http://127.0.0.1:${server.address().port}/`, state, close: () => server.close() });
    });
  });
}

module.exports = { startFakeServer };

if (require.main === module) {
  startFakeServer(Number(process.env.KELMOT_ADMIN_PORT || 0)).then((s) => console.log(s.url));
}

// The Caddyfile and the front proxy's launch.
#include "supervise/caddy.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/durable_file.h"
#include "app/log.h"
#include "base/mutex.h"
#include "base/port.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/peer_account.h"
#include "platform/process.h"
#include "supervise/child_records.h"
#include "supervise/supervisor.h"

namespace kelmot::supervise {

namespace {

// How long a restart waits for the old Caddy to end, as a new supervisor would.
constexpr std::chrono::milliseconds kOldCaddyLimit{5000};

std::string caddyFolder(const app::ProcessValues& v) {
  return platform::joinPath({v.dataDir, "caddy"});
}

std::string caddyfilePath(const app::ProcessValues& v) {
  return platform::joinPath({v.dataDir, "Caddyfile"});
}

std::string deskBlock(bool reports, const std::string& deskUpstream) {
  if (reports) {
    return "rewrite * /cloud/desk{path}\n"
           "\t\treverse_proxy " +
           deskUpstream +
           " {\n"
           "\t\t\theader_up Host {upstream_hostport}\n"
           "\t\t\theader_up -X-Forwarded-For\n"
           "\t\t\theader_up -X-Forwarded-Host\n"
           "\t\t\theader_up -X-Real-Ip\n"
           "\t\t}";
  }
  return "header Content-Type \"text/plain; charset=utf-8\"\n"
         "\t\trespond \"This family's Kelmot server is set not to send bug reports to the Kelmot "
         "team.\" 403";
}

std::string siteBlock(const std::string& address) { return address + " {\n\timport kelmot\n}\n"; }

bool isLeftOut(const std::vector<std::uint16_t>& leftOut, std::uint16_t port) {
  return std::find(leftOut.begin(), leftOut.end(), port) != leftOut.end();
}

std::string siteBlocks(const app::Config& c, const app::ProcessValues& v,
                       const std::vector<std::uint16_t>& leftOut) {
  if (c.Mode == "domain") return siteBlock(c.Domain);
  if (v.httpPort == "8082") {
    if (isLeftOut(leftOut, 8096)) return siteBlock(":8082");
    return siteBlock(":8082") + siteBlock(":8096");
  }
  return siteBlock(":" + v.httpPort);
}

// A process of this account listening on the phones' `port` that is no Caddy of this
// installation, by its id; 0 when there is none (or the system cannot tell).
long strangerOnPhonesPort(const app::ProcessValues& v, std::uint16_t port) {
  auto pids = platform::listeningProcesses(port);
  if (!pids) return 0;
  for (const long pid : *pids) {
    // 0: the system names no owner (Wine); nothing can be said of it.
    if (pid != 0 && earlierChildName(listenerFacts(pid, v), v) != "caddy") return pid;
  }
  return 0;
}

// The phones' ports to leave out of the Caddyfile: 8096 beside 8082 when a program other than
// our running Caddy listens there, of whatever account, since Caddy would fail on it and take
// 8082 down with it. A table that cannot be read leaves nothing out.
std::vector<std::uint16_t> portsToLeaveOut(app::Program& program, const app::Config& c) {
  if (c.Mode == "domain" || program.values.httpPort != "8082") return {};
  const std::shared_ptr<platform::Process> ours = program.state.process("caddy");
  const long caddy = ours ? ours->id() : 0;
  auto listeners = platform::portListeners(8096, caddy);
  if (!listeners) {
    app::log("cannot tell who holds port 8096: " + listeners.error().forLog());
    return {};
  }
  for (const platform::PortListener& listener : *listeners) {
    if (caddy != 0 && listener.pid == caddy) continue;
    app::log("port 8096 is held by " + platform::listenerName(listener) +
             "; Caddy serves the phones on port 8082 alone until it is free");
    return {8096};
  }
  return {};
}

// Refuses to start Caddy beside another account's program on one of the phones' ports: that
// program would answer the phones (every sign-in included) while the status said running. A
// port nobody holds, or only we hold, is fine; a table that cannot be read is logged and not
// held against the start. Returns the held port.
std::optional<std::uint16_t> heldPhonePort(const app::Config& c, const app::ProcessValues& v,
                                           const std::vector<std::uint16_t>& leftOut) {
  for (const std::uint16_t port : phonePorts(c, v)) {
    if (isLeftOut(leftOut, port)) continue;
    auto use = platform::portUse(port);
    if (!use) {
      app::log("cannot tell who holds port " + std::to_string(port) + ": " + use.error().forLog());
      continue;
    }
    if (use->holder == platform::PortHolder::kNobody) continue;
    std::string holder = use->otherAccount;
    if (use->holder == platform::PortHolder::kUs) {
      // Of this account is not enough either: only a Caddy of this installation (an earlier
      // one, still ending) may be there; any other program of ours is named like a stranger.
      const long other = strangerOnPhonesPort(v, port);
      if (other == 0) continue;
      holder = "another program of this account (process " + std::to_string(other) + ")";
    }
    app::log("port " + std::to_string(port) + ", which the phones use, is held by " + holder +
             "; Caddy is not started");
    return port;
  }
  return std::nullopt;
}

// Called only inside the operations' caddyChange.
Result<CaddyStart> launchCaddyLocked(app::Program& program) {
  const app::Config settings = program.state.settings();
  std::vector<std::uint16_t> leftOut = portsToLeaveOut(program, settings);
  if (Status written = writeCaddyfile(program, leftOut); !written) {
    program.state.recordCaddyStart(written.error().message(), leftOut);
    return std::move(written).error();
  }
  if (auto held = heldPhonePort(settings, program.values, leftOut)) {
    program.state.recordCaddyStart(portTakenSentence(*held), leftOut);
    return CaddyStart{held};
  }
  const app::ProcessValues& v = program.values;
  (void)platform::makeDirs(caddyFolder(v));
  Status started = run(program, "caddy", caddyEnvironment(v), caddyCommand(v));
  program.state.recordCaddyStart(started ? std::string() : started.error().message(),
                                 std::move(leftOut));
  if (!started) return std::move(started).error();
  return CaddyStart{};
}

// Called only inside the operations' caddyChange.
Status startCaddyLocked(app::Program& program) {
  auto launched = launchCaddyLocked(program);
  if (!launched) return std::move(launched).error();
  if (launched->heldPort) return Error(portTakenSentence(*launched->heldPort));
  return ok();
}

}  // namespace

std::vector<std::uint16_t> phonePorts(const app::Config& c, const app::ProcessValues& v) {
  if (c.Mode == "domain") return {80, 443};
  const std::optional<std::uint16_t> http = base::parsePort(v.httpPort);
  if (!http) return {};
  if (*http == 8082) return {8082, 8096};
  return {*http};
}

std::string portTakenSentence(std::uint16_t port) {
  return "Another program on this computer uses port " + std::to_string(port) +
         ", which the phones need. Close that program, then try again.";
}

std::string caddyfileText(const app::Config& c, const app::ProcessValues& v,
                          const std::vector<std::uint16_t>& leftOut) {
  std::string text;
  text +=
      "# Kelmot Server " + v.version + " (written by Kelmot Server; changes here are replaced)\n";
  text += "{\n\tadmin off\n}\n\n";
  text += "(kelmot) {\n";
  text += "\t@desk path /report /stats\n";
  text += "\thandle @desk {\n";
  text += "\t\t" + deskBlock(c.Reports, v.deskUpstream) + "\n";
  text += "\t}\n";
  text += "\thandle /api/* {\n";
  text += "\t\treverse_proxy 127.0.0.1:" + v.boxPort + "\n";
  text += "\t}\n";
  text += "\thandle {\n";
  text += "\t\theader Content-Type \"text/plain; charset=utf-8\"\n";
  text +=
      "\t\trespond \"This is a Kelmot family server. In the Kelmot app, choose My own server "
      "and type this address.\" 200\n";
  text += "\t}\n";
  text += "}\n\n";
  text += siteBlocks(c, v, leftOut);
  return text;
}

std::vector<std::string> caddyEnvironment(const app::ProcessValues& v) {
  const std::string folder = caddyFolder(v);
  return {"XDG_DATA_HOME=" + folder, "XDG_CONFIG_HOME=" + folder, "HOME=" + folder};
}

std::vector<std::string> caddyCommand(const app::ProcessValues& v) {
  return {platform::joinPath({v.appDir, "caddy.exe"}),
          "run",
          "--config",
          caddyfilePath(v),
          "--adapter",
          "caddyfile"};
}

Status writeCaddyfile(app::Program& program, const std::vector<std::uint16_t>& leftOut) {
  const app::Config settings = program.state.settings();
  // Replaced whole like config.json: Caddy never reads half a file, and a link put in the
  // Caddyfile's place is replaced, not written through.
  return program.operations.save([&] {
    return app::saveFile(program.env, caddyfilePath(program.values),
                         caddyfileText(settings, program.values, leftOut));
  });
}

Result<CaddyStart> launchCaddy(app::Program& program) {
  return program.operations.caddyChange([&program] { return launchCaddyLocked(program); });
}

Status startCaddy(app::Program& program) {
  return program.operations.caddyChange([&program] { return startCaddyLocked(program); });
}

Status restartCaddy(app::Program& program) {
  return program.operations.caddyChange([&program] {
    stopProc(program, "caddy");
    // The old Caddy lets go of its ports as it ends; until then it would look like another
    // program on 8096. The new supervisor would wait for it anyway (run).
    (void)waitForSupervisorsToEnd(program, "caddy", kOldCaddyLimit);
    return startCaddyLocked(program);
  });
}

}  // namespace kelmot::supervise

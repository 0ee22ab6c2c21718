// The Caddyfile and the front proxy's launch.
#include "supervise/caddy.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/durable_file.h"
#include "app/log.h"
#include "base/mutex.h"
#include "base/port.h"
#include "platform/peer_account.h"
#include "platform/platform.h"
#include "supervise/child_records.h"
#include "supervise/supervisor.h"

namespace kelmot::supervise {

namespace {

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

std::string siteBlocks(const app::Config& c, const app::ProcessValues& v) {
  if (c.Mode == "domain") return siteBlock(c.Domain);
  if (v.httpPort == "8082") return siteBlock(":8082") + siteBlock(":8096");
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

// Refuses to start Caddy beside another account's program on one of the phones' ports: that
// program would answer the phones (every sign-in included) while the status said running. A
// port nobody holds, or only we hold, is fine; a table that cannot be read is logged and not
// held against the start.
Status checkPhonePorts(const app::Config& c, const app::ProcessValues& v) {
  for (const std::uint16_t port : phonePorts(c, v)) {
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
    return Error(portTakenSentence(port));
  }
  return ok();
}

Status startCaddyLocked(app::Program& program) REQUIRES(program.caddyLock) {
  if (Status written = writeCaddyfile(program); !written) return written;
  if (Status free = checkPhonePorts(program.state.settings(), program.values); !free) return free;
  const app::ProcessValues& v = program.values;
  (void)platform::makeDirs(caddyFolder(v));
  return run(program, "caddy", caddyEnvironment(v), caddyCommand(v));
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

std::string caddyfileText(const app::Config& c, const app::ProcessValues& v) {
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
  text += siteBlocks(c, v);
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

Status writeCaddyfile(app::Program& program) {
  const app::Config settings = program.state.settings();
  // Replaced whole like config.json: Caddy never reads half a file, and a link put in the
  // Caddyfile's place is replaced, not written through.
  MutexLock save(program.saveLock);
  return app::saveFile(program.env, caddyfilePath(program.values),
                       caddyfileText(settings, program.values));
}

Status startCaddy(app::Program& program) {
  MutexLock lock(program.caddyLock);
  return startCaddyLocked(program);
}

Status restartCaddy(app::Program& program) {
  MutexLock lock(program.caddyLock);
  stopProc(program, "caddy");
  return startCaddyLocked(program);
}

}  // namespace kelmot::supervise

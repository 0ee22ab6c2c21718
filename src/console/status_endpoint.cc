#include "console/status_endpoint.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <variant>

#include "backup/backup.h"
#include "platform/environment.h"
#include "platform/local_time.h"
#include "platform/network.h"

namespace kelmot::console {
namespace {

constexpr char kAtHome[] = "at home";
constexpr char kWithTailscale[] = "anywhere, on phones with Tailscale";
constexpr char kAnywhere[] = "anywhere";

// The IPv4 address inside `bytes`: 4 bytes as they are, or 16 bytes of the form
// ::ffff:a.b.c.d. Anything else is not IPv4.
std::optional<std::array<std::uint8_t, 4>> asIpv4(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() == 4) return std::array<std::uint8_t, 4>{bytes[0], bytes[1], bytes[2], bytes[3]};
  if (bytes.size() != 16) return std::nullopt;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return std::nullopt;
  }
  if (bytes[10] != 0xFF || bytes[11] != 0xFF) return std::nullopt;
  return std::array<std::uint8_t, 4>{bytes[12], bytes[13], bytes[14], bytes[15]};
}

std::string dottedText(const std::array<std::uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

bool isTailscale(const std::array<std::uint8_t, 4>& a) {
  return a[0] == 100 && a[1] >= 64 && a[1] <= 127;
}

bool isPrivate(const std::array<std::uint8_t, 4>& a) {
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

Json entry(const char* note, const std::string& url) { return Json{{"note", note}, {"url", url}}; }

}  // namespace

Json addressesFrom(const std::string& mode, const std::string& domain, const std::string& httpPort,
                   const std::vector<platform::NetInterface>& interfaces,
                   const std::optional<std::string>& addressIp) {
  if (mode == "domain") return Json::array({entry(kAnywhere, "https://" + domain)});

  std::vector<std::string> home;
  std::vector<std::string> tailscale;
  for (const platform::NetInterface& iface : interfaces) {
    if (!iface.up || iface.loopback) continue;
    for (const auto& bytes : iface.addresses) {
      auto v4 = asIpv4(bytes);
      if (!v4) continue;
      if (isTailscale(*v4)) {
        tailscale.push_back(dottedText(*v4));
      } else if (isPrivate(*v4)) {
        home.push_back(dottedText(*v4));
      }
    }
  }
  std::sort(home.begin(), home.end());
  if (addressIp && !addressIp->empty()) home = {*addressIp};

  // No entry at all is written as null, not as an empty list: the page tells the two apart.
  Json result = nullptr;
  for (const std::string& text : home) {
    result.push_back(entry(kAtHome, "http://" + text + ":" + httpPort));
  }
  for (const std::string& text : tailscale) {
    result.push_back(entry(kWithTailscale, "http://" + text + ":" + httpPort));
  }
  return result;
}

Json addresses(const app::Config& cfg, const std::string& httpPort) {
  if (cfg.Mode == "domain") return addressesFrom(cfg.Mode, cfg.Domain, httpPort, {}, std::nullopt);
  return addressesFrom(cfg.Mode, cfg.Domain, httpPort, platform::listInterfaces(),
                       platform::getEnv("KELMOT_ADDRESS_IP"));
}

Result<Json> statusEndpoint(app::Program& program, const EndpointRequest& /*request*/,
                            const Json& /*body*/) {
  const app::StatusSnapshot now = program.state.snapshot();
  Json status = Json::object();
  for (const app::SettingRow& row : app::kSettings) {
    std::visit([&](auto member) { status[std::string(row.key)] = now.settings.*member; },
               row.member);
  }
  std::string last;
  if (now.lastBackup.set) {
    last = backup::formatBackupTime(platform::localTime(now.lastBackup.wall));
  }
  status["addresses"] = addresses(now.settings, program.values.httpPort);
  status["backups"] = backup::backupCount(program.values.dataDir);
  status["dataDir"] = program.values.dataDir;
  status["lastBackup"] = last;
  status["problem"] = now.problem;
  status["running"] = now.running;
  status["version"] = program.values.version;
  status["windows"] = true;
  return status;
}

}  // namespace kelmot::console

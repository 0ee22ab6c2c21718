#include "console/status_endpoint.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "app/config.h"
#include "backup/backup.h"
#include "supervise/service.h"
#include "supervise/supervisor.h"

namespace kelmot::console {
namespace {

constexpr char kAtHome[] = "at home";
constexpr char kWithTailscale[] = "anywhere, on phones with Tailscale";
constexpr char kAnywhere[] = "anywhere";

// The IPv4 address inside `bytes`: 4 bytes as they are, or 16 bytes of the form
// ::ffff:a.b.c.d. Anything else is not IPv4.
std::optional<std::array<std::uint8_t, 4>> AsIpv4(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() == 4) return std::array<std::uint8_t, 4>{bytes[0], bytes[1], bytes[2], bytes[3]};
  if (bytes.size() != 16) return std::nullopt;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return std::nullopt;
  }
  if (bytes[10] != 0xFF || bytes[11] != 0xFF) return std::nullopt;
  return std::array<std::uint8_t, 4>{bytes[12], bytes[13], bytes[14], bytes[15]};
}

std::string DottedText(const std::array<std::uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

bool IsTailscale(const std::array<std::uint8_t, 4>& a) {
  return a[0] == 100 && a[1] >= 64 && a[1] <= 127;
}

bool IsPrivate(const std::array<std::uint8_t, 4>& a) {
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) ||
         (a[0] == 192 && a[1] == 168);
}

Json Entry(const char* note, const std::string& url) { return Json{{"note", note}, {"url", url}}; }

}  // namespace

Json AddressesFrom(const std::string& mode, const std::string& domain, const std::string& httpPort,
                   const std::vector<platform::NetInterface>& interfaces,
                   const std::optional<std::string>& addressIp) {
  if (mode == "domain") return Json::array({Entry(kAnywhere, "https://" + domain)});

  std::vector<std::string> home;
  std::vector<std::string> tailscale;
  for (const platform::NetInterface& iface : interfaces) {
    if (!iface.up || iface.loopback) continue;
    for (const auto& bytes : iface.addresses) {
      auto v4 = AsIpv4(bytes);
      if (!v4) continue;
      if (IsTailscale(*v4)) {
        tailscale.push_back(DottedText(*v4));
      } else if (IsPrivate(*v4)) {
        home.push_back(DottedText(*v4));
      }
    }
  }
  std::sort(home.begin(), home.end());
  if (addressIp && !addressIp->empty()) home = {*addressIp};

  // No entry at all is written as null, not as an empty list: the page tells the two apart.
  Json result = nullptr;
  for (const std::string& text : home) {
    result.push_back(Entry(kAtHome, "http://" + text + ":" + httpPort));
  }
  for (const std::string& text : tailscale) {
    result.push_back(Entry(kWithTailscale, "http://" + text + ":" + httpPort));
  }
  return result;
}

Json addresses() {
  if (app::cfg.Mode == "domain") {
    return AddressesFrom(app::cfg.Mode, app::cfg.Domain, app::values.httpPort, {}, std::nullopt);
  }
  return AddressesFrom(app::cfg.Mode, app::cfg.Domain, app::values.httpPort,
                       platform::ListInterfaces(), platform::GetEnv("KELMOT_ADDRESS_IP"));
}

Result<Json> statusEndpoint(const EndpointRequest& /*request*/, const Json& /*body*/) {
  MutexLock lock(app::stateLock);
  const bool running = supervise::IsRegistered("box") && supervise::IsRegistered("caddy");
  std::string last;
  if (backup::lastBackup.set) {
    last = backup::FormatBackupTime(platform::LocalTime(backup::lastBackup.wall));
  }
  Json status = Json::object();
  status["addresses"] = addresses();
  status["backups"] = backup::backupCount();
  status["dataDir"] = app::values.dataDir;
  status["domain"] = app::cfg.Domain;
  status["keepAwake"] = app::cfg.KeepAwake;
  status["lastBackup"] = last;
  status["mode"] = app::cfg.Mode;
  status["organizer"] = app::cfg.Organizer;
  status["problem"] = supervise::problem;
  status["reports"] = app::cfg.Reports;
  status["running"] = running;
  status["setupDone"] = app::cfg.SetupDone;
  status["startAtLogin"] = app::cfg.StartAtLogin;
  status["version"] = app::values.version;
  status["windows"] = true;
  return status;
}

}  // namespace kelmot::console

/*
 * Builds the status object for the page and the list of addresses for the phones. statusEndpoint
 * takes one snapshot of the state and passes that snapshot's settings on to addresses, so the list
 * agrees with the mode and domain sent beside it. addresses reads the system where the mode needs
 * it, and addressesFrom decides from its arguments alone.
 */
#include "console/status_endpoint.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <variant>

#include "backup/backup.h"
#include "base/ipv4.h"
#include "platform/environment.h"
#include "platform/local_time.h"
#include "platform/network.h"

namespace kelmot::console {
namespace {

constexpr char kAtHome[] = "at home";
constexpr char kWithTailscale[] = "anywhere, on phones with Tailscale";
constexpr char kAnywhere[] = "anywhere";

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
      auto v4 = base::asIpv4(bytes);
      if (!v4) continue;
      if (base::isTailscale(*v4)) {
        tailscale.push_back(base::dottedText(*v4));
      } else if (base::isPrivate(*v4)) {
        home.push_back(base::dottedText(*v4));
      }
    }
  }
  std::sort(home.begin(), home.end());
  // The given address replaces the whole home list, even an empty one, and an empty value counts
  // as unset. The Tailscale entries stay as they are.
  if (addressIp && !addressIp->empty()) home = {*addressIp};

  // No entry at all is written as null, not as an empty list: the page tells the two apart.
  Json result = nullptr;
  // The first push_back turns the null into an array, so the result stays null just when both
  // lists are empty.
  for (const std::string& text : home) {
    result.push_back(entry(kAtHome, "http://" + text + ":" + httpPort));
  }
  for (const std::string& text : tailscale) {
    result.push_back(entry(kWithTailscale, "http://" + text + ":" + httpPort));
  }
  return result;
}

Json addresses(const app::Config& cfg, const std::string& httpPort) {
  // In this mode addressesFrom returns before it looks at the interfaces, so they are not scanned.
  if (cfg.Mode == "domain") return addressesFrom(cfg.Mode, cfg.Domain, httpPort, {}, std::nullopt);
  return addressesFrom(cfg.Mode, cfg.Domain, httpPort, platform::listInterfaces(),
                       platform::getEnv("KELMOT_ADDRESS_IP"));
}

Result<Json> statusEndpoint(app::Program& program, const EndpointRequest& /*request*/,
                            const Json& /*body*/) {
  const app::StatusSnapshot now = program.state.snapshot();
  Json status = Json::object();
  for (const app::SettingRow& row : app::kSettings) {
    // The variant holds pointers to members of different types; the generic lambda writes each
    // value in its own JSON type.
    std::visit([&](auto member) { status[std::string(row.key)] = now.settings.*member; },
               row.member);
  }
  // Stays empty when no backup is recorded, so the member is present either way.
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

// The health checks only Windows can answer — `firewall`, `network-profile`, `sign-in` and
// `power` — and their fixes — `allow-public`, `open-network-settings`, `add-rule` and
// `restore-sign-in`. Each check is a thin probe through the Program's Env and one of the pure
// decisions beside this file; a check the system cannot make at all (every one of them on the
// Linux build) is left out of the list, not answered with "cannot tell".
//
// Every fix changes only what is Kelmot Server's own, and only when the family clicks it: the
// firewall rule "Kelmot Server (phones)" (through netsh, run elevated after Windows' own
// consent prompt), the sign-in entry "Kelmot Server", or nothing at all (Windows' network
// settings page opens, where the family chooses).
//
//   for (Check& c : windowsChecks(program)) list.push_back(std::move(c));
//   if (auto done = applyWindowsFix(program, id)) return *done;
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/program.h"
#include "base/error.h"
#include "health/check.h"

namespace kelmot::health {

// The checks in the order firewall, network-profile, sign-in, power, each present only where
// the system can make it. Reads the settings (one snapshot), the interfaces, the firewall, the
// network list, the registry and the power state; takes no lock of the program while it waits
// for them. Any thread that may wait.
std::vector<Check> windowsChecks(app::Program& program);

// Applies the fix `id` when it is one of the four above and answers its outcome; nullopt for
// any other id. A fix that needs an administrator waits for Windows' prompt and netsh, and a
// refused prompt answers a sentence and changes nothing. Any thread that may wait.
std::optional<Status> applyWindowsFix(app::Program& program, std::string_view id);

// The netsh parameters of the two firewall fixes: add the public profile to our rule and to no
// other, and write our rule as the installer writes it, for `caddyPath`.
std::string allowPublicParameters();
std::string addRuleParameters(const std::string& caddyPath);

// Windows' page of the network's settings, where the family can choose Private.
inline constexpr char kNetworkSettingsPage[] = "ms-settings:network-status";

}  // namespace kelmot::health

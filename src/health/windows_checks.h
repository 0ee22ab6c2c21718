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
// health/windows/system_checks.cc lists them (systemChecks, systemFixes); the Linux build, whose
// probes all say "not on this system", lists none of them. Written outside health/windows/ so
// that the Linux build compiles them too and its tests run them over made-up answers.
//
//   for (Check& c : windowsChecks(program, now.settings)) list.push_back(std::move(c));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <span>

#include "app/config.h"
#include "app/program.h"
#include "base/error.h"
#include "health/check.h"
#include "health/health.h"

namespace kelmot::health {

// The checks in the order firewall, network-profile, sign-in, power, each present only where
// the system can make it, for the settings `settings`. Reads the interfaces, the firewall, the
// network list, the registry and the power state through the Program's Env; takes no lock of
// the program. Any thread that may wait, never the console's I/O thread.
std::vector<Check> windowsChecks(app::Program& program, const app::Config& settings);

// The four fixes as rows of the fix table. A fix that needs an administrator waits for
// Windows' prompt and netsh, and a refused prompt answers a sentence and changes nothing.
std::span<const FixRow> windowsFixes();

// The netsh parameters of the two firewall fixes: add the public profile to our rule and to no
// other, and write our rule as the installer writes it, for `caddyPath`.
std::string allowPublicParameters();
std::string addRuleParameters(const std::string& caddyPath);

// Windows' page of the network's settings, where the family can choose Private.
inline constexpr char kNetworkSettingsPage[] = "ms-settings:network-status";

}  // namespace kelmot::health

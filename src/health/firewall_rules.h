// Whether Windows Firewall lets the phones reach Caddy on the home network: a pure decision
// over what the firewall probe read (platform/firewall.h), so that tables of made-up rules and
// profiles test it on every build. The rules are weighed as Windows weighs them: a profile
// whose firewall is off lets everything in; "block all incoming" lets nothing in; an enabled
// inbound block rule for caddy.exe (or for every program) on one of the phones' ports beats
// every allow rule; otherwise each port needs an allow rule or a default that allows.
//
//   Check c = decideFirewall({state, platform::kPublicProfile, "C:\\...\\caddy.exe", {8082}});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "health/check.h"
#include "platform/firewall.h"

namespace kelmot::health {

// The rule the installer writes for the phones, by name; uninstall removes it by this name.
inline constexpr std::string_view kPhonesRule = "Kelmot Server (phones)";

struct FirewallQuestion {
  platform::FirewallState state;
  // The profile bit of the network that carries the home address; no value when that network
  // is not known, and the profiles of the networks the computer is on now are weighed instead.
  std::optional<unsigned> homeProfile;
  // The full path of this installation's caddy.exe.
  std::string caddyPath;
  // The TCP ports the phones use.
  std::vector<std::uint16_t> ports;
};

// The `firewall` check. Not ok (with `add-rule` when our rule is missing, `allow-public` when
// it leaves out the home network's profile) only where the firewall said what keeps the phones
// out; no value where it did not say, or where another maker's firewall is the active one.
Check decideFirewall(const FirewallQuestion& question);

// Whether the rule's local ports ("*", "80,443", "8000-8100", a keyword) take in `port`.
bool portsCover(std::string_view localPorts, std::uint16_t port);

// Whether two program paths name the same file as Windows compares them: letter case and the
// kind of slash do not count.
bool sameProgram(std::string_view a, std::string_view b);

// The phones' TCP ports: 80 and 443 for the family's own web address (mode "domain"), else
// `httpPort` and, beside the default 8082, 8096 too (supervise/caddy.h writes the same).
std::vector<std::uint16_t> phonesPorts(const std::string& mode, const std::string& httpPort);

}  // namespace kelmot::health

// One answer of the health check: whether the phones can reach this computer, asked one
// question at a time. A check has a fixed id, says ok (true), not ok (false) or that it cannot
// tell (no value), and when it is not ok carries one sentence for the family and, where the
// console can act on it, the id of a fix.
//
//   Check c = notOk(kPhonesPort, "Another program on this computer uses port 8096, ...",
//                   kRestartCaddy);
//
// A check that cannot tell says so with `unknown`: it never raises a false alarm. Every check is
// a pure decision over a state that a thin probe gathered, so a table of made-up states tests
// it on every build.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelmot::health {

// The ids of the checks, in the order in which the health answer lists them. The page and the
// tests rely on these names; a check that does not apply is left out of the answer.
inline constexpr std::string_view kPhonesPort = "phones-port";
inline constexpr std::string_view kBox = "box";
inline constexpr std::string_view kAddress = "address";
inline constexpr std::string_view kAddressChanged = "address-changed";
inline constexpr std::string_view kCertificate = "certificate";
inline constexpr std::string_view kDisk = "disk";
// Checks only Windows can answer; absent from the answer of other systems.
inline constexpr std::string_view kFirewall = "firewall";
inline constexpr std::string_view kNetworkProfile = "network-profile";
inline constexpr std::string_view kSignIn = "sign-in";
inline constexpr std::string_view kPower = "power";

// The ids of the fixes that `POST /api/fix` accepts.
inline constexpr std::string_view kRestartCaddy = "restart-caddy";
inline constexpr std::string_view kConfirmAddress = "confirm-address";
inline constexpr std::string_view kAllowPublic = "allow-public";
inline constexpr std::string_view kOpenNetworkSettings = "open-network-settings";
inline constexpr std::string_view kAddRule = "add-rule";
inline constexpr std::string_view kRestoreSignIn = "restore-sign-in";

struct Check {
  std::string id;
  // True when all is well, false when the phones are kept out, no value when the check cannot
  // tell.
  std::optional<bool> ok;
  // One sentence for the family: what is wrong and what to do. Empty when ok.
  std::string text;
  // The id of a fix the page may offer, or empty.
  std::string fix;

  bool operator==(const Check&) const = default;
};

// A check that found all well.
inline Check passed(std::string_view id) { return Check{std::string(id), true, {}, {}}; }
// A check that found what keeps the phones out, with the family's sentence and a fix (or none).
inline Check notOk(std::string_view id, std::string text, std::string_view fix = {}) {
  return Check{std::string(id), false, std::move(text), std::string(fix)};
}
// A check that cannot tell; the sentence, when there is one, says why.
inline Check unknown(std::string_view id, std::string text = {}) {
  return Check{std::string(id), std::nullopt, std::move(text), {}};
}

}  // namespace kelmot::health

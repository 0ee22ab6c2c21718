/*
 * Decides from a captured firewall state whether the phones can reach caddy.exe. decideFirewall
 * chooses the network profiles to weigh and asks decideProfile about each, which tests every port
 * against the rules through applies, portsCover and sameProgram. A definite "no" wins over "cannot
 * tell", which wins over "all well". When no rule lets a port in, decideProfile looks at the rule
 * named kPhonesRule to choose the sentence and the fix to offer.
 */
#include "health/firewall_rules.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kelmot::health {
namespace {

constexpr char kKeepsOut[] = "Windows Firewall keeps the phones out on this network";

// Accepts only a whole unsigned number with optional spaces around it: " 443 " gives 443, while
// "80x", a keyword, an empty text or a value too large for unsigned gives nothing.
std::optional<unsigned> number(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use without reporting an error, so the end
  // pointer has to be checked to refuse "80x".
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool forProfile(const platform::FirewallRule& rule, unsigned profile) {
  return (rule.profiles & profile) != 0;
}

bool forTcp(const platform::FirewallRule& rule) {
  return rule.protocol == platform::kProtocolTcp || rule.protocol == platform::kProtocolAny;
}

// Whether the enabled inbound rule applies to caddy.exe's connections on `port`.
bool applies(const platform::FirewallRule& rule, const FirewallQuestion& q, unsigned profile,
             std::uint16_t port) {
  // A rule with no program applies to every program, so it counts for Caddy too.
  return rule.enabled && rule.inbound && forProfile(rule, profile) && forTcp(rule) &&
         (rule.program.empty() || sameProgram(rule.program, q.caddyPath)) &&
         portsCover(rule.localPorts, port);
}

std::string profileWord(unsigned profile) {
  if (profile == platform::kPublicProfile) return "public";
  if (profile == platform::kDomainProfile) return "domain";
  return "private";
}

// The profiles of a rule's mask in words: "private and domain".
std::string profileWords(unsigned profiles) {
  std::string words;
  // The order of this list sets the order of the words, whatever the bits' values.
  for (unsigned bit :
       {platform::kPrivateProfile, platform::kDomainProfile, platform::kPublicProfile}) {
    if ((profiles & bit) == 0) continue;
    if (!words.empty()) words += " and ";
    words += profileWord(bit);
  }
  return words;
}

// The decision for one profile.
Check decideProfile(const FirewallQuestion& q, unsigned profile) {
  const int index = platform::profileIndex(profile);
  const platform::FirewallProfileState& p = q.state.profiles[static_cast<std::size_t>(index)];
  const std::string cannotTell =
      "Windows Firewall did not say whether it lets the phones reach caddy.exe on this network, "
      "so Kelmot Server cannot tell.";
  // `on` has three states: not read gives no answer, and off means nothing is filtered, so neither
  // the other settings nor the rules matter.
  if (!p.on) return unknown(kFirewall, cannotTell);
  if (!*p.on) return passed(kFirewall);
  // From here on both the block-all setting and the rule list are needed; if either was not read,
  // no verdict is given.
  if (!p.blockAllInbound || !q.state.rules) return unknown(kFirewall, cannotTell);
  if (*p.blockAllInbound) {
    return notOk(kFirewall, std::string(kKeepsOut) +
                                ": it blocks every incoming connection here. In Windows Security, "
                                "Firewall & network protection, turn off \"Blocks all incoming "
                                "connections\" for the " +
                                profileWord(profile) + " network.");
  }
  const std::vector<platform::FirewallRule>& rules = *q.state.rules;
  // Block rules are searched for all ports before any allow rule is considered, because a matching
  // block rule wins over every allow rule.
  for (std::uint16_t port : q.ports) {
    for (const platform::FirewallRule& rule : rules) {
      if (!rule.allow && applies(rule, q, profile, port)) {
        return notOk(kFirewall, std::string(kKeepsOut) + ": its rule \"" + rule.name +
                                    "\" blocks caddy.exe on port " + std::to_string(port) +
                                    ". Remove that rule in Windows Defender Firewall's advanced "
                                    "settings, under Inbound Rules.");
      }
    }
  }
  // Every port needs its own way in: with ports 80 and 443, a rule for 80 alone is not enough. A
  // default action that was not read counts as not allowing, so an allow rule is then required.
  const bool allLetIn = std::all_of(q.ports.begin(), q.ports.end(), [&](std::uint16_t port) {
    if (p.defaultInboundAllows.value_or(false)) return true;
    return std::any_of(rules.begin(), rules.end(), [&](const platform::FirewallRule& rule) {
      return rule.allow && applies(rule, q, profile, port);
    });
  });
  if (allLetIn) return passed(kFirewall);

  // Several rules may carry this name, so all are collected. The pointers refer to the rules
  // inside `q` and are used only during this call.
  std::vector<const platform::FirewallRule*> ours;
  for (const platform::FirewallRule& rule : rules) {
    if (rule.name == kPhonesRule) ours.push_back(&rule);
  }
  if (ours.empty()) {
    return notOk(kFirewall,
                 std::string(kKeepsOut) + ": the rule \"" + std::string(kPhonesRule) +
                     "\" that lets them reach " + q.caddyPath +
                     " is missing. Add it again; Windows asks for your permission.",
                 kAddRule);
  }
  // Looks for a rule of ours that is right in program, direction and protocol and lacks only this
  // profile, since widening its profiles is what the fix offers. Here the rule must name caddy.exe
  // itself; an empty program does not match.
  const auto fitsButForProfile = std::find_if(ours.begin(), ours.end(), [&](const auto* rule) {
    return rule->enabled && rule->inbound && rule->allow && forTcp(*rule) &&
           sameProgram(rule->program, q.caddyPath) && !forProfile(*rule, profile);
  });
  if (fitsButForProfile != ours.end()) {
    return notOk(kFirewall,
                 std::string(kKeepsOut) + ": the rule \"" + std::string(kPhonesRule) +
                     "\" lets them in on " + profileWords((*fitsButForProfile)->profiles) +
                     " networks only, and Windows treats this one as " + profileWord(profile) +
                     ". Allow it on this network too; Windows asks for your permission.",
                 kAllowPublic);
  }
  // What remains is a rule of ours that exists but differs in something else, and no fix id is
  // offered for that.
  return notOk(kFirewall, std::string(kKeepsOut) + ": the rule \"" + std::string(kPhonesRule) +
                              "\" is switched off or is not for " + q.caddyPath +
                              ". Install Kelmot Server again to set the rule right.");
}

}  // namespace

bool portsCover(std::string_view localPorts, std::uint16_t port) {
  if (localPorts.empty() || localPorts == "*") return true;
  std::size_t start = 0;
  // With `<=`, the empty part after a trailing comma is looked at too; it gives no number and
  // matches nothing. After the last part, start becomes size + 1 and the loop ends.
  while (start <= localPorts.size()) {
    std::size_t end = localPorts.find(',', start);
    if (end == std::string_view::npos) end = localPorts.size();
    const std::string_view part = localPorts.substr(start, end - start);
    const std::size_t dash = part.find('-');
    if (dash == std::string_view::npos) {
      // An empty optional never equals a port, so a keyword is passed over without ending the
      // search.
      if (number(part) == port) return true;
    } else {
      // Both ends are included: "8000-8100" covers 8000, 8082 and 8100. A range with an unreadable
      // end matches nothing.
      const auto low = number(part.substr(0, dash));
      const auto high = number(part.substr(dash + 1));
      if (low && high && *low <= port && port <= *high) return true;
    }
    start = end + 1;
  }
  return false;
}

// Compares the text only and does not ask the file system, so a shortened or relative form of the
// same path does not match.
bool sameProgram(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) {
      if (c == '/') return '\\';
      // std::tolower is undefined for negative values other than EOF, which a plain char beyond
      // ASCII can be, hence the cast to unsigned char first.
      return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::vector<std::uint16_t> phonesPorts(const std::string& mode, const std::string& httpPort) {
  if (mode == "domain") return {80, 443};
  std::vector<std::uint16_t> ports;
  // The range test comes before the cast, which would otherwise wrap: 65616 would turn into 80.
  if (auto port = number(httpPort); port && *port > 0 && *port <= 65535) {
    ports.push_back(static_cast<std::uint16_t>(*port));
  }
  if (httpPort == "8082") ports.push_back(8096);
  return ports;
}

Check decideFirewall(const FirewallQuestion& q) {
  // Another active firewall settles the answer before any Windows rule is weighed. Only the first
  // one is named.
  if (!q.state.otherFirewalls.empty()) {
    const std::string& name = q.state.otherFirewalls.front();
    return unknown(kFirewall, name +
                                  " guards this computer in place of Windows Firewall, so "
                                  "Kelmot Server's rule may not be enough: allow " +
                                  q.caddyPath + " in " + name + "'s settings.");
  }
  // Stays 0 when neither source is known; no profile is then weighed, and the end of the function
  // answers that it cannot tell.
  unsigned profiles = 0;
  if (q.homeProfile) {
    profiles = *q.homeProfile;
  } else if (q.state.currentProfiles) {
    profiles = *q.state.currentProfiles;
  }
  // The first profile that keeps the phones out is the answer; one that cannot tell comes
  // next, and all well only when every profile weighed is well.
  std::optional<Check> cannotTell;
  bool weighed = false;
  for (unsigned bit :
       {platform::kPublicProfile, platform::kPrivateProfile, platform::kDomainProfile}) {
    if ((profiles & bit) == 0) continue;
    weighed = true;
    Check c = decideProfile(q, bit);
    // Comparing with false is true only for a definite "no"; an empty optional does not equal
    // false. The next line can therefore take !c.ok to mean "cannot tell".
    if (c.ok == false) return c;
    // The first uncertain answer is kept rather than returned, because a later profile may still
    // give a definite "no".
    if (!c.ok && !cannotTell) cannotTell = std::move(c);
  }
  if (cannotTell) return *cannotTell;
  if (!weighed) {
    return unknown(kFirewall,
                   "Windows did not say which network the phones come from, so Kelmot Server "
                   "cannot tell whether Windows Firewall lets them in.");
  }
  return passed(kFirewall);
}

}  // namespace kelmot::health

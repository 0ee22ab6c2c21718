// What the computer's firewall says about the phones' way in: whether it guards the network
// of each profile, its inbound rules, and which other maker's firewall the security centre
// names as active. A thin probe (windows/firewall.cc reads Windows Firewall's own interface,
// INetFwPolicy2, and the security centre); the decision over what it found is
// health/firewall_rules.h, written apart so that made-up rules test it on every build.
//
//   std::optional<platform::FirewallState> state = platform::readFirewall();
//   if (!state) { /* no such firewall on this system: the check is left out */ }
//
// Every answer the firewall may refuse is optional: no value means it did not say, never
// that it said no.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace kelmot::platform {

// The firewall's profiles as the bits of its rules' profile masks.
inline constexpr unsigned kDomainProfile = 1;
inline constexpr unsigned kPrivateProfile = 2;
inline constexpr unsigned kPublicProfile = 4;
// A rule's mask for every profile.
inline constexpr unsigned kAllProfiles = 0x7fffffff;

// IP protocol numbers as rules name them.
inline constexpr int kProtocolTcp = 6;
inline constexpr int kProtocolAny = 256;

struct FirewallRule {
  std::string name;
  // The program the rule is for, as the rule holds it with its variables expanded; empty
  // when the rule is for every program.
  std::string program;
  bool inbound = true;
  bool allow = true;
  bool enabled = true;
  unsigned profiles = kAllProfiles;
  int protocol = kProtocolAny;
  // The local ports: "*" (or empty) for every port, else numbers and ranges joined by commas
  // ("80,443,8000-8100"); a keyword such as "RPC" covers none of the phones' ports.
  std::string localPorts = "*";
};

// What the firewall says about one profile.
struct FirewallProfileState {
  std::optional<bool> on;
  // "Block all incoming connections, including those in the list of allowed apps".
  std::optional<bool> blockAllInbound;
  // Whether what no rule covers is let in (true) or kept out (false, as by default).
  std::optional<bool> defaultInboundAllows;
};

struct FirewallState {
  // Indexed by profile: 0 domain, 1 private, 2 public.
  std::array<FirewallProfileState, 3> profiles;
  // The profiles of the networks the computer is on now (a mask of the bits above).
  std::optional<unsigned> currentProfiles;
  // Every rule, inbound and outbound; no value when the rules cannot be read.
  std::optional<std::vector<FirewallRule>> rules;
  // The names of other makers' firewalls that the security centre reports as switched on.
  std::vector<std::string> otherFirewalls;
};

// The index into FirewallState::profiles of a single profile bit; -1 for anything else.
int profileIndex(unsigned profileBit);

// Reads the firewall. Nullopt where the system has no firewall this program can read (Linux,
// whose build leaves the firewall check out). On Windows, every part the firewall would not
// give stays without a value. Blocks for as long as the firewall's service takes to answer;
// any thread.
std::optional<FirewallState> readFirewall();

}  // namespace kelmot::platform

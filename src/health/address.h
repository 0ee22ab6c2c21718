// The `address` check: which address the phones should type. The status lists every private
// IPv4 address of the computer as "at home", sorted as text, so a computer with a virtual
// adapter (WSL, Hyper-V's Default Switch, VirtualBox, Docker) shows 172.x or 192.168.56.1
// beside or before the real home address. The check names the one on the interface toward the
// router and says what the others are; it changes nothing in the status's list.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/program_state.h"
#include "health/check.h"
#include "platform/network.h"

namespace kelmot::health {

// One address of the status's home list, with the interface it is on.
struct HomeAddress {
  std::string text;  // "192.168.1.20"
  // The interface as the system names it ("Wi-Fi", "eth0"); empty for an address given by
  // KELMOT_ADDRESS_IP.
  std::string interfaceName;
  // What the system says the interface is; may be empty.
  std::string description;

  bool operator==(const HomeAddress&) const = default;
};

// The status's home list with each address's interface: the private IPv4 addresses (10/8,
// 172.16/12, 192.168/16, in 4-byte or IPv4-mapped form) of the interfaces that are up and not
// loopback, sorted as text; `addressIp` (KELMOT_ADDRESS_IP), when set and not empty, replaces
// the list with itself, unchecked, as in the status (pure).
std::vector<HomeAddress> homeAddresses(const std::vector<platform::NetInterface>& interfaces,
                                       const std::optional<std::string>& addressIp);

// The address the phones should type: the one on `defaultRoute`'s interface, or when none is
// there (or there is no default route) the first of the list; nullopt for an empty list.
std::optional<std::string> phonesAddress(const std::vector<HomeAddress>& home,
                                         const std::optional<std::string>& defaultRoute);

// Decides `address` (pure): ok with exactly one home address; with several, not ok, naming the
// one toward the router (on `defaultRoute`) and what the others are; with none, not ok: the
// computer is on no network. `httpPort` goes into the address to type.
Check decideAddress(const std::vector<HomeAddress>& home,
                    const std::optional<std::string>& defaultRoute, const std::string& httpPort);

// The system's home list now (interfaces and KELMOT_ADDRESS_IP). Any thread.
std::vector<HomeAddress> currentHomeAddresses();

// Probes the interfaces and the default route and decides. Home mode only.
Check checkAddress(const std::string& httpPort);

}  // namespace kelmot::health

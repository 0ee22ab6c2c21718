// Which of the computer's networks is the home network the phones use, and what Windows made
// of it: a pure decision over the interfaces (platform::listInterfaces) and the network list
// (platform/network_profile.h). The home network is the one whose adapter carries a home
// address the console shows for the phones (a private IPv4 address of an interface that is up,
// or the address KELMOT_ADDRESS_IP names), not just any network the computer is on.
//
//   std::vector<HomeAdapter> home = homeAdapters(platform::listInterfaces(), override);
//   Check c = decideNetworkProfile(home, networks);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "health/check.h"
#include "platform/firewall.h"
#include "platform/network.h"
#include "platform/network_profile.h"

namespace kelmot::health {

// One home address and the adapter that carries it.
struct HomeAdapter {
  std::string address;    // dotted decimal
  std::string adapterId;  // NetInterface::id
};

// The home addresses in the order the status lists them (sorted as text), each with its
// adapter. With `addressOverride` (KELMOT_ADDRESS_IP), only the adapter that carries that
// address, when one does; otherwise none.
std::vector<HomeAdapter> homeAdapters(const std::vector<platform::NetInterface>& interfaces,
                                      const std::optional<std::string>& addressOverride);

// The network of one adapter: the first listed network that runs over it (adapter ids are
// compared without regard to letter case); null when none does.
const platform::ConnectedNetwork* networkOf(const std::vector<platform::ConnectedNetwork>& networks,
                                            const std::string& adapterId);

// The firewall profile bit of the home network (the first home address whose network is
// known); no value when none is.
std::optional<unsigned> homeProfile(const std::vector<HomeAdapter>& home,
                                    const std::vector<platform::ConnectedNetwork>& networks);

// The `network-profile` check: not ok, with the fix `allow-public`, when Windows treats the
// network of a home address as public and the firewall is not known to let the phones in there
// (`publicLetIn`: the firewall check passed for the public profile, as after `allow-public`);
// all well when every home address's network is private or a domain's, or when the firewall
// lets them in anyway; no value when the list could not be read or holds no home network.
Check decideNetworkProfile(const std::vector<HomeAdapter>& home,
                           const Result<std::vector<platform::ConnectedNetwork>>& networks,
                           bool publicLetIn = false);

}  // namespace kelmot::health

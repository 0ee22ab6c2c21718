// The networks Windows knows the computer to be on, each with the category Windows gave it
// (public, private or domain), which decides which firewall profile guards it, and the
// adapters that carry it. Read from the network list (INetworkListManager) by
// windows/network_profile.cc; which of them carries the home address the phones use is
// decided in health/home_network.h.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kelmot::platform {

enum class NetworkCategory { kPublic, kPrivate, kDomain };

struct ConnectedNetwork {
  // The name Windows shows for it ("Home-WiFi", "Network 2").
  std::string name;
  NetworkCategory category = NetworkCategory::kPublic;
  // The adapters it is connected through, as NetInterface::id names them ("{GUID}").
  std::vector<std::string> adapterIds;
};

// The connected networks. Nullopt where the system keeps no such list (Linux, whose build
// leaves the network-profile check out); an error when Windows would not give it. Blocks for
// as long as the network list's service takes; any thread.
std::optional<Result<std::vector<ConnectedNetwork>>> connectedNetworks();

}  // namespace kelmot::platform

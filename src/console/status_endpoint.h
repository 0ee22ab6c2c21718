// GET /api/status: everything the page shows, and the addresses the family types into the app.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/state.h"
#include "console/endpoint.h"
#include "platform/platform.h"

namespace kelmot::console {

// The status object (fifteen members). Holds app::stateLock while it builds it. Never fails.
Result<Json> statusEndpoint(const EndpointRequest& request, const Json& body) EXCLUDES(app::stateLock);

// The address entries ({note, url}) for the phones, or null when there is none. Pure: the
// interfaces and KELMOT_ADDRESS_IP are given.
Json AddressesFrom(const std::string& mode, const std::string& domain, const std::string& httpPort,
                   const std::vector<platform::NetInterface>& interfaces,
                   const std::optional<std::string>& addressIp);

// AddressesFrom over `cfg`, the system's interfaces and the environment.
Json addresses() REQUIRES(app::stateLock);

}  // namespace kelmot::console

// Placeholder until the status endpoint lands.
#include "console/status_endpoint.h"
namespace kelmot::console {
Result<Json> statusEndpoint(const EndpointRequest&, const Json&) { return Error("The status isn't built yet."); }
Json AddressesFrom(const std::string&, const std::string&, const std::string&,
                   const std::vector<platform::NetInterface>&, const std::optional<std::string>&) { return nullptr; }
Json addresses() { return nullptr; }
}  // namespace kelmot::console

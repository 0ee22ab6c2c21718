// Network categories on Linux: the system gives networks none, so the network-profile check
// is left out of the Linux build.
#include "platform/network_profile.h"

namespace kelmot::platform {

std::optional<Result<std::vector<ConnectedNetwork>>> connectedNetworks() { return std::nullopt; }

}  // namespace kelmot::platform

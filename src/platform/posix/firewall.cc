// The firewall on Linux: none that this program reads. The Linux build is a development
// stand-in, whose firewall (if any) is the developer's own; the firewall check is left out.
#include "platform/firewall.h"

namespace kelmot::platform {

std::optional<FirewallState> readFirewall() { return std::nullopt; }

}  // namespace kelmot::platform

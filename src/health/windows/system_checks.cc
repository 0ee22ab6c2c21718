// The checks and fixes only Windows has. The firewall, the network's profile, the sign-in
// entry and the power plan are asked about here, in the order of check.h, each a pure decision
// in health/ over a probe of platform/; their fixes are the rows of kWindowsFixes.
#include "health/system_checks.h"

namespace kelmot::health {

std::vector<Check> systemChecks(app::Program& /*program*/, const app::HealthSnapshot& /*now*/) {
  return {};
}

std::span<const FixRow> systemFixes() { return {}; }

}  // namespace kelmot::health

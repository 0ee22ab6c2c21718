// Linux has no checks and fixes of its own: its firewall and power settings are the family's
// distribution's, not this program's to judge.
#include "health/system_checks.h"

namespace kelmot::health {

std::vector<Check> systemChecks(app::Program& /*program*/, const app::HealthSnapshot& /*now*/) {
  return {};
}

std::span<const FixRow> systemFixes() { return {}; }

}  // namespace kelmot::health

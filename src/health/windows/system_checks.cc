// The checks and fixes only Windows has: the firewall, the network's profile, the sign-in
// entry and the power plan, in the order of check.h (health/windows_checks.h), and their fixes.
#include "health/system_checks.h"
#include "health/windows_checks.h"

namespace kelmot::health {

std::vector<Check> systemChecks(app::Program& program, const app::HealthSnapshot& now) {
  return windowsChecks(program, now.settings);
}

std::span<const FixRow> systemFixes() { return windowsFixes(); }

}  // namespace kelmot::health

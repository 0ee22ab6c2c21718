// The checks and fixes that only one system has: Windows asks about its firewall, the
// network's profile, the sign-in entry and the power plan; other systems have none. Each
// system answers them in health/<system>/system_checks.cc, so the list of checks and the
// table of fixes grow here and nowhere else.
#pragma once

#include <span>
#include <vector>

#include "app/program.h"
#include "app/program_state.h"
#include "health/check.h"
#include "health/health.h"

namespace kelmot::health {

// This system's own checks, in the order of check.h, after the common ones; empty where there
// are none. `now` is the snapshot the common checks were given. Never on the console's I/O
// thread.
std::vector<Check> systemChecks(app::Program& program, const app::HealthSnapshot& now);

// This system's own fixes; empty where there are none.
std::span<const FixRow> systemFixes();

}  // namespace kelmot::health

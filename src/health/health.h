// The health check: whether the phones can reach this computer, and if not, why and what to
// do. `runChecks` asks every question that applies to this installation and answers in the
// fixed order of check.h; `runFix` runs one of the fixes a check offers.
//
//   for (const Check& c : health::runChecks(program)) { ... c.id, c.ok, c.text, c.fix ... }
//   Status done = health::runFix(program, "restart-caddy");
//
// Each check is a pure decision (in its own file, tested with tables of made-up states) over
// what a thin probe gathered: the state's snapshot, the system's tables, a request on
// loopback, a file. The checks run only when asked, so a program with no page open makes no
// wake-ups of its own for them.
//
// Where to add a check or a fix of one system only (the Windows firewall, the network's
// profile, the sign-in switch, the power plan): health/windows/system_checks.cc answers
// systemChecks() and systemFixes(); health/posix/system_checks.cc answers none. The fixes
// that every system has are the rows of kFixes in health/fixes.cc.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "app/program.h"
#include "base/error.h"
#include "health/check.h"

namespace kelmot::health {

// Runs every check that applies: before setup only `disk`; after it `phones-port`, `box`,
// then `address` and `address-changed` in home mode or `certificate` for a web address, then
// `disk`, then this system's own checks. Takes the state lock only to copy a snapshot, never
// across a probe. Waits on loopback requests and system tables (bounded, about a second at
// worst for a port that does not answer), so never on the console's I/O thread. Any other
// thread.
std::vector<Check> runChecks(app::Program& program);

// One fix the console may run: its id (check.h) and the action.
struct FixRow {
  std::string_view id;
  Status (*run)(app::Program& program);
};

// Runs the fix `id`. An id no row names fails with "Kelmot Server doesn't know that fix."; a
// fix that fails gives its own sentence. Waits for what the fix does (a restart of Caddy), so
// never on the console's I/O thread.
Status runFix(app::Program& program, std::string_view id);

// The fixes every system has (health/fixes.cc).
std::span<const FixRow> commonFixes();

inline constexpr char kUnknownFix[] = "Kelmot Server doesn't know that fix.";

}  // namespace kelmot::health

// The fixes every system has, one row each, and the lookup of a fix by its id.
#include <algorithm>

#include "health/address_changed.h"
#include "health/health.h"
#include "health/system_checks.h"
#include "supervise/caddy.h"

namespace kelmot::health {
namespace {

// Starts Caddy again as a settings change does: the Caddyfile is written anew (with 8096's
// site again once 8096 is free) and Caddy run.
Status restartCaddyFix(app::Program& program) { return supervise::restartCaddy(program); }

// The family typed the new address on the phones: it becomes the one to compare with.
Status confirmAddressFix(app::Program& program) { return confirmAddresses(program); }

constexpr FixRow kFixes[] = {
    {kRestartCaddy, restartCaddyFix},
    {kConfirmAddress, confirmAddressFix},
};

}  // namespace

std::span<const FixRow> commonFixes() { return kFixes; }

Status runFix(app::Program& program, std::string_view id) {
  for (const std::span<const FixRow> table : {commonFixes(), systemFixes()}) {
    auto row =
        std::find_if(table.begin(), table.end(), [id](const FixRow& r) { return r.id == id; });
    if (row != table.end()) return row->run(program);
  }
  return Error(kUnknownFix);
}

}  // namespace kelmot::health

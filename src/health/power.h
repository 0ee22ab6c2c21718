// Whether the computer may sleep under the phones: a pure decision over the power state
// (platform/power.h). A laptop on its battery sleeps when Windows decides, whatever a program
// asks; and with the lid closed it sleeps whenever its plan says so.
#pragma once

#include "health/check.h"
#include "platform/power.h"

namespace kelmot::health {

// The `power` check: not ok on battery, or when the computer has a lid whose closing puts it
// to sleep (or hibernates it, or shuts it down) while plugged in; all well on a computer that
// is plugged in and whose lid, if any, does nothing; no value when Windows did not say.
// There is no fix: only the family can plug the computer in or change the power plan.
Check decidePower(const platform::PowerState& state);

}  // namespace kelmot::health

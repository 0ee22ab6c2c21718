/*
 * Runs the checks that fit this installation one after another over a single snapshot and collects
 * their answers. The order of the push_back calls is the order of the result.
 */
#include "health/health.h"

#include "health/address.h"
#include "health/address_changed.h"
#include "health/box_check.h"
#include "health/certificate.h"
#include "health/disk.h"
#include "health/phones_port.h"
#include "health/system_checks.h"

namespace kelmot::health {

std::vector<Check> runChecks(app::Program& program) {
  // One short critical section for everything the checks need of the state; the probes that
  // follow hold no lock.
  const app::HealthSnapshot now = program.state.healthSnapshot();
  std::vector<Check> checks;
  if (now.settings.SetupDone) {
    // This has to run before checkBox, which takes over its finding in homePortServes.
    PhonesPortOutcome phones = checkPhonesPort(program, now);
    checks.push_back(std::move(phones.check));
    checks.push_back(checkBox(program, now, phones.homePortServes));
    if (now.settings.Mode == "domain") {
      checks.push_back(checkCertificate(program, now.settings.Domain));
    } else {
      checks.push_back(checkAddress(program.values.httpPort));
      checks.push_back(checkAddressChanged(program));
    }
  }
  checks.push_back(checkDisk(program, now));
  if (now.settings.SetupDone) {
    // The loop binds to the returned list by non-const reference, so each answer can be moved out
    // instead of copied.
    for (Check& c : systemChecks(program, now)) checks.push_back(std::move(c));
  }
  return checks;
}

}  // namespace kelmot::health

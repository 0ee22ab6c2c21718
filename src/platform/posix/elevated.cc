// Elevation and Windows' settings pages on Linux: neither exists, and no fix that needs them
// is offered there.
#include "platform/elevated.h"

namespace kelmot::platform {

Status runElevated(const std::string& program, const std::string& /*parameters*/) {
  return Error("This computer cannot run " + program + " as an administrator from here.");
}

Status openSystemPage(const std::string& uri) {
  return Error("This computer has no settings page " + uri + ".");
}

}  // namespace kelmot::platform

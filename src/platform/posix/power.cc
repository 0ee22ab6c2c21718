// Power on Linux: the request holds nothing (the Linux build leaves sleep to the system's own
// settings) and there is no power state for the power check, which is left out.
#include "platform/power.h"

#include <utility>

namespace kelmot::platform {

Result<PowerRequest> PowerRequest::create(std::string_view /*reason*/) { return PowerRequest(-1); }

PowerRequest::PowerRequest(PowerRequest&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), held_(std::exchange(other.held_, false)) {}

PowerRequest& PowerRequest::operator=(PowerRequest&& other) noexcept {
  handle_ = std::exchange(other.handle_, -1);
  held_ = std::exchange(other.held_, false);
  return *this;
}

PowerRequest::~PowerRequest() { (void)release(); }

Status PowerRequest::hold() {
  held_ = true;
  return ok();
}

Status PowerRequest::release() {
  held_ = false;
  return ok();
}

std::optional<PowerState> readPowerState() { return std::nullopt; }

}  // namespace kelmot::platform

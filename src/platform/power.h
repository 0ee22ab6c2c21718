// The computer's power: a request that holds it awake, with the reason Windows shows for it
// (`powercfg /requests`), and what Windows says about its power source and lid, by which a
// laptop sleeps whatever a program asks. windows/power.cc asks Windows; on Linux the request
// does nothing and there is no power state to read, so the power check is left out there.
//
//   Result<platform::PowerRequest> r = platform::PowerRequest::create(kReason);
//   if (r) (void)r->hold();  // the computer does not sleep for being idle until release()
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "platform/append_file.h"

namespace kelmot::platform {

// A power request of the system-required kind (PowerCreateRequest with a simple reason
// string, PowerSetRequest(PowerRequestSystemRequired) and PowerClearRequest on Windows).
// Move-only; its end clears it. Windows clears it too when the process ends.
class PowerRequest {
 public:
  // Makes the request, not yet held. Fails when Windows will not make one.
  static Result<PowerRequest> create(std::string_view reason);

  PowerRequest(PowerRequest&& other) noexcept;
  PowerRequest& operator=(PowerRequest&& other) noexcept;
  PowerRequest(const PowerRequest&) = delete;
  PowerRequest& operator=(const PowerRequest&) = delete;
  ~PowerRequest();

  // Holds the computer awake: it does not sleep for being idle (the display may turn off).
  Status hold();
  // Lets it sleep again. Releasing a request that is not held is no error.
  Status release();

 private:
  explicit PowerRequest(NativeHandle handle) : handle_(handle) {}
  NativeHandle handle_;
  bool held_ = false;
};

// What Windows does when the lid is closed (the power plan's "When I close the lid").
enum class LidAction { kNothing, kSleep, kHibernate, kShutDown };

struct PowerState {
  // Whether the computer runs on its battery now; no value when Windows does not know.
  std::optional<bool> onBattery;
  // Whether it has a battery at all (a desktop has none).
  std::optional<bool> hasBattery;
  // Whether it has a lid, and what closing it does while plugged in and on battery.
  std::optional<bool> hasLid;
  std::optional<LidAction> lidPluggedIn;
  std::optional<LidAction> lidOnBattery;
};

// Reads the power state. Nullopt where the system gives none to this program (Linux). Any
// thread.
std::optional<PowerState> readPowerState();

}  // namespace kelmot::platform

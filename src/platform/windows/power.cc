// Power on Windows: a power request with its reason (PowerCreateRequest, PowerSetRequest of
// the system-required kind), and the power source, battery and lid as Windows reports them
// (GetSystemPowerStatus, GetPwrCapabilities, the active plan's "lid close action").
#include <windows.h>
// clang-format off
#include <powrprof.h>
// clang-format on

#include <string>
#include <utility>

#include "platform/power.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide.h"

namespace kelmot::platform {

Result<PowerRequest> PowerRequest::create(std::string_view reason) {
  std::wstring text = windows::widen(reason);
  REASON_CONTEXT context = {};
  context.Version = POWER_REQUEST_CONTEXT_VERSION;
  context.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
  context.Reason.SimpleReasonString = text.data();
  HANDLE request = PowerCreateRequest(&context);
  if (request == INVALID_HANDLE_VALUE || request == nullptr) {
    return windows::systemError("make the request that keeps the computer awake", GetLastError());
  }
  return PowerRequest(request);
}

PowerRequest::PowerRequest(PowerRequest&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), held_(std::exchange(other.held_, false)) {}

PowerRequest& PowerRequest::operator=(PowerRequest&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) {
      (void)release();
      CloseHandle(handle_);
    }
    handle_ = std::exchange(other.handle_, nullptr);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

PowerRequest::~PowerRequest() {
  if (handle_ == nullptr) return;
  (void)release();
  CloseHandle(handle_);
}

Status PowerRequest::hold() {
  if (held_) return ok();
  if (!PowerSetRequest(handle_, PowerRequestSystemRequired)) {
    return windows::systemError("keep the computer awake", GetLastError());
  }
  held_ = true;
  return ok();
}

Status PowerRequest::release() {
  if (!held_) return ok();
  if (!PowerClearRequest(handle_, PowerRequestSystemRequired)) {
    return windows::systemError("let the computer sleep again", GetLastError());
  }
  held_ = false;
  return ok();
}

namespace {

std::optional<LidAction> lidAction(DWORD value) {
  switch (value) {
    case 0: return LidAction::kNothing;
    case 1: return LidAction::kSleep;
    case 2: return LidAction::kHibernate;
    case 3: return LidAction::kShutDown;
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<PowerState> readPowerState() {
  PowerState state;
  SYSTEM_POWER_STATUS status = {};
  if (GetSystemPowerStatus(&status)) {
    // 128: no system battery; 255: the state is unknown.
    if (status.BatteryFlag != 255) state.hasBattery = (status.BatteryFlag & 128) == 0;
    if (status.ACLineStatus == 0) state.onBattery = true;
    if (status.ACLineStatus == 1) state.onBattery = false;
    if (state.hasBattery == false) state.onBattery = false;
  }
  SYSTEM_POWER_CAPABILITIES capabilities = {};
  if (GetPwrCapabilities(&capabilities)) {
    state.hasLid = capabilities.LidPresent != FALSE;
    if (!state.hasBattery) state.hasBattery = capabilities.SystemBatteriesPresent != FALSE;
  }
  GUID* scheme = nullptr;
  if (PowerGetActiveScheme(nullptr, &scheme) == ERROR_SUCCESS && scheme != nullptr) {
    DWORD value = 0;
    if (PowerReadACValueIndex(nullptr, scheme, &GUID_SYSTEM_BUTTON_SUBGROUP, &GUID_LIDCLOSE_ACTION,
                              &value) == ERROR_SUCCESS) {
      state.lidPluggedIn = lidAction(value);
    }
    if (PowerReadDCValueIndex(nullptr, scheme, &GUID_SYSTEM_BUTTON_SUBGROUP, &GUID_LIDCLOSE_ACTION,
                              &value) == ERROR_SUCCESS) {
      state.lidOnBattery = lidAction(value);
    }
    LocalFree(scheme);
  }
  return state;
}

}  // namespace kelmot::platform

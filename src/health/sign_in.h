// Whether Windows will start Kelmot Server at sign-in as the console's switch says: a pure
// decision over the Run value and its StartupApproved mark (platform/sign_in_state.h).
//
// The mark is what Task Manager's Startup apps and Settings' Startup page write when the user
// switches an entry off or on: a binary value whose first byte is even (02, 06) while the
// entry is on and odd (03, 07) while it is off, followed by the time of the change. A mark
// without bytes, or one never seen, counts as on, so that no unknown mark raises an alarm.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "health/check.h"
#include "platform/sign_in_state.h"

namespace kelmot::health {

// Whether the mark's bytes switch the entry off.
bool switchedOff(const std::vector<std::uint8_t>& approval);

struct SignInQuestion {
  // The console's setting "Start when I sign in".
  bool settingOn = false;
  // The command the entry should hold (platform::signInCommand of this executable).
  std::string command;
  Result<platform::SignInState> state = platform::SignInState{};
};

// The `sign-in` check: all well while the setting is off, or while the entry holds `command`
// and no mark switches it off; not ok, with the fix `restore-sign-in`, when the entry is
// missing, starts another copy or is switched off; no value when the registry was not read.
Check decideSignIn(const SignInQuestion& question);

}  // namespace kelmot::health

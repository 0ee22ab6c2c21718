// The sign-in entry as Windows holds it, read back: the Run value that starts this program at
// sign-in, and the mark under Explorer\StartupApproved\Run by which Task Manager or Settings
// switch that value off while leaving it in place. What the mark's bytes mean, and whether the
// entry starts this very program, is decided in health/sign_in.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kelmot::platform {

struct SignInState {
  // The data of the Run value "Kelmot Server"; no value when there is none.
  std::optional<std::string> command;
  // The data of the StartupApproved value "Kelmot Server"; no value when there is no mark.
  std::optional<std::vector<std::uint8_t>> approval;
};

// Reads both values of the current user. Nullopt where the system has no such entry (Linux,
// whose build leaves the sign-in check out); an error when the registry will not be read.
// Any thread.
std::optional<Result<SignInState>> readSignInState();

// The command line the sign-in entry holds for `exe`: "\"<exe>\" --background".
std::string signInCommand(const std::string& exe);

}  // namespace kelmot::platform

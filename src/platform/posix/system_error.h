// Turning a failed system call into an Error: "open /x/config.json: permission denied", the
// operation, what it acted on, and the system's reason in lower case. Internal to the POSIX
// platform layer, as windows/system_error.h is to the Windows one.
#pragma once

#include <string>

#include "base/error.h"

namespace kelmot::platform::posix {

// The system's text for `err` in lower case, e.g. "no such file or directory".
std::string errnoText(int err);

// An Error whose message is "<op> <subject>: <errnoText(err)>".
Error systemError(const std::string& op, const std::string& subject, int err);

}  // namespace kelmot::platform::posix

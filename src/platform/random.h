// Random bytes from the system's cryptographic source, for tokens and passwords.
//
// Part of the one door to the operating system: `posix/` and `windows/` implement it, and no
// other folder includes a system header. Unless a contract says otherwise these functions
// may be called from any thread and touch no shared state of the program.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace kelmot::platform {

// `n` bytes from the system's cryptographic source (BCryptGenRandom, getrandom).
Result<std::string> randomBytes(std::size_t n);

}  // namespace kelmot::platform

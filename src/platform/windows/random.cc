// Random bytes from the system's preferred cryptographic generator.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <string>

#include "platform/random.h"

namespace kelmot::platform {

// A zero `n` skips the loop and gives an empty string; a failure part-way discards the bytes
// already filled.
Result<std::string> randomBytes(std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    // The length parameter is a 32-bit ULONG, so each call is capped at 1 MiB: 2,500,000 bytes
    // take two calls of 1,048,576 and one of 402,848.
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n - done, 1u << 20));
    const NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data() + done),
                                            chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      return Error("The system's random source failed.",
                   "BCryptGenRandom status " + std::to_string(static_cast<unsigned long>(status)));
    }
    done += chunk;
  }
  return bytes;
}

}  // namespace kelmot::platform

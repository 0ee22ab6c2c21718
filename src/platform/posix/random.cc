// Random bytes from the kernel's cryptographic source.
#include <sys/random.h>

#include <cerrno>
#include <string>

#include "platform/posix/system_error.h"
#include "platform/random.h"

namespace kelmot::platform {

Result<std::string> randomBytes(std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t filled = 0;
  // getrandom may hand out fewer bytes than asked for large requests or after a signal.
  while (filled < n) {
    const ssize_t got = getrandom(bytes.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error("The system's random source failed.", "getrandom: " + posix::errnoText(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace kelmot::platform

// Failed system calls as errors the log and the user can read.
#include "platform/posix/system_error.h"

#include <cstring>
#include <string>

namespace kelmot::platform::posix {

std::string errnoText(int err) {
  char buffer[256];
  // The GNU strerror_r may return a static text instead of filling the buffer.
  std::string text = strerror_r(err, buffer, sizeof buffer);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

Error systemError(const std::string& op, const std::string& subject, int err) {
  return Error(op + " " + subject + ": " + errnoText(err));
}

}  // namespace kelmot::platform::posix

// This program's environment, its own executable and its working folder, as Linux reports
// them. The rule for a child's environment is shared (platform/environment.cc).
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.h"

// POSIX declares it in no header (glibc does in <unistd.h>, and only with _GNU_SOURCE).
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace kelmot::platform {

std::optional<std::string> getEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::vector<std::string> environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

std::string executablePath() {
  std::string path(4096, '\0');
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    // The link may have been cut short; try again with room to spare.
    path.resize(path.size() * 2);
  }
}

std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return joinPath({path});
  std::string folder(4096, '\0');
  while (getcwd(folder.data(), folder.size()) == nullptr) {
    if (errno != ERANGE) return path;
    folder.resize(folder.size() * 2);
  }
  folder.resize(folder.find('\0'));
  return joinPath({folder, path});
}

}  // namespace kelmot::platform

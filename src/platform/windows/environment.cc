// This program's environment, its own executable and its working folder, read through the
// wide-character calls so that values outside the ANSI code page survive. The rule for a
// child's environment is shared (platform/environment.cc).
#include <windows.h>

#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/windows/wide.h"

namespace kelmot::platform {

using windows::narrow;
using windows::widen;

std::optional<std::string> getEnv(std::string_view name) {
  const std::wstring wideName = widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) return std::nullopt;  // unset, or set to the empty text
    if (length < value.size()) {
      value.resize(length);
      return narrow(value);
    }
    // The value grew between the calls, or the buffer was too small: `length` is the size
    // needed, counting the terminator.
    value.assign(length, L'\0');
  }
}

std::vector<std::string> environment() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* p = block; *p != L'\0';) {
    std::wstring_view entry(p);
    entries.push_back(narrow(entry));
    p += entry.size() + 1;
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

std::string absolutePath(const std::string& path) {
  const std::wstring wide = widen(path);
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return path;
    if (length < full.size()) {
      full.resize(length);
      return narrow(full);
    }
    // Too small: `length` is the size needed, counting the terminator.
    full.assign(length, L'\0');
  }
}

std::string executablePath() {
  // Paths may be longer than MAX_PATH; GetModuleFileNameW says so only by filling the
  // buffer to the brim, so grow it until the name fits.
  std::wstring path(MAX_PATH, L'\0');
  while (path.size() <= 32768 * 2) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return narrow(path);
    }
    path.assign(path.size() * 2, L'\0');
  }
  return {};
}

}  // namespace kelmot::platform

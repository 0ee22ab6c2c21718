// Helpers shared by the Windows platform tests: the test child's full path, the lines a
// child printed, and environment variables set for one test's scope.
#pragma once

#include <windows.h>
// <windows.h> names its own ReplaceFileW "replaceFile"; the platform's must keep its name.
#undef replaceFile

#include <optional>
#include <string>
#include <vector>

#include "platform/windows/wide.h"

namespace kelmot::testing {

// The test child as a full Windows path. The build names it with the build machine's
// path, which Wine reads against the current drive; resolving it once here keeps it valid
// after a test changes the current folder.
inline std::string testChildPath() {
  static const std::string path = [] {
    const std::wstring given = platform::windows::widen(KELMOT_TEST_CHILD);
    wchar_t full[4096];
    const DWORD length = GetFullPathNameW(given.c_str(), 4096, full, nullptr);
    return platform::windows::narrow(std::wstring_view(full, length));
  }();
  return path;
}

// The lines of a child's output, without the carriage returns its C runtime adds.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Sets (or, with nullopt, removes) an environment variable of this process until the end
// of the scope, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const std::wstring& name, std::optional<std::wstring> value) : name_(name) {
    wchar_t buffer[32768];
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(name.c_str(), buffer, 32768);
    if (length > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
      old_ = std::wstring(buffer, length);
    }
    SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
  }
  ~ScopedEnv() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

}  // namespace kelmot::testing

// Test helpers shared by the suites: waiting for a condition without sleeping blindly, and
// scratch folders.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace kelmot::testing {

// Checks `predicate` until it holds or `timeout` passes; returns its last value. Checks are
// a few milliseconds apart, so a test never sleeps longer than it must.
bool waitFor(const std::function<bool()>& predicate,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A fresh empty folder under the system's temporary folder, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // `path()` joined with `name`.
  std::string join(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace kelmot::testing

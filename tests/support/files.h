// What tests ask of the file system beyond the platform layer: which kind of paths this build
// writes, a symbolic link made on purpose, and a file's permission bits.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <sys/types.h>
#endif

#include "platform/environment.h"

namespace kelmot::testing {

// Whether this is the Windows build, whose paths are joined with a backslash.
inline bool windowsBuild() { return platform::joinPath({"a", "b"}) == "a\\b"; }

// A symbolic link at `link` to `target`; false when the system will not make one here.
bool makeLink(const std::string& target, const std::string& link);

#if !defined(_WIN32)
// The permission bits of `path` (0700, 0600, ...); a test that calls it fails when there is
// nothing at `path`.
inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}
#endif

}  // namespace kelmot::testing

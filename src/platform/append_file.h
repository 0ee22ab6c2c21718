// The append-only file the logs are written to: shared with readers, never inherited by a
// child unless handed to it.
//
// Part of the one door to the operating system: `posix/` and `windows/` implement it, and no
// other folder includes a system header. Paths are UTF-8 text. Unless a contract says
// otherwise these functions may be called from any thread and touch no shared state of the
// program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelmot::platform {

#if defined(_WIN32)
using NativeHandle = void*;
#else
using NativeHandle = int;
#endif

// A file opened for appending, shared so that other handles may read and write it at the
// same time, and never inherited by a child unless handed to it explicitly. Move-only.
class AppendFile {
 public:
  // Opens `path` for writing at its end, creating it (0600) when it is missing. A final
  // symbolic link (Windows: any reparse point) is not followed: the open fails instead, and
  // what the link points at is left alone.
  static Result<AppendFile> open(const std::string& path);

  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Writes `data` whole with one system call where the system allows.
  Status write(std::string_view data);
  // The file's current size in bytes.
  Result<std::uint64_t> size() const;
  // Cuts the file to length 0.
  Status truncate();
  NativeHandle native() const { return handle_; }

 private:
  explicit AppendFile(NativeHandle handle) : handle_(handle) {}
  NativeHandle handle_;
};

}  // namespace kelmot::platform

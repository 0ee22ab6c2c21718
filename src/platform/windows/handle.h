// An owned kernel handle, closed when its owner goes. Move-only. Both null and
// INVALID_HANDLE_VALUE count as "no handle", since Windows uses each for failure in
// different calls. An internal helper of the Windows platform layer (POSIX's counterpart is
// posix/descriptor.h); no file outside platform/windows/ includes it but the Windows tests.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <utility>

namespace kelmot::platform::windows {

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  // Whether a handle is held.
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  // Gives up ownership without closing.
  HANDLE release() { return std::exchange(handle_, nullptr); }
  // Closes the held handle, if any, and takes `handle`.
  void reset(HANDLE handle = nullptr) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The attributes (FILE_ATTRIBUTE_*) of the open file `handle`, opened with
// FILE_READ_ATTRIBUTES; nullopt when the system cannot tell them.
inline std::optional<DWORD> fileAttributes(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return std::nullopt;
  return info.dwFileAttributes;
}

// Where isReparsePoint takes a file's attributes from: fileAttributes, or a test's answers.
using AttributeLookup = std::function<std::optional<DWORD>(HANDLE)>;

// Whether the open file `handle` is a reparse point: a symbolic link, a junction or the like,
// by the attributes `lookup` gives. A handle whose attributes cannot be read counts as one, so
// that callers refuse it rather than write through it.
inline bool isReparsePoint(HANDLE handle, const AttributeLookup& lookup = fileAttributes) {
  const std::optional<DWORD> attributes = lookup(handle);
  return !attributes || (*attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace kelmot::platform::windows

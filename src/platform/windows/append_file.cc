// Log files that several handles write at once: this program's supervisor, a child that holds
// an inherited duplicate, and a supervisor of the same name starting again. The handle is
// opened with FILE_APPEND_DATA and without FILE_WRITE_DATA, so the system puts every write,
// ours and the child's, at the current end of the file and none overwrites another.
#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/append_file.h"
#include "platform/windows/handle.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide.h"

namespace kelmot::platform {

using windows::systemError;
using windows::UniqueHandle;
using windows::widen;

Result<AppendFile> AppendFile::open(const std::string& path) {
  // A log replaced by a link (or any other reparse point) must not have what it points at
  // written to, or emptied when the log is cut back: the link itself is opened, and refused.
  HANDLE handle =
      CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return systemError("open " + path, GetLastError());
  if (windows::isReparsePoint(handle)) {
    CloseHandle(handle);
    return Error("open " + path + ": the file is a link");
  }
  return AppendFile(handle);
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

Status AppendFile::write(std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(handle_, data.data(), chunk, &written, nullptr)) {
      return systemError("write", GetLastError());
    }
    data.remove_prefix(written);
  }
  return ok();
}

Result<std::uint64_t> AppendFile::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle_, &size)) return systemError("size", GetLastError());
  return static_cast<std::uint64_t>(size.QuadPart);
}

Status AppendFile::truncate() {
  // The append-only handle may not set the file's length; a second handle to the same file
  // with write access may, and the append handle's next write lands at the new end.
  UniqueHandle writer(ReOpenFile(handle_, GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0));
  if (!writer.valid()) return systemError("truncate", GetLastError());
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(writer.get(), zero, nullptr, FILE_BEGIN) || !SetEndOfFile(writer.get())) {
    return systemError("truncate", GetLastError());
  }
  return ok();
}

}  // namespace kelmot::platform

// A file opened for appending, owned by one descriptor that no child inherits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/append_file.h"
#include "platform/posix/system_error.h"

namespace kelmot::platform {

using posix::systemError;

Result<AppendFile> AppendFile::open(const std::string& path) {
  // A log replaced by a link must not have the link's target written to, or emptied when the
  // log is cut back: the open fails instead (ELOOP).
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return systemError("open", path, errno);
  return AppendFile(fd);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) close(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (handle_ >= 0) close(handle_);
}

Status AppendFile::write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(handle_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", "log file", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<std::uint64_t> AppendFile::size() const {
  struct stat st {};
  if (fstat(handle_, &st) != 0) return systemError("stat", "log file", errno);
  return static_cast<std::uint64_t>(st.st_size);
}

Status AppendFile::truncate() {
  if (ftruncate(handle_, 0) != 0) return systemError("truncate", "log file", errno);
  return ok();
}

}  // namespace kelmot::platform

// Files and folders on Linux. Every descriptor is opened close-on-exec so that no child
// inherits it; files are made 0600 and folders 0700.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/system_error.h"

namespace kelmot::platform {
namespace {

using posix::Descriptor;
using posix::systemError;

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Status writeWhole(const std::string& path, std::string_view data, bool durable) {
  // The durable write makes files in the data folder, where a link planted in its place must
  // not lead the write to a file elsewhere.
  const int noFollow = durable ? O_NOFOLLOW : 0;
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | noFollow, 0600));
  if (fd.get() < 0) return systemError("open", path, errno);
  if (auto s = writeAll(fd.get(), data, path); !s) return s;
  if (durable && fsync(fd.get()) != 0) return systemError("sync", path, errno);
  // Some file systems report a failed write only when the file is closed.
  if (close(fd.release()) != 0) return systemError("close", path, errno);
  return ok();
}

}  // namespace

Status makeDirs(const std::string& path) {
  if (path.empty()) return Error("mkdir: empty path");
  // Each folder from the top down, so that every missing one gets 0700.
  for (std::size_t end = 1; end <= path.size(); ++end) {
    if (end != path.size() && path[end] != '/') continue;
    const std::string prefix = path.substr(0, end);
    if (mkdir(prefix.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return systemError("mkdir", prefix, err == EEXIST ? ENOTDIR : err);
  }
  return ok();
}

namespace {

// Reads `fd` (opened from `path`) to its end. More than `limit` bytes fail with `tooLarge`:
// a file may grow while it is read, and never more than the limit is kept.
Result<std::string> readToEnd(int fd, const std::string& path, std::size_t limit,
                              const std::string& tooLarge) {
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", path, errno);
    }
    if (n == 0) return content;
    if (content.size() + static_cast<std::size_t>(n) > limit) return Error(tooLarge);
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return systemError("open", path, errno);
  return readToEnd(fd.get(), path, std::string().max_size(), "");
}

Result<std::string> readSmallRegularFile(const std::string& path, std::size_t limit) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for good.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ELOOP) return Error(path + " is not a regular file");
    return systemError("open", path, errno);
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) return systemError("stat", path, errno);
  if (!S_ISREG(info.st_mode)) return Error(path + " is not a regular file");
  const std::string tooLarge = path + " is larger than " + std::to_string(limit) + " bytes";
  if (static_cast<std::uint64_t>(info.st_size) > limit) return Error(tooLarge);
  return readToEnd(fd.get(), path, limit, tooLarge);
}

Status writeFile(const std::string& path, std::string_view data) {
  return writeWhole(path, data, /*durable=*/false);
}

Status writeFileDurably(const std::string& path, std::string_view data) {
  return writeWhole(path, data, /*durable=*/true);
}

Status replaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return systemError("rename", from + " " + to, errno);
  }
  return ok();
}

Status syncFolder(const std::string& folder) {
  // A renamed file's new name lives in the folder, so the folder itself must reach the disk.
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return systemError("open", folder, errno);
  // File systems that cannot sync a folder say EINVAL; the rename is then as durable as
  // they make it.
  if (fsync(dir.get()) != 0 && errno != EINVAL) return systemError("sync", folder, errno);
  return ok();
}

Status rename(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ok();
  if (errno != EINVAL && errno != ENOSYS) return systemError("rename", from + " " + to, errno);
  // A file system without the no-replace flag: check first, then rename.
  struct stat st {};
  if (lstat(to.c_str(), &st) == 0) return systemError("rename", from + " " + to, EEXIST);
  if (::rename(from.c_str(), to.c_str()) != 0) return systemError("rename", from + " " + to, errno);
  return ok();
}

Status removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return systemError("remove", path, ec.value());
  }
  return ok();
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

bool isNonEmptyDirectory(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

Result<std::vector<std::string>> listDirectory(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return systemError("open", path, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  closedir(dir);
  if (err != 0) return systemError("read", path, err);
  return names;
}

Result<FileFacts> fileFacts(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return systemError("stat", path, errno);
  FileFacts facts;
  facts.size = static_cast<std::uint64_t>(info.st_size);
  facts.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  return facts;
}

Result<std::uint64_t> freeBytes(const std::string& path) {
  struct statvfs volume {};
  if (::statvfs(path.c_str(), &volume) != 0) return systemError("statvfs", path, errno);
  return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
}

}  // namespace kelmot::platform

// Telling processes apart on Linux, and ending the children an earlier run left behind. A
// process is named by its pid, its start time in clock ticks since boot (field 22 of
// /proc/<pid>/stat) and the boot it runs in (/proc/sys/kernel/random/boot_id): the pid alone
// may belong to another process by now, and after a reboot the same pid and ticks come again.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include "platform/process_identity.h"

namespace kelmot::platform {
namespace {

// A descriptor that refers to one process for as long as it is open, whatever pids the
// system hands out meanwhile: signals sent through it and its end of life seen through it
// concern that process only.
class PidFd {
 public:
  explicit PidFd(long pid) : fd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
  PidFd(const PidFd&) = delete;
  PidFd& operator=(const PidFd&) = delete;
  ~PidFd() {
    if (fd_ >= 0) close(fd_);
  }
  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }

 private:
  const int fd_;
};

bool readSmallFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1024];
  out.clear();
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return !out.empty();
}

// Waits at most `timeout` for the process behind `pidfd` to end.
bool waitForEnd(const PidFd& pidfd, std::chrono::milliseconds timeout) {
  pollfd ready{pidfd.get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int n = poll(&ready, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::optional<ProcessIdentity> identifyProcess(long id) {
  if (id <= 0) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(id);
  std::string stat;
  if (!readSmallFile(dir + "/stat", stat)) return std::nullopt;
  // The program's name in parentheses may itself hold blanks and parentheses; the fields
  // after the last ')' are plain: state is field 3, the start time field 22.
  const std::size_t closeParen = stat.rfind(')');
  if (closeParen == std::string::npos) return std::nullopt;
  std::size_t pos = closeParen + 1;
  std::string fields[20];
  for (std::string& field : fields) {
    while (pos < stat.size() && stat[pos] == ' ') ++pos;
    const std::size_t end = stat.find(' ', pos);
    field = stat.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? stat.size() : end;
  }
  if (fields[0] == "Z" || fields[0] == "X" || fields[19].empty()) return std::nullopt;
  std::string boot;
  if (!readSmallFile("/proc/sys/kernel/random/boot_id", boot)) return std::nullopt;
  while (!boot.empty() && (boot.back() == '\n' || boot.back() == ' ')) boot.pop_back();
  return ProcessIdentity{id, fields[19], boot};
}

bool endEarlierChild(const ProcessIdentity& who, const std::string& /*group*/,
                     std::chrono::milliseconds timeout) {
  // An id that is no pid at all is not looked at (zero and below name groups to kill()).
  if (who.id <= 1 || who.id > std::numeric_limits<pid_t>::max()) return false;
  const auto pid = static_cast<pid_t>(who.id);
  // The descriptor is opened first and the facts gathered after, so the process checked is
  // the one the descriptor holds and the one that is signalled. While it runs, its pid (and
  // so a group id equal to it) cannot go to anyone else before it has been signalled.
  const PidFd pidfd(who.id);
  if (!pidfd.valid()) return false;
  RecordedProcessFacts facts;
  facts.self = static_cast<long>(getpid());
  facts.parent = static_cast<long>(getppid());
  facts.now = identifyProcess(who.id);
  facts.ours = true;
  const pid_t group = getpgid(pid);
  facts.leadsItsGroup = group == pid;
  facts.inOurGroup = group == getpgrp();
  const EarlierChildEnd plan = planEarlierChildEnd(who, facts, /*systemIds=*/1);
  if (!plan.process) return false;
  if (plan.group) ::kill(-pid, SIGKILL);
  syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
  waitForEnd(pidfd, timeout);
  return true;
}

namespace {

// A /proc file of NUL-ended entries, as its entries.
std::vector<std::string> entriesOf(long pid, const char* file) {
  std::vector<std::string> entries;
  std::string text;
  if (pid <= 0 || !readSmallFile("/proc/" + std::to_string(pid) + "/" + file, text)) {
    return entries;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    entries.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

}  // namespace

bool runsProgramFile(long pid, const std::string& program) {
  struct stat running {
  }, file{};
  if (pid <= 0 || ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running) != 0 ||
      ::stat(program.c_str(), &file) != 0) {
    return false;
  }
  return running.st_dev == file.st_dev && running.st_ino == file.st_ino;
}

std::vector<std::string> processArguments(long pid) { return entriesOf(pid, "cmdline"); }

std::vector<std::string> processEnvironment(long pid) { return entriesOf(pid, "environ"); }

bool runsInNamedJob(long /*pid*/, const std::string& /*job*/) { return false; }

}  // namespace kelmot::platform

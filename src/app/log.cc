#include "app/log.h"

#include <cstdio>
#include <optional>

#include "base/mutex.h"
#include "base/utf8.h"
#include "platform/append_file.h"
#include "platform/local_time.h"

namespace kelmot::app {
namespace {

// The logger's own lock: it keeps lines whole and orders them. Never held while calling out
// to anything but the one write. The log is the process's, not a Program's: it is opened
// before the Program exists, and every thread writes to it, the platform layer's last words
// (an unexpected error) among them.
Mutex logLock;
std::optional<platform::AppendFile> logFile GUARDED_BY(logLock);

}  // namespace

Status openProgramLog(const std::string& path) {
  auto file = platform::AppendFile::open(path);
  if (!file) return file.error();
  MutexLock lock(logLock);
  logFile.emplace(std::move(*file));
  return ok();
}

std::string formatLogLine(std::chrono::system_clock::time_point when, std::string_view message) {
  const platform::CivilTime t = platform::localTime(when);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  std::string line(stamp);
  // Captured output and system texts may carry bytes of some code page; the log holds UTF-8.
  line += base::validUtf8(message);
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void log(std::string_view message) {
  const std::string line = formatLogLine(std::chrono::system_clock::now(), message);
  MutexLock lock(logLock);
  if (logFile) {
    (void)logFile->write(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

void closeProgramLog() {
  MutexLock lock(logLock);
  logFile.reset();
}

}  // namespace kelmot::app

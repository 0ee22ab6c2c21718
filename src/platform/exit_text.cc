// How a child's end reads in the program log: "<nil>", "exit status 3", "exit status
// 0xc0000005", or "signal: killed".
#include <cstdio>
#include <string>

#include "platform/process.h"

namespace kelmot::platform {
namespace {

// The names Linux gives its signals, by number. The Windows build never sees a signal.
const char* signalName(int signal) {
  static const char* const kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (signal <= 0 || signal >= static_cast<int>(sizeof kNames / sizeof kNames[0])) return nullptr;
  return kNames[signal];
}

}  // namespace

std::string exitText(const ExitStatus& status) {
  if (!status.startFailure.empty()) return status.startFailure;
  if (status.signal != 0) {
    if (const char* name = signalName(status.signal)) return std::string("signal: ") + name;
    return "signal: " + std::to_string(status.signal);
  }
  if (status.code == 0) return "<nil>";
  if (status.code >= 65536) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", status.code);
    return std::string("exit status ") + hex;
  }
  return "exit status " + std::to_string(status.code);
}

}  // namespace kelmot::platform

// Processes as Linux's /proc shows them, for the tests that count what a process holds
// (descriptors, threads, memory) or look for the processes a program started or left behind.
// A process id of 0 names this process ("/proc/self"). Where there is no /proc, or the process
// has gone, every reader says so rather than failing: an empty text, nullopt, -1 or nothing.
//
//   if (!haveProc()) GTEST_SKIP() << "needs /proc";
//   const long descriptors = countEntries(pid, "fd");
//   const long threads = statusNumber(pid, "Threads");
//   for (long other : allPids()) if (auto stat = statOf(other); stat && stat->parent == pid) ...
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace kelmot::testing {

// Whether this system has a /proc to read.
inline bool haveProc() { return std::filesystem::exists("/proc/self/status"); }

// "/proc/self/<name>" for 0, "/proc/<pid>/<name>" otherwise.
inline std::string procPath(long pid, const std::string& name) {
  return (pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid)) + "/" + name;
}

// This process's id as /proc names it.
inline long selfPid() { return std::stol(std::filesystem::read_symlink("/proc/self").string()); }

// The file `name` of the process, read whole; empty when the process is gone. A process may
// end while its file is read; the read then fails ("No such process") and what came so far is
// kept. The stream's own read is used for that: it turns the failure into a state, where a
// buffer iterator would let the library's exception out.
inline std::string procText(long pid, const std::string& name) {
  std::ifstream in(procPath(pid, name), std::ios::binary);
  std::string text;
  char chunk[4096];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

// The text after "<field>:" on its line of the process's status file ("Threads", "VmRSS",
// "NSpid"); nullopt when the line is not there.
inline std::optional<std::string> statusField(long pid, const std::string& field) {
  std::istringstream status(procText(pid, "status"));
  const std::string prefix = field + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return std::nullopt;
}

// The first number of a status field (threads, or kB for the Vm* fields); -1 when absent.
inline long statusNumber(long pid, const std::string& field) {
  const auto text = statusField(pid, field);
  return text ? std::strtol(text->c_str(), nullptr, 10) : -1;
}

// How many entries the process's folder `folder` lists ("fd": descriptors, "task": threads);
// -1 when it cannot be read.
inline long countEntries(long pid, const std::string& folder) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator(procPath(pid, folder), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// The fields of /proc/<pid>/stat the tests look at.
struct ProcStat {
  long pid = 0;
  char state = '?';  // 'R', 'S', ... ; 'Z' ended but not reaped, 'X' dead
  long parent = 0;
  long group = 0;
  std::string started;  // field 22, clock ticks since boot: with the id, names one process
  bool gone() const { return state == 'Z' || state == 'X'; }
};

// The process's stat; nullopt when it is gone.
inline std::optional<ProcStat> statOf(long pid) {
  const std::string line = procText(pid, "stat");
  // The command name in parentheses may hold blanks and parentheses; the fields after the
  // last ')' are plain.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  ProcStat stat;
  stat.pid = pid;
  rest >> stat.state >> stat.parent >> stat.group;
  std::string skipped;
  for (int field = 6; field < 22; ++field) rest >> skipped;
  rest >> stat.started;
  if (!rest || stat.started.empty()) return std::nullopt;
  return stat;
}

// The ids of every process /proc lists now.
inline std::vector<long> allPids() {
  std::vector<long> pids;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
      pids.push_back(std::stol(name));
    }
  }
  return pids;
}

// The process's arguments as /proc keeps them, each ended by a NUL; empty when it is gone.
inline std::string commandLine(long pid) { return procText(pid, "cmdline"); }

// The children of the process, as its threads list them.
inline std::vector<long> childrenOf(long pid) {
  std::vector<long> children;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(procPath(pid, "task"), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream listed(it->path() / "children");
    for (long child = 0; listed >> child;) children.push_back(child);
  }
  return children;
}

}  // namespace kelmot::testing

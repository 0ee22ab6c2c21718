// Process identities on Windows, and ending the children an earlier run left behind.
#include "platform/windows/process_identity.h"

#include <string>
#include <vector>

#include <tlhelp32.h>

#include "platform/peer_account.h"
#include "platform/process_identity.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide.h"

namespace kelmot::platform {
namespace windows {

std::optional<ProcessIdentity> identityOf(HANDLE process) {
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code) || code != STILL_ACTIVE) return std::nullopt;
  // A process may end with the status STILL_ACTIVE itself; the handle then reads as
  // signalled, which tells the two apart.
  if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return std::nullopt;
  // The creation time is in 100 ns units since 1601, the same across reboots for no two
  // processes, so it needs no boot beside it.
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  const unsigned long long ticks =
      (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return ProcessIdentity{static_cast<long>(GetProcessId(process)), std::to_string(ticks), ""};
}

}  // namespace windows

std::optional<ProcessIdentity> identifyProcess(long id) {
  windows::UniqueHandle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(id)));
  if (!process.valid()) return std::nullopt;
  return windows::identityOf(process.get());
}

namespace {

// Whether `pid` runs in this session and as this account: a record names a process, but only
// one of ours may be ended on its word.
bool oursToEnd(DWORD pid) {
  DWORD theirs = 0, mine = 0;
  if (!ProcessIdToSessionId(pid, &theirs) || !ProcessIdToSessionId(GetCurrentProcessId(), &mine) ||
      theirs != mine) {
    return false;
  }
  return processAccount(static_cast<long>(pid)).ours;
}

// This program's parent, which a record must never name either.
DWORD parentId() {
  static const DWORD parent = [] {
    DWORD found = 0;
    windows::UniqueHandle all(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!all.valid()) return found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(all.get(), &entry); more;
         more = Process32NextW(all.get(), &entry)) {
      if (entry.th32ProcessID == GetCurrentProcessId()) found = entry.th32ParentProcessID;
    }
    return found;
  }();
  return parent;
}

}  // namespace

bool endEarlierChild(const ProcessIdentity& who, const std::string& group,
                     std::chrono::milliseconds timeout) {
  if (who.id <= 0) return false;
  const auto pid = static_cast<DWORD>(who.id);
  // The open handle holds the process, so the one checked is the one ended. Its query right
  // is the full one, which IsProcessInJob needs under Wine (see runsInNamedJob).
  windows::UniqueHandle process(
      OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!process.valid()) return false;
  RecordedProcessFacts facts;
  facts.self = static_cast<long>(GetCurrentProcessId());
  facts.parent = static_cast<long>(parentId());
  facts.now = windows::identityOf(process.get());
  facts.ours = oursToEnd(pid);
  // The job is named by this installation and the child, so only a process in it is the
  // child's tree; the name comes from the caller, never from the record.
  windows::UniqueHandle job;
  if (!group.empty()) {
    job.reset(OpenJobObjectW(JOB_OBJECT_QUERY | JOB_OBJECT_TERMINATE, FALSE,
                             windows::widen(group).c_str()));
    BOOL in = FALSE;
    facts.inNamedJob = job.valid() && IsProcessInJob(process.get(), job.get(), &in) && in;
  }
  const EarlierChildEnd plan = planEarlierChildEnd(who, facts, /*systemIds=*/4);
  if (!plan.process) return false;
  if (plan.group) TerminateJobObject(job.get(), 1);
  TerminateProcess(process.get(), 1);
  WaitForSingleObject(process.get(), static_cast<DWORD>(timeout.count()));
  return true;
}

bool runsProgramFile(long pid, const std::string& program) {
  if (pid <= 0) return false;
  windows::UniqueHandle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) return false;
  std::wstring image(32768, L'\0');
  auto size = static_cast<DWORD>(image.size());
  if (!QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) return false;
  image.resize(size);
  const std::wstring wanted = windows::widen(program);
  std::wstring full(32768, L'\0');
  const DWORD n =
      GetFullPathNameW(wanted.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n == 0 || n >= full.size()) return false;
  full.resize(n);
  return CompareStringOrdinal(image.c_str(), static_cast<int>(image.size()), full.c_str(),
                              static_cast<int>(full.size()), TRUE) == CSTR_EQUAL;
}

std::vector<std::string> processArguments(long /*pid*/) { return {}; }

std::vector<std::string> processEnvironment(long /*pid*/) { return {}; }

bool runsInNamedJob(long pid, const std::string& job) {
  if (pid <= 0 || job.empty()) return false;
  windows::UniqueHandle named(OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, windows::widen(job).c_str()));
  // IsProcessInJob is documented to take PROCESS_QUERY_LIMITED_INFORMATION; Wine asks for the
  // full right, which a process of our own account grants.
  windows::UniqueHandle process(
      OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  BOOL in = FALSE;
  return named.valid() && process.valid() && IsProcessInJob(process.get(), named.get(), &in) && in;
}

}  // namespace kelmot::platform

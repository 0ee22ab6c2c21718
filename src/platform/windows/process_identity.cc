// Process identities on Windows, and ending the children an earlier run left behind.
#include "platform/windows/process_identity.h"

#include <string>

#include <tlhelp32.h>

#include "platform/peer_account.h"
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
  // The system's own processes (0 and 4), this program and its parent are never ended.
  const bool acceptable = who.id > 4 && static_cast<DWORD>(who.id) != GetCurrentProcessId() &&
                          static_cast<DWORD>(who.id) != parentId();
  // The open handle holds the process, so the one checked is the one ended.
  windows::UniqueHandle process(
      acceptable ? OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE,
                               FALSE, static_cast<DWORD>(who.id))
                 : nullptr);
  const bool same = process.valid() && windows::identityOf(process.get()) == who &&
                    oursToEnd(static_cast<DWORD>(who.id));
  // The job carries this installation's name, so whatever runs in it was started by an
  // earlier run of this program, also when its first process has gone.
  if (!group.empty()) {
    windows::UniqueHandle job(
        OpenJobObjectW(JOB_OBJECT_TERMINATE, FALSE, windows::widen(group).c_str()));
    if (job.valid()) TerminateJobObject(job.get(), 1);
  }
  if (!same) return false;
  TerminateProcess(process.get(), 1);
  WaitForSingleObject(process.get(), static_cast<DWORD>(timeout.count()));
  return true;
}

}  // namespace kelmot::platform

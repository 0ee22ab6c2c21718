// Process identities on Windows, and ending the children an earlier run left behind.
#include "platform/windows/process_identity.h"

#include <string>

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
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  wchar_t image[32768];
  DWORD size = sizeof image / sizeof image[0];
  if (!QueryFullProcessImageNameW(process, 0, image, &size)) return std::nullopt;
  const unsigned long long ticks =
      (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return ProcessIdentity{static_cast<long>(GetProcessId(process)), std::to_string(ticks),
                         narrow(std::wstring_view(image, size))};
}

}  // namespace windows

std::optional<ProcessIdentity> identifyProcess(long id) {
  windows::UniqueHandle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(id)));
  if (!process.valid()) return std::nullopt;
  return windows::identityOf(process.get());
}

bool endEarlierChild(const ProcessIdentity& who, const std::string& group,
                     std::chrono::milliseconds timeout) {
  // The open handle holds the process, so the one checked is the one ended.
  windows::UniqueHandle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                  static_cast<DWORD>(who.id)));
  const bool same = process.valid() && windows::identityOf(process.get()) == who;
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

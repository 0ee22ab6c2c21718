// Elevation through the shell on Windows: ShellExecuteExW with the "runas" verb, which shows
// Windows' consent prompt; the program runs with the rights the family grants there, and this
// program keeps none of them. Windows' settings pages open through the same shell call.
#include <windows.h>
// clang-format off
#include <objbase.h>
#include <shellapi.h>
// clang-format on

#include <string>

#include "platform/elevated.h"
#include "platform/shell.h"
#include "platform/windows/handle.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide.h"

namespace kelmot::platform {
namespace {

// The shell may hand the start to its extensions, which want COM in a single-threaded
// apartment on the calling thread, as ShellExecuteEx's own documentation asks.
class ShellApartment {
 public:
  ShellApartment()
      : owned_(
            SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {
  }
  ShellApartment(const ShellApartment&) = delete;
  ShellApartment& operator=(const ShellApartment&) = delete;
  ~ShellApartment() {
    if (owned_) CoUninitialize();
  }

 private:
  bool owned_;
};

}  // namespace

Status runElevated(const std::string& program, const std::string& parameters) {
  auto path = findSystemProgram(program);
  if (!path) return std::move(path).error();
  ShellApartment apartment;
  const std::wstring file = windows::widen(*path);
  const std::wstring arguments = windows::widen(parameters);
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof info;
  // No error box of the shell's own: a failure comes back to the console, which says it.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = arguments.c_str();
  info.nShow = SW_HIDE;
  if (!ShellExecuteExW(&info)) {
    const DWORD code = GetLastError();
    if (code == ERROR_CANCELLED) {
      return Error(
          "Windows asked for your permission and it was not given, so nothing was "
          "changed.");
    }
    return windows::systemError("start " + program + " as an administrator", code);
  }
  windows::UniqueHandle process(info.hProcess);
  // The shell may hand the start to a process of its own and give none back; the result then
  // shows in the next health answer.
  if (!process.valid()) return ok();
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) {
    return windows::systemError("learn how " + program + " ended", GetLastError());
  }
  if (code != 0) return Error(program + " ended with exit status " + std::to_string(code));
  return ok();
}

Status openSystemPage(const std::string& uri) {
  ShellApartment apartment;
  const std::wstring file = windows::widen(uri);
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return windows::systemError("open " + uri, GetLastError());
  return ok();
}

}  // namespace kelmot::platform

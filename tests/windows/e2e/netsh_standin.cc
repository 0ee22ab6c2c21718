// A stand-in for netsh.exe that records how it was called: Wine's own netsh does nothing and
// ends with 0 whatever it is asked. The end-to-end run and the installer test put it into the
// prefix's system32 with a native override for netsh.exe. Each call appends its whole command
// line, in UTF-8, as one line to netsh-calls.txt beside this program, and ends with 0, as netsh
// does when a rule was added or deleted. KELMOT_NETSH_EXIT, when set, is the exit code instead.
// Beside it, netsh-windows.txt gets one line per call with how it was asked to show its window:
// the STARTUPINFO flags and show state, in decimal.
#include <windows.h>

#include <cstdlib>
#include <string>

int main() {
  const wchar_t* line = GetCommandLineW();
  std::string text(WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr), '\0');
  WideCharToMultiByte(CP_UTF8, 0, line, -1, text.data(), static_cast<int>(text.size()), nullptr,
                      nullptr);
  text.back() = '\n';  // in place of the terminating zero
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring log(path, length);
  log = log.substr(0, log.find_last_of(L'\\') + 1) + L"netsh-calls.txt";
  HANDLE file = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 90;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  GetStartupInfoW(&startup);
  const std::string shown =
      std::to_string(startup.dwFlags) + " " + std::to_string(startup.wShowWindow) + "\n";
  const std::wstring windows = log.substr(0, log.find_last_of(L'\\') + 1) + L"netsh-windows.txt";
  file = CreateFileW(windows.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 91;
  WriteFile(file, shown.data(), static_cast<DWORD>(shown.size()), &written, nullptr);
  CloseHandle(file);
  const char* code = std::getenv("KELMOT_NETSH_EXIT");
  return code && *code ? std::atoi(code) : 0;
}

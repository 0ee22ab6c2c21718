// Finds running copies of Kelmot Server by their stop window, as the installer does, for the
// tests under Wine:
//
//   stop-window.exe close SECONDS   posts WM_CLOSE to every stop window and waits for the
//                                   copies to end
//   stop-window.exe watch SECONDS   waits for the copies running now to end, however that
//                                   comes (the installer's stop, say)
//   stop-window.exe list            names the copies and the program that started each
//   stop-window.exe hang            stands in for a copy that has stopped answering: it makes
//                                   a stop window, prints "ready" and never reads a message,
//                                   so a WM_CLOSE posted to it waits for good
//
// close and watch print "PID running" for each copy found, then "ready", and then "PID ended
// CODE" as each ends, in decimal. Exit status: 0 when copies were found and all ended within
// SECONDS (list: when copies were found), 1 when there was none, 2 when one did not end.
#include <windows.h>
// The process list's declarations need <windows.h> first.
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/stop_signal.h"

namespace {

struct Copy {
  HWND window;
  DWORD pid;
  HANDLE process;
};

std::wstring stopWindowClass() {
  const std::string narrow = kelmot::platform::kStopWindowClass;
  return std::wstring(narrow.begin(), narrow.end());
}

std::vector<Copy> findCopies() {
  std::vector<Copy> copies;
  const std::wstring windowClass = stopWindowClass();
  HWND after = nullptr;
  while (HWND window = FindWindowExW(nullptr, after, windowClass.c_str(), nullptr)) {
    after = window;
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    copies.push_back({window, pid, process});
  }
  return copies;
}

// The file name of the program that started `pid`, or "?".
std::string parentName(DWORD pid) {
  HANDLE all = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (all == INVALID_HANDLE_VALUE) return "?";
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  std::vector<std::pair<DWORD, std::wstring>> names;
  for (BOOL more = Process32FirstW(all, &entry); more; more = Process32NextW(all, &entry)) {
    if (entry.th32ProcessID == pid) parent = entry.th32ParentProcessID;
    names.emplace_back(entry.th32ProcessID, entry.szExeFile);
  }
  CloseHandle(all);
  for (const auto& [id, name] : names) {
    if (id == parent && parent != 0) return std::string(name.begin(), name.end());
  }
  return "?";
}

// A stop window whose thread never reads its messages; ends only when it is ended.
int hang() {
  const std::wstring windowClass = stopWindowClass();
  WNDCLASSW kind{};
  kind.lpfnWndProc = DefWindowProcW;
  kind.hInstance = GetModuleHandleW(nullptr);
  kind.lpszClassName = windowClass.c_str();
  if (RegisterClassW(&kind) == 0) return 3;
  // Top-level, as the program's own: FindWindow finds only those.
  if (CreateWindowExW(WS_EX_TOOLWINDOW, kind.lpszClassName, L"Kelmot Server", WS_OVERLAPPED, 0, 0,
                      0, 0, nullptr, nullptr, kind.hInstance, nullptr) == nullptr) {
    return 3;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  Sleep(INFINITE);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hang" && argc == 2) return hang();
  if (!(mode == "list" && argc == 2) && !((mode == "close" || mode == "watch") && argc == 3)) {
    std::fprintf(stderr, "usage: stop-window close|watch SECONDS, or stop-window list|hang\n");
    return 3;
  }
  std::vector<Copy> copies = findCopies();
  if (mode == "list") {
    for (const Copy& copy : copies) {
      std::printf("%lu started by %s\n", copy.pid, parentName(copy.pid).c_str());
    }
    return copies.empty() ? 1 : 0;
  }
  for (const Copy& copy : copies) std::printf("%lu running\n", copy.pid);
  std::printf("ready\n");
  std::fflush(stdout);
  if (copies.empty()) return 1;
  if (mode == "close") {
    for (const Copy& copy : copies) PostMessageW(copy.window, WM_CLOSE, 0, 0);
  }
  const ULONGLONG deadline = GetTickCount64() + std::strtoul(argv[2], nullptr, 10) * 1000;
  int status = 0;
  for (const Copy& copy : copies) {
    const ULONGLONG now = GetTickCount64();
    const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    DWORD code = 0;
    if (copy.process == nullptr || WaitForSingleObject(copy.process, left) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(copy.process, &code)) {
      std::printf("%lu did not end\n", copy.pid);
      status = 2;
    } else {
      std::printf("%lu ended %lu\n", copy.pid, code);
    }
    std::fflush(stdout);
  }
  return status;
}

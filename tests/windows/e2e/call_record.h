// How a program of the Windows end-to-end run was started, written down by the program itself:
// one JSON line appended to a file, with its process id and its parent's, the moment it
// started, the command line as given and as Windows splits it, its working folder, its whole
// environment and the window its starter asked for (STARTUPINFO's flags and show state).
// Shared by the interpreter stand-in and the recording shim; header-only, Windows only.
#pragma once

// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace kelmot::e2e {

inline std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

inline void appendJsonString(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// This program's full path.
inline std::wstring ownPath() {
  std::wstring path(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path;
}

inline std::wstring ownFolder() {
  const std::wstring path = ownPath();
  return path.substr(0, path.find_last_of(L"\\/"));
}

// The process that started this one, as the system's process list names it; 0 if not found.
inline DWORD parentProcessId() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snapshot);
  return parent;
}

// Appends the record of this start to `file`, the arguments being `args` (as Windows split
// the command line).
inline void recordCall(const std::wstring& file, const std::vector<std::wstring>& args) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const ULONGLONG ticks = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  // Milliseconds since 1970, as the Linux side counts time.
  const ULONGLONG unixMs = (ticks - 116444736000000000ULL) / 10000;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  GetStartupInfoW(&startup);
  std::string line = "{\"pid\":" + std::to_string(GetCurrentProcessId()) +
                     ",\"parentPid\":" + std::to_string(parentProcessId()) +
                     ",\"unixMs\":" + std::to_string(unixMs) +
                     ",\"startupFlags\":" + std::to_string(startup.dwFlags) +
                     ",\"showWindow\":" + std::to_string(startup.wShowWindow) + ",\"commandLine\":";
  appendJsonString(line, utf8(GetCommandLineW()));
  line += ",\"argv\":[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) line += ',';
    appendJsonString(line, utf8(args[i]));
  }
  line += "],\"cwd\":";
  std::vector<wchar_t> cwd(32768);
  DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data());
  appendJsonString(line, utf8(std::wstring(cwd.data(), n)));
  line += ",\"env\":[";
  wchar_t* block = GetEnvironmentStringsW();
  bool first = true;
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
    if (!first) line += ',';
    first = false;
    appendJsonString(line, utf8(p));
  }
  FreeEnvironmentStringsW(block);
  line += "]}\n";
  // Appends are whole lines in one write, so programs may record at the same time.
  HANDLE out = CreateFileW(file.c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return;
  DWORD written;
  ::WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(out);
}

}  // namespace kelmot::e2e

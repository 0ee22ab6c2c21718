// The data folder's default place and the shell launches on Windows: the browser through
// url.dll, the file manager, the search that finds such programs, and how a launched program
// is let go (startDetached, under launch()).
#include <windows.h>

#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/launch.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/windows/child_creation.h"
#include "platform/windows/wide.h"

namespace kelmot::platform {

using windows::narrow;
using windows::widen;

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// Whether `folder` names a place that does not depend on the current folder or drive:
// "C:\..." or "\\server\share\...".
bool isAbsolute(std::string_view folder) {
  if (folder.size() >= 3 && folder[1] == ':' && isSeparator(folder[2])) return true;
  return folder.size() >= 3 && isSeparator(folder[0]) && isSeparator(folder[1]);
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string systemFolder(UINT (*get)(wchar_t*, UINT)) {
  wchar_t buffer[MAX_PATH + 1];
  const UINT length = get(buffer, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return {};
  return narrow(std::wstring_view(buffer, length));
}

bool isFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

std::string defaultDataDir() {
  if (auto local = getEnv("LOCALAPPDATA")) return joinPath({*local, "Kelmot Server"});
  const std::string profile = getEnv("USERPROFILE").value_or("");
  return joinPath({profile, "AppData", "Local", "Kelmot Server"});
}

Result<std::string> findSystemProgram(std::string_view name) {
  const std::string shown = "exec: \"" + std::string(name) + "\": executable file not found";
  if (name.empty() || name.find_first_of("\\/:") != std::string_view::npos) return Error(shown);

  std::vector<std::string> extensions;
  for (std::string& ext : split(getEnv("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD"), ';')) {
    if (!ext.empty()) extensions.push_back(lower(ext));
  }
  std::vector<std::string> candidates;
  const std::string lowerName = lower(std::string(name));
  for (const std::string& ext : extensions) {
    if (lowerName.size() > ext.size() &&
        lowerName.compare(lowerName.size() - ext.size(), ext.size(), ext) == 0) {
      candidates.emplace_back(name);  // already carries an executable extension
      break;
    }
  }
  for (const std::string& ext : extensions) candidates.push_back(std::string(name) + ext);

  // The system's own folders come first, so a program of the same name placed in a folder
  // on PATH cannot stand in for reg, rundll32 or explorer. Folders on PATH that are relative
  // would be read against the current folder, which is never searched.
  std::vector<std::string> folders{systemFolder(GetSystemDirectoryW),
                                   systemFolder(GetWindowsDirectoryW)};
  for (std::string& folder : split(getEnv("PATH").value_or(""), ';')) {
    if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"') {
      folder = folder.substr(1, folder.size() - 2);
    }
    folders.push_back(std::move(folder));
  }
  for (const std::string& folder : folders) {
    if (!isAbsolute(folder)) continue;
    for (const std::string& candidate : candidates) {
      std::string path = joinPath({folder, candidate});
      if (isFile(path)) return path;
    }
  }
  return Error(shown);
}

void openBrowser(const std::string& url) {
  launch("rundll32", {"url.dll,FileProtocolHandler", url}, /*hidden=*/true);
}

void openFolder(const std::string& folder) {
  // The file manager is the one program started with its window shown.
  launch("explorer", {folder}, /*hidden=*/false);
}

void showMessage(const std::string& text) {
  // No owner window: the program has none. Without MB_SETFOREGROUND and MB_TOPMOST a box of a
  // program started from the Start menu can open behind the window that was in front.
  MessageBoxW(nullptr, widen(text).c_str(), L"Kelmot Server",
              MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND | MB_TOPMOST);
}

void startDetached(const Command& command) {
  // The handles close as the created child goes; the system forgets the child when it ends.
  (void)windows::createChild(command, nullptr, /*suspended=*/false);
}

}  // namespace kelmot::platform

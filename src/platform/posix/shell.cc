// The data folder's default place and the shell launches on Linux, where xdg-open stands in
// for both the browser and the file manager.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/process.h"

namespace kelmot::platform {

std::string defaultDataDir() {
  if (auto data_home = getEnv("XDG_DATA_HOME")) return joinPath({*data_home, "Kelmot Server"});
  const std::string home = getEnv("HOME").value_or("");
  return joinPath({home, ".local", "share", "Kelmot Server"});
}

void openBrowser(const std::string& url) { launch("xdg-open", {url}, /*hidden=*/true); }

void openFolder(const std::string& folder) { launch("xdg-open", {folder}, /*hidden=*/false); }

Result<std::string> findSystemProgram(std::string_view name) {
  const std::string not_found =
      "exec: \"" + std::string(name) + "\": executable file not found in $PATH";
  if (name.empty() || name.find('/') != std::string_view::npos) return Error(not_found);
  const std::string path = getEnv("PATH").value_or("");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string folder = path.substr(start, end - start);
    start = end + 1;
    // An empty or relative entry would name the current folder or one below it, where
    // anybody who can drop a file could plant a program of the same name.
    if (folder.empty() || folder.front() != '/') continue;
    const std::string candidate = joinPath({folder, name});
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return Error(not_found);
}

}  // namespace kelmot::platform

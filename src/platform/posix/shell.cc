// The data folder's default place and the shell launches on Linux, where xdg-open stands in
// for both the browser and the file manager: the search for such programs, and how a launched
// program is let go (startDetached, under launch()).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "platform/launch.h"
#include "platform/posix/spawn.h"
#include "platform/process.h"
#include "platform/shell.h"

namespace kelmot::platform {

std::string defaultDataDir() {
  if (auto dataHome = getEnv("XDG_DATA_HOME")) return joinPath({*dataHome, "Kelmot Server"});
  const std::string home = getEnv("HOME").value_or("");
  return joinPath({home, ".local", "share", "Kelmot Server"});
}

void openBrowser(const std::string& url) { launch("xdg-open", {url}, /*hidden=*/true); }

void openFolder(const std::string& folder) { launch("xdg-open", {folder}, /*hidden=*/false); }

void showMessage(const std::string& text) {
  std::fprintf(stderr, "Kelmot Server: %s\n", text.c_str());
}

Result<std::string> findSystemProgram(std::string_view name) {
  const std::string notFound =
      "exec: \"" + std::string(name) + "\": executable file not found in $PATH";
  if (name.empty() || name.find('/') != std::string_view::npos) return Error(notFound);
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
  return Error(notFound);
}

void startDetached(const Command& command) {
  Command detached = command;
  // Through a shell that leaves it running in the background and ends at once: the program
  // is then the system's to reap, and nothing of ours waits for it.
  detached.argv.insert(detached.argv.begin(),
                       {"/bin/sh", "-c", "\"$0\" \"$@\" </dev/null >/dev/null 2>&1 &"});
  // In a group of its own, not ours: whoever ends this program's group (its supervisor, when
  // it ends) must not take the browser with it.
  auto spawned = posix::spawn(detached, -1, /*ownGroup=*/true, /*held=*/false);
  if (!spawned) return;
  int raw = 0;
  while (waitpid(spawned->pid, &raw, 0) < 0 && errno == EINTR) {
  }
  posix::forgetChild(spawned->pid);
}

}  // namespace kelmot::platform

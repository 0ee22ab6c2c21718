#include "app/durable_file.h"

#include "app/log.h"
#include "platform/platform.h"

namespace kelmot::app {
namespace {

// Held across the write of "<file>.new" and its rename.
Mutex saveLock;

}  // namespace

SaveSteps systemSaveSteps() {
  return {platform::writeFileDurably, platform::replaceFile, platform::syncFolder};
}

Status saveFile(const std::string& path, std::string_view text, const SaveSteps& steps) {
  const std::string fresh = path + ".new";
  MutexLock lock(saveLock);
  if (auto written = steps.writeDurably(fresh, text); !written) return written.error();
  if (auto replaced = steps.replace(fresh, path); !replaced) return replaced.error();
  // The file holds the new text now; what the folder's flush adds is only that the rename
  // survives a power cut. Reporting a failure here would tell the user that settings which
  // were saved were not.
  if (auto synced = steps.syncFolder(platform::dirName(path)); !synced) {
    log("saved " + path +
        ", but its folder could not be flushed to disk: " + synced.error().message());
  }
  return ok();
}

}  // namespace kelmot::app

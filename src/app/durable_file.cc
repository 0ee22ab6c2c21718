#include "app/durable_file.h"

#include "app/log.h"
#include "platform/environment.h"

namespace kelmot::app {

Status saveFile(Env& env, const std::string& path, std::string_view text) {
  const std::string fresh = path + ".new";
  if (auto written = env.writeFileDurably(fresh, text); !written) return written.error();
  if (auto replaced = env.replaceFile(fresh, path); !replaced) return replaced.error();
  // The file holds the new text now; what the folder's flush adds is only that the rename
  // survives a power cut. Reporting a failure here would tell the user that settings which
  // were saved were not.
  if (auto synced = env.syncFolder(platform::dirName(path)); !synced) {
    log("saved " + path +
        ", but its folder could not be flushed to disk: " + synced.error().message());
  }
  return ok();
}

}  // namespace kelmot::app

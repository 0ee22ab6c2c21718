#include "console/earlier_data.h"

#include <cstdio>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/local_time.h"

namespace kelmot::console {
namespace {

// Names tried before giving up; a family would need as many failed setups in one second.
constexpr int kMaxSuffix = 100;

}  // namespace

std::string earlierDataName(std::chrono::system_clock::time_point now) {
  const platform::CivilTime t = platform::localTime(now);
  char name[64];
  std::snprintf(name, sizeof name, "data.before-setup-%04d%02d%02d-%02d%02d%02d", t.year, t.month,
                t.day, t.hour, t.minute, t.second);
  return name;
}

Result<std::string> moveEarlierDataAside(const std::string& dataFolder,
                                         std::chrono::system_clock::time_point now) {
  if (!platform::exists(dataFolder)) return std::string();
  // An empty folder holds nothing to keep. Anything else (files, or a "data" that is not a
  // folder at all) is moved.
  if (auto entries = platform::listDirectory(dataFolder); entries && entries->empty()) {
    return std::string();
  }
  const std::string base =
      platform::joinPath({platform::dirName(dataFolder), earlierDataName(now)});
  Status last = ok();
  for (int n = 1; n <= kMaxSuffix; ++n) {
    std::string target = n == 1 ? base : base + "-" + std::to_string(n);
    if (platform::exists(target)) continue;
    last = platform::rename(dataFolder, target);
    if (last) return target;
    // Another name may have appeared between the check and the rename; try the next one.
    if (!platform::exists(target)) break;
  }
  if (last) return Error("No free name to keep the earlier data folder under.");
  return std::move(last).error();
}

}  // namespace kelmot::console

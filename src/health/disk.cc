/*
 * Judges whether the data folder's disk has enough room and whether the backups are recent.
 * checkDisk gathers the facts into a DiskState, leaving optional fields empty where something
 * could not be read, and decideDisk turns them into a single answer. Its tests run in order of
 * precedence, so when several things are wrong only the first is reported.
 */
#include "health/disk.h"

#include <algorithm>

#include "backup/backup.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace kelmot::health {
namespace {

// Cuts off to one decimal instead of rounding, so a size is never shown larger than it is. 1.5 GiB
// gives 15 tenths and "1.5 GB"; 512 MiB is below the 1 GiB threshold and becomes "512 MB".
std::string sizeText(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1ULL << 20;
  if (bytes >= kMinimumRoom) {
    const std::uint64_t tenths = bytes * 10 / kMinimumRoom;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " GB";
  }
  return std::to_string(bytes / kMiB) + " MB";
}

}  // namespace

// A 50 MiB database needs only the 1 GiB minimum, since ten times its size is 500 MiB; a 200 MiB
// one needs 2000 MiB.
std::uint64_t roomNeeded(std::uint64_t databaseBytes) {
  return std::max(kMinimumRoom, databaseBytes * 10);
}

Check decideDisk(const DiskState& state) {
  // Room that could not be read is passed over here and dealt with last, so that a known backup
  // problem is still reported. Exactly the needed amount is enough.
  if (state.freeBytes && *state.freeBytes < roomNeeded(state.databaseBytes)) {
    return notOk(kDisk, "The disk that holds Kelmot's data (" + state.dataDir + ") has only " +
                            sizeText(*state.freeBytes) +
                            " free; the family server and its "
                            "backups need at least " +
                            sizeText(roomNeeded(state.databaseBytes)) +
                            ". Make room on that disk.");
  }
  if (!state.backupFailure.empty()) {
    return notOk(kDisk, "The last nightly backup didn't work: " + state.backupFailure +
                            ". Make a copy now with Back up now; if that fails too, send the logs "
                            "folder to the Kelmot team.");
  }
  if (state.backupDue) {
    if (!state.newestBackupAge) {
      return notOk(kDisk,
                   "There is no backup of the family's data yet. Make one now with Back "
                   "up now.");
    }
    // The limit is 48 hours, so the whole days computed below are at least 2 and the plural always
    // fits; 71 hours gives 2.
    if (*state.newestBackupAge >= kBackupMaxAge) {
      const auto days =
          std::chrono::duration_cast<std::chrono::hours>(*state.newestBackupAge).count() / 24;
      return notOk(kDisk, "The newest backup of the family's data is " + std::to_string(days) +
                              " days old. Make one now with Back up now.");
    }
  }
  if (!state.freeBytes) {
    return unknown(kDisk,
                   "Kelmot Server can't tell how much room the disk that holds its data "
                   "has left.");
  }
  return passed(kDisk);
}

Check checkDisk(app::Program& program, const app::HealthSnapshot& now) {
  DiskState state;
  state.dataDir = program.values.dataDir;
  if (auto room = platform::freeBytes(program.values.dataDir)) state.freeBytes = *room;
  // Without the file's facts the size stays 0, and the 1 GiB minimum applies.
  if (auto db =
          platform::fileFacts(platform::joinPath({program.values.dataDir, "data", "box.db"}))) {
    state.databaseBytes = db->size;
  }
  // The run's age comes from the steady clock, so changing the computer's date or time does not
  // affect it.
  state.backupDue = now.settings.SetupDone &&
                    std::chrono::steady_clock::now() - program.startedAt > kBackupSurelyTried;
  state.backupFailure = now.backupFailure;
  const std::string folder = platform::joinPath({program.values.dataDir, "backups"});
  std::optional<std::chrono::system_clock::time_point> newest;
  if (auto names = platform::listDirectory(folder)) {
    for (const std::string& name : *names) {
      // Other files in the folder must not pass for a recent backup.
      if (!backup::isBackupName(name)) continue;
      auto facts = platform::fileFacts(platform::joinPath({folder, name}));
      if (facts && (!newest || facts->modified > *newest)) newest = facts->modified;
    }
  }
  // File times are wall-clock times, so the age is taken from the system clock, unlike the run's
  // age above.
  if (newest) state.newestBackupAge = std::chrono::system_clock::now() - *newest;
  return decideDisk(state);
}

}  // namespace kelmot::health

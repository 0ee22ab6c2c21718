// The `disk` check: the data folder's volume has room (at least 1 GiB, or ten times the family
// database, whichever is more), and once a nightly backup was due the newest copy in
// `backups` is less than two days old. A failed nightly backup's reason, which otherwise only
// the program log holds, is shown here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/program.h"
#include "app/program_state.h"
#include "health/check.h"

namespace kelmot::health {

inline constexpr std::uint64_t kMinimumRoom = 1ULL << 30;
inline constexpr std::chrono::hours kBackupMaxAge{48};
// How long into a run a nightly backup has surely been tried: the schedule's first check
// comes 10 minutes after the start; a few more minutes let the copy finish.
inline constexpr std::chrono::minutes kBackupSurelyTried{15};

struct DiskState {
  std::string dataDir;
  std::optional<std::uint64_t> freeBytes;  // nullopt when it cannot be read
  std::uint64_t databaseBytes = 0;
  bool backupDue = false;  // set up, and the run is old enough for the schedule to have tried
  // The newest copy's age; nullopt when there is none.
  std::optional<std::chrono::system_clock::duration> newestBackupAge;
  std::string backupFailure;  // the last nightly backup's failure, empty after a success
};

// The room the data folder needs: the larger of 1 GiB and ten times the database (pure).
std::uint64_t roomNeeded(std::uint64_t databaseBytes);

// Decides `disk` (pure).
Check decideDisk(const DiskState& state);

// Reads the volume's free room, the database's size and the backups' times, and decides.
Check checkDisk(app::Program& program, const app::HealthSnapshot& now);

}  // namespace kelmot::health

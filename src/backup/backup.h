// Backups: `backup.py`, run by the bundled interpreter, copies the family database into
// <dataDir>/backups as box-*.db and prints the copy's name (or why it failed). `backupNow` runs
// it once; `backups` runs it nightly; `backupCount` counts the copies. Naming, checking and
// pruning copies is the script's work, not ours.
//
// The schedule: a first check 600 s after start, then a check every hour. A check runs the
// script when setup is done and more than 82,800 s (23 hours) have passed since the last
// success of this run (or there was none). So runs come about 23 hours apart and drift.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "app/program.h"
#include "app/state.h"
#include "base/error.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace kelmot::backup {

inline constexpr std::chrono::seconds kFirstCheckDelay{600};
inline constexpr std::chrono::seconds kCheckInterval{3600};
// A copy is due when the last one is strictly older than this.
inline constexpr std::chrono::seconds kBackupAge{82800};

using app::BackupTime;

struct BackupOutcome {
  std::string output;  // standard output and error together, trimmed of white space
  Status status;       // the start failure, or the non-zero exit ("exit status 2")
};

// The command that runs backup.py: <appDir>/python/python.exe -I -X utf8 <appDir>/backup.py,
// hidden, in this program's own folder, with this program's environment followed by BACKUP_DB,
// BACKUP_DIR and PYTHONUTF8=1 (which win over inherited entries of the same names).
platform::Command backupCommand(const app::ProcessValues& v);

// Runs the script once and waits for it, with no time limit. Runs are serialized: a run asked
// for while another is under way waits for it to end, then runs. A success (exit status 0)
// records the moment the script ended as the state's `lastBackup`. Any thread; never with the
// state lock held.
BackupOutcome backupNow(app::Program& program);

// Whether a check at `now` runs the script (pure).
bool backupDue(bool setupDone, const BackupTime& last, std::chrono::steady_clock::time_point now);

// The nightly schedule: the first wait, then checks (of the settings' SetupDone and the last backup) each
// followed by the hourly wait, all on the Env's clock. A due check runs backupNow; a failed run
// logs "backup failed: <error> <output>". Returns when `program.ending` is set. Start-up runs it
// as a task of the program.
void backups(app::Program& program);

// Whether `name` is a copy's name: "box-", any run of characters (none included), ".db",
// compared exactly (BOX-1.DB is not one).
bool isBackupName(std::string_view name);

// The number of entries, of any kind, named like a copy in <dataDir>/backups; 0 when the folder
// is missing or cannot be listed. Takes no lock.
int backupCount(const std::string& dataDir);

// "Mar 7, 9:05 PM" for a local time: month abbreviation, day, 12-hour clock, AM or PM.
std::string formatBackupTime(const platform::CivilTime& t);

}  // namespace kelmot::backup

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
#include <functional>
#include <string>
#include <string_view>

#include "app/state.h"
#include "platform/error.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace kelmot::backup {

inline constexpr std::chrono::seconds kFirstCheckDelay{600};
inline constexpr std::chrono::seconds kCheckInterval{3600};
// A copy is due when the last one is strictly older than this.
inline constexpr std::chrono::seconds kBackupAge{82800};

// The time of the last successful backup in this run; unset until then. Never stored.
struct BackupTime {
  bool set = false;
  std::chrono::system_clock::time_point wall;      // shown to the user
  std::chrono::steady_clock::time_point monotonic;  // measures the age for the schedule
};
extern BackupTime lastBackup GUARDED_BY(app::stateLock);

struct BackupOutcome {
  std::string output;  // standard output and error together, trimmed of white space
  Status status;       // the start failure, or the non-zero exit ("exit status 2")
};

// The command that runs backup.py: <appDir>/python/python.exe -I -X utf8 <appDir>/backup.py,
// hidden, in this program's own folder, with this program's environment followed by BACKUP_DB,
// BACKUP_DIR and PYTHONUTF8=1 (which win over inherited entries of the same names).
platform::Command BackupCommand(const app::ProcessValues& v);

// Runs the script once and waits for it, with no time limit. Runs are serialized: a run asked
// for while another is under way waits for it to end, then runs. A success (exit status 0)
// sets lastBackup to the moment the script ended. Any thread; never with stateLock held.
BackupOutcome backupNow() EXCLUDES(app::stateLock);

// What the schedule needs of time, so tests can step it.
class ScheduleClock {
 public:
  virtual ~ScheduleClock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  // Waits `d`. Returns false when the schedule should end, which only a test's clock does.
  virtual bool Wait(std::chrono::seconds d) = 0;
};

// Whether a check at `now` runs the script (pure).
bool BackupDue(bool setupDone, const BackupTime& last, std::chrono::steady_clock::time_point now);

// The schedule over `clock`: the first wait, then checks (reading cfg.SetupDone and lastBackup
// under stateLock) each followed by the hourly wait. A due check calls `run`; a failed run
// logs "backup failed: <error> <output>". Returns only when the clock's Wait says so.
void RunBackupSchedule(ScheduleClock& clock, const std::function<BackupOutcome()>& run)
    EXCLUDES(app::stateLock);

// The nightly schedule over the real clock with backupNow; never returns. Start-up runs it on a
// thread of its own.
void backups() EXCLUDES(app::stateLock);

// Whether `name` is a copy's name: "box-", any run of characters (none included), ".db",
// compared exactly (BOX-1.DB is not one).
bool IsBackupName(std::string_view name);

// The number of entries, of any kind, named like a copy in <dataDir>/backups; 0 when the folder
// is missing or cannot be listed. Takes no lock (the status endpoint calls it holding stateLock).
int backupCount();

// "Mar 7, 9:05 PM" for a local time: month abbreviation, day, 12-hour clock, AM or PM.
std::string FormatBackupTime(const platform::CivilTime& t);

}  // namespace kelmot::backup

// Backups: `backup.py`, run by the bundled interpreter, copies the family database into
// <dataDir>/backups as box-*.db and prints the copy's name (or why it failed). `backupNow` runs
// it once; `backups` runs it nightly; `backupCount` counts the copies. Naming, checking and
// pruning copies is the script's work, not ours.
//
// The schedule: a first check 600 s after start, then a check every hour. A check runs the
// script when setup is done and more than 82,800 s (23 hours) have passed since the last
// success of this run (or there was none). So runs come about 23 hours apart and drift.
//
// A run is a child like the box (supervise/one_off.h): in a group of its own, recorded in
// children.json while it runs, ended by the final stop, and ended when it passes
// kBackupTimeLimit, so that a tool that hangs cannot hold the backup lock for good.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "app/program.h"
#include "app/state.h"
#include "base/error.h"
#include "platform/local_time.h"
#include "platform/process.h"

namespace kelmot::backup {

inline constexpr std::chrono::seconds kFirstCheckDelay{600};
inline constexpr std::chrono::seconds kCheckInterval{3600};
// A copy is due when the last one is strictly older than this.
inline constexpr std::chrono::seconds kBackupAge{82800};
// How long a run may take before it is ended. Copying a family's database takes seconds; a
// run still going after ten minutes is stuck (a file locked for good, a disk that hangs).
inline constexpr std::chrono::minutes kBackupTimeLimit{10};
// The name a run is registered and recorded under (children.json), and of its output file,
// logs/backup.log.
inline constexpr char kBackupName[] = "backup";
// The most of a run's output that is read back; a real run prints a line or two.
inline constexpr std::size_t kOutputLimit = 1 << 20;

using app::BackupTime;

struct BackupOutcome {
  std::string output;    // standard output and error together, trimmed of white space
  Status status;         // the start failure, the non-zero exit ("exit status 2"), the end at
                         // the time limit, or supervise::kStopping
  bool tooLong = false;  // ended at the time limit (and logged "backup failed: ...")
  bool stopped = false;  // refused or ended by the final stop
};

// The time limit of a run under `v`: kBackupTimeLimit, unless the values set one (tests).
std::chrono::milliseconds backupTimeLimit(const app::ProcessValues& v);

// A limit as a family reads it: "10 minutes", "1 minute", "3 seconds".
std::string limitText(std::chrono::milliseconds limit);

// What the console answers for a run ended at `limit`: "The backup took longer than 10
// minutes, so Kelmot Server stopped it. Try Back up now again later."
std::string tooLongSentence(std::chrono::milliseconds limit);

// The command that runs backup.py: <appDir>/python/python.exe -I -X utf8 <appDir>/backup.py,
// hidden, in this program's own folder, with this program's environment followed by BACKUP_DB,
// BACKUP_DIR and PYTHONUTF8=1 (which win over inherited entries of the same names).
platform::Command backupCommand(const app::ProcessValues& v);

// Runs the script once and waits for it, at most backupTimeLimit(values): a run still going
// then is ended with its group and logged as "backup failed: backup.py ran longer than 10
// minutes and was ended <output>". Its output goes to logs/backup.log (emptied first) and is
// read back from there. Runs are serialized: a run asked for while another is under way waits
// for it to end, then runs. A success (exit status 0) records the moment the script ended as
// the state's `lastBackup`. Once the final stop has begun no run starts, and a run under way
// is ended by it. Any thread; never with the state lock held.
BackupOutcome backupNow(app::Program& program);

// Whether a check at `now` runs the script (pure).
bool backupDue(bool setupDone, const BackupTime& last, std::chrono::steady_clock::time_point now);

// The nightly schedule: the first wait, then checks (of the settings' SetupDone and the last
// backup) each followed by the hourly wait, all on the Env's clock. A due check runs backupNow; a
// failed run logs "backup failed: <error> <output>" (a run ended at the limit was logged by
// backupNow, one ended by the final stop is not). Returns when `program.ending` is set. Start-up
// runs it as a task of the program.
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

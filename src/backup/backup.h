// Backups: `backup.py` run by the bundled interpreter makes a copy of the family database
// in <dataDir>/backups as box-*.db. `backupNow` runs it once; `backups` runs it nightly (600 s
// after start, then hourly checks, a run when more than 23 hours have passed since the last
// success); `backupCount` counts the copies.
#pragma once

#include <chrono>
#include <string>

#include "app/state.h"
#include "platform/error.h"
#include "platform/platform.h"

namespace kelmot::backup {

// The time of the last successful backup in this run; unset until then.
struct BackupTime {
  bool set = false;
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point monotonic;
};
extern BackupTime lastBackup GUARDED_BY(app::stateLock);

struct BackupOutcome {
  std::string output;  // what the script printed, trimmed
  Status status;       // the start failure or the non-zero exit
};

// Runs the script once and waits for it. Runs are serialized: a second waits for the first.
// A success sets lastBackup.
BackupOutcome backupNow() EXCLUDES(app::stateLock);

// The nightly schedule; never returns. Start-up runs it on a thread of its own.
void backups() EXCLUDES(app::stateLock);

// The number of entries named box-*.db in the backups folder; 0 when it cannot be listed.
int backupCount();

// "Mar 7, 9:05 PM" for a local time.
std::string FormatBackupTime(const platform::CivilTime& t);

}  // namespace kelmot::backup

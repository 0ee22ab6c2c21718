#include "backup/backup.h"

#include <cstdio>

#include "app/log.h"
#include "base/unicode_space.h"

namespace kelmot::backup {

namespace {

// The script's output without white space at either end. The script writes ASCII around its
// message; U+0085, U+00A0 and the other Unicode spaces are stripped as well.
std::string trimOutput(std::string_view text) { return base::trimUnicodeSpace(text); }

}  // namespace

platform::Command backupCommand(const app::ProcessValues& v) {
  platform::Command command;
  // As for the box: "-X utf8" is the one way to UTF-8 mode that "-I" leaves in force, and
  // without it the script's output reaches the page in the system's code page.
  command.argv = {platform::joinPath({v.appDir, "python", "python.exe"}), "-I", "-X", "utf8",
                  platform::joinPath({v.appDir, "backup.py"})};
  command.env = platform::childEnvironment({
      "BACKUP_DB=" + platform::joinPath({v.dataDir, "data", "box.db"}),
      "BACKUP_DIR=" + platform::joinPath({v.dataDir, "backups"}),
      "PYTHONUTF8=1",
  });
  command.hidden = true;
  return command;
}

BackupOutcome backupNow(app::Program& program) {
  MutexLock run(program.backupLock);
  platform::Captured captured = program.env.runAndCapture(backupCommand(program.values));
  if (captured.status) {
    program.state.recordBackup(
        BackupTime{true, std::chrono::system_clock::now(), program.env.now()});
  }
  return {trimOutput(captured.output), std::move(captured.status)};
}

bool backupDue(bool setupDone, const BackupTime& last, std::chrono::steady_clock::time_point now) {
  if (!setupDone) return false;
  if (!last.set) return true;
  return now - last.monotonic > kBackupAge;
}

void backups(app::Program& program) {
  app::Env& env = program.env;
  if (env.waitOrStop(program.ending, kFirstCheckDelay)) return;
  while (true) {
    const app::StatusSnapshot now = program.state.snapshot();
    if (backupDue(now.settings.SetupDone, now.lastBackup, env.now())) {
      BackupOutcome outcome = backupNow(program);
      if (!outcome.status) {
        app::log("backup failed: " + outcome.status.error().message() + " " + outcome.output);
        program.state.recordBackupFailure(outcome.output.empty() ? outcome.status.error().message()
                                                                 : outcome.output);
      } else {
        program.state.recordBackupFailure({});
      }
    }
    if (env.waitOrStop(program.ending, kCheckInterval)) return;
  }
}

bool isBackupName(std::string_view name) {
  constexpr std::string_view kPrefix = "box-";
  constexpr std::string_view kSuffix = ".db";
  return name.size() >= kPrefix.size() + kSuffix.size() &&
         name.substr(0, kPrefix.size()) == kPrefix &&
         name.substr(name.size() - kSuffix.size()) == kSuffix;
}

int backupCount(const std::string& dataDir) {
  auto names = platform::listDirectory(platform::joinPath({dataDir, "backups"}));
  if (!names) return 0;
  int count = 0;
  for (const std::string& name : *names) {
    if (isBackupName(name)) ++count;
  }
  return count;
}

std::string formatBackupTime(const platform::CivilTime& t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* month = t.month >= 1 && t.month <= 12 ? kMonths[t.month - 1] : "???";
  int hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
  char text[40];
  std::snprintf(text, sizeof text, "%s %d, %d:%02d %s", month, t.day, hour12, t.minute,
                t.hour < 12 ? "AM" : "PM");
  return text;
}

}  // namespace kelmot::backup

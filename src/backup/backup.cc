#include "backup/backup.h"

#include <cstdio>
#include <optional>
#include <utility>

#include "app/log.h"
#include "base/unicode_space.h"
#include "platform/append_file.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/local_time.h"
#include "platform/process.h"
#include "supervise/one_off.h"

namespace kelmot::backup {

namespace {

// The script's output without white space at either end. The script writes ASCII around its
// message; U+0085, U+00A0 and the other Unicode spaces are stripped as well.
std::string trimOutput(std::string_view text) { return base::trimUnicodeSpace(text); }

std::string outputPath(const std::string& dataDir) {
  return platform::joinPath({dataDir, "logs", std::string(kBackupName) + ".log"});
}

// The run's output file, emptied. The output goes to a file rather than a pipe: a child started
// held in a group of its own is handed its output as the box is, and the file keeps what the
// last run said for whoever looks into the logs. A file that cannot be opened costs the run
// its output, not the copy.
std::optional<platform::AppendFile> openOutput(const std::string& dataDir) {
  (void)platform::makeDirs(platform::joinPath({dataDir, "logs"}));
  auto file = platform::AppendFile::open(outputPath(dataDir));
  if (!file) return std::nullopt;
  if (!file->truncate()) return std::nullopt;
  return std::move(*file);
}

std::string plural(long long n, const char* unit) {
  return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

}  // namespace

std::chrono::milliseconds backupTimeLimit(const app::ProcessValues& v) {
  if (v.backupTimeLimit > std::chrono::milliseconds::zero()) return v.backupTimeLimit;
  return kBackupTimeLimit;
}

std::string limitText(std::chrono::milliseconds limit) {
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::seconds;
  if (limit % minutes(1) == milliseconds::zero()) {
    return plural(std::chrono::duration_cast<minutes>(limit).count(), "minute");
  }
  if (limit % seconds(1) == milliseconds::zero()) {
    return plural(std::chrono::duration_cast<seconds>(limit).count(), "second");
  }
  return plural(limit.count(), "millisecond");
}

std::string tooLongSentence(std::chrono::milliseconds limit) {
  return "The backup took longer than " + limitText(limit) +
         ", so Kelmot Server stopped it. Try Back up now again later.";
}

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

namespace {

// Called only inside the operations' backupRun.
BackupOutcome backupLocked(app::Program& program) {
  const std::string& dataDir = program.values.dataDir;
  const std::chrono::milliseconds limit = backupTimeLimit(program.values);
  std::optional<platform::AppendFile> file = openOutput(dataDir);
  const bool captured = file.has_value();
  supervise::OneOffOutcome ran = supervise::runOneOff(
      program, kBackupName, backupCommand(program.values), file ? &*file : nullptr, limit);
  file.reset();
  BackupOutcome outcome;
  if (captured) {
    // Whatever the run wrote, also after a failure or the end at the limit.
    auto text = platform::readSmallRegularFile(outputPath(dataDir), kOutputLimit);
    if (text) outcome.output = trimOutput(*text);
  }
  outcome.tooLong = ran.tooLong;
  outcome.stopped = ran.stopped;
  outcome.status = std::move(ran.status);
  if (outcome.status) {
    program.state.recordBackup(
        BackupTime{true, std::chrono::system_clock::now(), program.env.now()});
  } else if (outcome.tooLong) {
    outcome.status = Error("backup.py ran longer than " + limitText(limit) + " and was ended");
    app::log("backup failed: " + outcome.status.error().message() + " " + outcome.output);
  }
  return outcome;
}

}  // namespace

BackupOutcome backupNow(app::Program& program) {
  return program.operations.backupRun([&program] { return backupLocked(program); });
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
      if (!outcome.status && !outcome.tooLong && !outcome.stopped) {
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

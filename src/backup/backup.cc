#include "backup/backup.h"

#include <cstdio>

#include "app/log.h"

namespace kelmot::backup {

namespace {

// Held for the whole of a run, so two runs never copy the database at the same moment. Taken
// before the state lock, never while holding it.
Mutex runLock;

bool IsAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The script's output without white space at either end. The script writes ASCII around its
// message; U+0085, U+00A0 and the other Unicode spaces are stripped as well.
std::string TrimOutput(std::string_view text) {
  static constexpr std::string_view kWideSpaces[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
      "\xE2\x81\x9F", "\xE3\x80\x80"};
  auto isWide = [](std::string_view t, bool front) -> std::size_t {
    for (std::string_view w : kWideSpaces) {
      if (front ? t.substr(0, w.size()) == w
                : (t.size() >= w.size() && t.substr(t.size() - w.size()) == w)) {
        return w.size();
      }
    }
    // U+2000..U+200A: E2 80 80..8A.
    if (t.size() >= 3) {
      std::string_view s = front ? t.substr(0, 3) : t.substr(t.size() - 3);
      if (s[0] == '\xE2' && s[1] == '\x80' && static_cast<unsigned char>(s[2]) >= 0x80 &&
          static_cast<unsigned char>(s[2]) <= 0x8A) {
        return 3;
      }
    }
    return 0;
  };
  while (!text.empty()) {
    if (IsAsciiSpace(static_cast<unsigned char>(text.front()))) {
      text.remove_prefix(1);
    } else if (std::size_t n = isWide(text, true)) {
      text.remove_prefix(n);
    } else {
      break;
    }
  }
  while (!text.empty()) {
    if (IsAsciiSpace(static_cast<unsigned char>(text.back()))) {
      text.remove_suffix(1);
    } else if (std::size_t n = isWide(text, false)) {
      text.remove_suffix(n);
    } else {
      break;
    }
  }
  return std::string(text);
}

}  // namespace

platform::Command BackupCommand(const app::ProcessValues& v) {
  platform::Command command;
  // As for the box: "-X utf8" is the one way to UTF-8 mode that "-I" leaves in force, and
  // without it the script's output reaches the page in the system's code page.
  command.argv = {platform::JoinPath({v.appDir, "python", "python.exe"}), "-I", "-X", "utf8",
                  platform::JoinPath({v.appDir, "backup.py"})};
  command.env = platform::ChildEnvironment({
      "BACKUP_DB=" + platform::JoinPath({v.dataDir, "data", "box.db"}),
      "BACKUP_DIR=" + platform::JoinPath({v.dataDir, "backups"}),
      "PYTHONUTF8=1",
  });
  command.hidden = true;
  return command;
}

BackupOutcome backupNow(app::Program& program) {
  MutexLock run(runLock);
  platform::Captured captured = program.env.runAndCapture(BackupCommand(app::values));
  if (captured.status) {
    program.state.recordBackup(
        BackupTime{true, std::chrono::system_clock::now(), program.env.now()});
  }
  return {TrimOutput(captured.output), std::move(captured.status)};
}

bool BackupDue(bool setupDone, const BackupTime& last, std::chrono::steady_clock::time_point now) {
  if (!setupDone) return false;
  if (!last.set) return true;
  return now - last.monotonic > kBackupAge;
}

void backups(app::Program& program) {
  app::Env& env = program.env;
  if (env.waitOrStop(program.ending, kFirstCheckDelay)) return;
  while (true) {
    const app::StatusSnapshot now = program.state.snapshot();
    if (BackupDue(now.settings.SetupDone, now.lastBackup, env.now())) {
      BackupOutcome outcome = backupNow(program);
      if (!outcome.status) {
        app::Log("backup failed: " + outcome.status.error().message() + " " + outcome.output);
      }
    }
    if (env.waitOrStop(program.ending, kCheckInterval)) return;
  }
}

bool IsBackupName(std::string_view name) {
  constexpr std::string_view kPrefix = "box-";
  constexpr std::string_view kSuffix = ".db";
  return name.size() >= kPrefix.size() + kSuffix.size() &&
         name.substr(0, kPrefix.size()) == kPrefix &&
         name.substr(name.size() - kSuffix.size()) == kSuffix;
}

int backupCount() {
  auto names = platform::ListDirectory(platform::JoinPath({app::values.dataDir, "backups"}));
  if (!names) return 0;
  int count = 0;
  for (const std::string& name : *names) {
    if (IsBackupName(name)) ++count;
  }
  return count;
}

std::string FormatBackupTime(const platform::CivilTime& t) {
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

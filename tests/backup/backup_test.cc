// The backup runner against a stand-in backup.py, the count of copies, the time's format and
// the nightly schedule over a stepped clock.
#include "backup/backup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>

#include "app/config.h"
#include "app/program.h"
#include "log_capture.h"
#include "platform/platform.h"
#include "scoped_env.h"
#include "test_values.h"
#include "wait_for.h"

namespace kelmot::backup {
namespace {

using std::chrono::seconds;
using SteadyClock = std::chrono::steady_clock;

TEST(BackupTimeFormat, MonthDayAndTwelveHourClock) {
  struct Case {
    platform::CivilTime t;
    const char* want;
  } cases[] = {
      {{2026, 3, 7, 21, 5, 0}, "Mar 7, 9:05 PM"},
      {{2026, 1, 1, 0, 0, 0}, "Jan 1, 12:00 AM"},
      {{2026, 12, 31, 12, 0, 59}, "Dec 31, 12:00 PM"},
      {{2026, 6, 15, 11, 59, 0}, "Jun 15, 11:59 AM"},
      {{2026, 9, 30, 13, 7, 0}, "Sep 30, 1:07 PM"},
      {{2026, 10, 10, 23, 59, 0}, "Oct 10, 11:59 PM"},
      {{2026, 2, 28, 1, 30, 0}, "Feb 28, 1:30 AM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatBackupTime(c.t), c.want);
  }
}

TEST(BackupCount, CountsEntriesNamedLikeCopiesExactly) {
  struct Case {
    const char* name;
    bool counts;
  } cases[] = {
      {"box-.db", true},    {"box-a.b.db", true}, {"box-20261215-2015.db", true},
      {"box-ä.db", true},   {"BOX-1.DB", false},  {"box-1.db.tmp", false},
      {"box1.db", false},   {"box-1.DB", false},  {"Box-1.db", false},
      {"xbox-1.db", false}, {"box-", false},      {"box.db", false},
  };
  testing::TempDir dir;
  EXPECT_EQ(backupCount(dir.path()), 0);  // no backups folder yet

  const std::string backups = dir.join("backups");
  ASSERT_TRUE(platform::makeDirs(backups).ok());
  int want = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isBackupName(c.name), c.counts);
    ASSERT_TRUE(platform::writeFile(platform::joinPath({backups, c.name}), "copy").ok());
    if (c.counts) ++want;
  }
  // Every matching entry counts, a folder too.
  ASSERT_TRUE(platform::makeDirs(platform::joinPath({backups, "box-folder.db"})).ok());
  EXPECT_EQ(backupCount(dir.path()), want + 1);
}

TEST(BackupCount, FolderPathIsTakenLiterally) {
  testing::TempDir dir;
  const std::string dataDir = dir.join("data [1] *?");
  const std::string backups = platform::joinPath({dataDir, "backups"});
  ASSERT_TRUE(platform::makeDirs(backups).ok());
  ASSERT_TRUE(platform::writeFile(platform::joinPath({backups, "box-1.db"}), "copy").ok());
  EXPECT_EQ(backupCount(dataDir), 1);
}

TEST(BackupDue, OnlyAfterSetupAndStrictlyMoreThanTwentyThreeHours) {
  const SteadyClock::time_point t0{seconds(1000000)};
  const BackupTime at{true, {}, t0};
  struct Case {
    const char* what;
    bool setupDone;
    BackupTime last;
    SteadyClock::time_point now;
    bool due;
  } cases[] = {
      {"never backed up", true, BackupTime{}, t0, true},
      {"not set up", false, BackupTime{}, t0, false},
      {"not set up, old copy", false, at, t0 + seconds(200000), false},
      {"exactly 82800 s", true, at, t0 + seconds(82800), false},
      {"82800 s and a bit", true, at, t0 + seconds(82800) + std::chrono::microseconds(1), true},
      {"an hour", true, at, t0 + seconds(3600), false},
      {"two days", true, at, t0 + seconds(172800), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(backupDue(c.setupDone, c.last, c.now), c.due);
  }
}

// A clock that passes each wait at once, a little late as real waits are, and ends the
// schedule after a given number of waits; and a backup script whose runs are recorded (by the
// number of waits before them) and succeed as the test says.
class SteppedEnv : public app::SystemEnv {
 public:
  explicit SteppedEnv(int waits) : left_(waits) {}
  SteadyClock::time_point now() override { return now_; }
  bool waitOrStop(Event& /*stop*/, SteadyClock::duration d) override {
    waits_.push_back(std::chrono::duration_cast<seconds>(d));
    now_ += d + std::chrono::milliseconds(1);
    if (onWait) onWait(static_cast<int>(waits_.size()));
    return --left_ <= 0;
  }
  platform::Captured runAndCapture(const platform::Command& /*command*/) override {
    runs.push_back(static_cast<int>(waits_.size()));
    if (succeeds && !succeeds()) return platform::Captured{"disk full", Error("exit status 1")};
    return platform::Captured{"box-1.db", ok()};
  }
  const std::vector<seconds>& waits() const { return waits_; }

  std::function<void(int)> onWait;
  std::function<bool()> succeeds;
  std::vector<int> runs;

 private:
  int left_;
  SteadyClock::time_point now_{seconds(5000)};
  std::vector<seconds> waits_;
};

// The schedule runs on the test's thread, over its own program; the program is made before
// the schedule starts and ends after it returns.
class ScheduleTest : public ::testing::Test {
 protected:
  void setUpDone(app::Program& program, bool done) {
    program.state.updateSettings([done](app::Config& c) { c.SetupDone = done; });
  }

  testing::LogCapture log_;
};

TEST_F(ScheduleTest, FirstCheckAfterTenMinutesThenHourly) {
  SteppedEnv env(50);
  app::Program program(env, {});
  setUpDone(program, true);
  backups(program);
  ASSERT_EQ(env.waits().size(), 50u);
  EXPECT_EQ(env.waits()[0], seconds(600));
  for (std::size_t i = 1; i < env.waits().size(); ++i) EXPECT_EQ(env.waits()[i], seconds(3600));
  // A run at the first check, then at the 23rd check after each run.
  EXPECT_EQ(env.runs, (std::vector<int>{1, 24, 47}));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ScheduleTest, FailedRunsAreLoggedAndTriedHourly) {
  SteppedEnv env(5);
  int attempts = 0;
  env.succeeds = [&] { return ++attempts >= 3; };
  app::Program program(env, {});
  setUpDone(program, true);
  backups(program);
  EXPECT_EQ(env.runs, (std::vector<int>{1, 2, 3}));
  const std::vector<std::string> lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "backup failed: exit status 1 disk full");
  EXPECT_TRUE(program.state.lastBackup().set);
}

TEST_F(ScheduleTest, NoRunsBeforeSetupThenTheNextCheckRuns) {
  SteppedEnv env(8);
  app::Program program(env, {});
  env.onWait = [&](int waits) {
    if (waits == 4) setUpDone(program, true);
  };
  backups(program);
  EXPECT_EQ(env.runs, std::vector<int>{4});
}

TEST_F(ScheduleTest, ARunSinceSetupPostponesTheNextCheck) {
  SteppedEnv env(4);
  app::Program program(env, {});
  env.onWait = [&](int waits) {
    if (waits != 2) return;
    // Setup finished and its own first backup succeeded between two checks.
    setUpDone(program, true);
    program.state.recordBackup(BackupTime{true, std::chrono::system_clock::now(), env.now()});
  };
  backups(program);
  EXPECT_TRUE(env.runs.empty());
}

TEST_F(ScheduleTest, EndsWhenTheProgramEnds) {
  app::SystemEnv env;
  app::Program program(env, {});
  program.ending.set();
  backups(program);  // returns at once instead of waiting ten minutes
  EXPECT_FALSE(program.state.lastBackup().set);
}

// backupNow against a stand-in interpreter and backup.py. On Linux the interpreter is a shell
// script that runs python3 on the script below; on Windows it is the C++ stand-in
// (tests/windows/python_standin.cc), which does backup.py's part itself. Both do what the file
// backup-mode.txt beside backup.py says (see the stand-in), and otherwise make a copy.
class BackupNowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::makeDirs(app_.join("python")).ok());
    const std::string python = platform::joinPath({app_.path(), "python", "python.exe"});
#if defined(KELMOT_PYTHON_STANDIN)
    std::error_code copied;
    std::filesystem::copy_file(KELMOT_PYTHON_STANDIN, python, copied);
    ASSERT_FALSE(copied) << copied.message();
#else
    ASSERT_TRUE(platform::writeFile(python, "#!/bin/sh\nexec python3 \"$@\"\n").ok());
    std::filesystem::permissions(python, std::filesystem::perms::owner_all);
#endif
    ASSERT_TRUE(platform::writeFile(app_.join("backup.py"), R"PY(
import os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
try:
    mode = open(os.path.join(here, "backup-mode.txt")).read().strip()
except FileNotFoundError:
    mode = ""
if mode == "env":
    for name in ("BACKUP_DB", "BACKUP_DIR", "PYTHONUTF8"):
        print(name + "=" + os.environ.get(name, "<unset>"))
    print("cwd=" + os.getcwd())
    print("isolated=" + str(sys.flags.isolated))
    print("utf8_mode=" + str(sys.flags.utf8_mode))
    sys.exit(0)
if mode == "fail":
    sys.stdout.write("  \n starting\n"); sys.stdout.flush()
    sys.stderr.write("no database\n"); sys.stderr.flush()
    sys.stdout.write("giving up \t\n"); sys.stdout.flush()
    sys.exit(3)
if mode == "one at a time":
    marker = os.path.join(here, "running")
    try:
        fd = os.open(marker, os.O_CREAT | os.O_EXCL)
    except FileExistsError:
        print("another backup is running")
        sys.exit(9)
    os.close(fd)
    time.sleep(0.5)
    os.remove(marker)
os.makedirs(os.environ["BACKUP_DIR"], exist_ok=True)
open(os.path.join(os.environ["BACKUP_DIR"], "box-1.db"), "w").close()
print("\n\u00a0 box-1.db \n")
)PY")
                    .ok());
    // The family database that the copy is made of.
    ASSERT_TRUE(platform::makeDirs(data_.join("data")).ok());
    ASSERT_TRUE(platform::writeFile(platform::joinPath({data_.path(), "data", "box.db"}), "").ok());
  }
  void scriptMode(const std::string& mode) {
    ASSERT_TRUE(platform::writeFile(app_.join("backup-mode.txt"), mode).ok());
  }

  BackupTime lastBackup() { return program_.state.lastBackup(); }
  BackupOutcome backUp() { return backupNow(program_); }

  testing::TempDir app_;
  testing::TempDir data_;
  app::SystemEnv env_;
  app::Program program_{env_, testing::valuesIn(data_.path(), app_.path())};
};

TEST_F(BackupNowTest, SuccessGivesTheTrimmedOutputAndRecordsTheTime) {
  const auto before = std::chrono::system_clock::now();
  BackupOutcome outcome = backUp();
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error().message() << " " << outcome.output;
  // The copy's name alone, without the space around it, and the copy is there.
  EXPECT_TRUE(isBackupName(outcome.output)) << outcome.output;
  EXPECT_TRUE(platform::exists(platform::joinPath({data_.path(), "backups", outcome.output})));
  BackupTime last = lastBackup();
  ASSERT_TRUE(last.set);
  EXPECT_GE(last.wall, before);
  EXPECT_LE(last.wall, after);
  EXPECT_EQ(backupCount(data_.path()), 1);
}

TEST_F(BackupNowTest, FailureGivesBothStreamsInOrderAndKeepsTheLastTime) {
  scriptMode("fail");
  BackupOutcome outcome = backUp();
  ASSERT_FALSE(outcome.status.ok());
  EXPECT_EQ(outcome.status.error().message(), "exit status 3");
  EXPECT_EQ(outcome.output, "starting\nno database\ngiving up");
  EXPECT_FALSE(lastBackup().set);

  scriptMode("ok");
  ASSERT_TRUE(backUp().status.ok());
  const BackupTime first = lastBackup();
  scriptMode("fail");
  ASSERT_FALSE(backUp().status.ok());
  EXPECT_EQ(lastBackup().wall, first.wall);
}

TEST_F(BackupNowTest, ScriptGetsOurPathsOverInheritedOnesAndOurFolder) {
  scriptMode("env");
  // A UTF-8 locale that is not "C": there the interpreter turns UTF-8 mode on only when told.
  kelmot::testing::ScopedEnv locale("LC_ALL", "C.UTF-8");
  kelmot::testing::ScopedEnv db("BACKUP_DB", "/elsewhere/box.db");
  kelmot::testing::ScopedEnv dir("BACKUP_DIR", "/elsewhere");
  BackupOutcome outcome = backUp();
  ASSERT_TRUE(outcome.status.ok()) << outcome.output;
  EXPECT_EQ(outcome.output, "BACKUP_DB=" + platform::joinPath({data_.path(), "data", "box.db"}) +
                                "\nBACKUP_DIR=" + platform::joinPath({data_.path(), "backups"}) +
                                "\nPYTHONUTF8=1\ncwd=" + std::filesystem::current_path().string() +
                                "\nisolated=1\nutf8_mode=1");
}

TEST_F(BackupNowTest, MissingInterpreterFailsWithNoOutput) {
  ASSERT_TRUE(platform::removeAll(app_.join("python")).ok());
  BackupOutcome outcome = backUp();
  ASSERT_FALSE(outcome.status.ok());
  EXPECT_NE(outcome.status.error().message(), "");
  EXPECT_EQ(outcome.output, "");
  EXPECT_FALSE(lastBackup().set);
}

TEST_F(BackupNowTest, OverlappingRunsWaitForEachOther) {
  scriptMode("one at a time");
  auto first = std::async(std::launch::async, [this] { return backUp(); });
  auto second = std::async(std::launch::async, [this] { return backUp(); });
  BackupOutcome a = first.get();
  BackupOutcome b = second.get();
  EXPECT_TRUE(a.status.ok()) << a.output;
  EXPECT_TRUE(b.status.ok()) << b.output;
}

TEST(BackupCommandLine, StartsTheScriptIsolatedAndInUtf8Mode) {
  app::ProcessValues values;
  values.appDir = "/opt/kelmot";
  values.dataDir = "/home/a/kelmot data";
  const platform::Command command = backupCommand(values);
  EXPECT_EQ(command.argv, (std::vector<std::string>{
                              platform::joinPath({values.appDir, "python", "python.exe"}), "-I",
                              "-X", "utf8", platform::joinPath({values.appDir, "backup.py"})}));
  EXPECT_TRUE(command.hidden);
  EXPECT_TRUE(command.workDir.empty());
}

#if defined(KELMOT_APP_DIR)

// The demo backup tool, started as the program starts it, under a data folder whose name
// has letters outside ASCII, in a UTF-8 locale other than "C" (in "C" the interpreter turns
// UTF-8 mode on by itself). The same run without "-X utf8" shows that the check can fail.
TEST(DemoBackupTool, RunsInUtf8ModeUnderADataFolderWithLettersOutsideAscii) {
  kelmot::testing::ScopedEnv locale("LC_ALL", "C.UTF-8");
  testing::TempDir dir;
  app::ProcessValues values;
  values.appDir = KELMOT_APP_DIR;
  values.dataDir = dir.join("Jiří Nováková");
  const std::string db = platform::joinPath({values.dataDir, "data", "box.db"});
  const std::string missing = "there is no database at " + db + " yet\n";
  const std::string warning = "backup: warning: utf8_mode 0 (start the interpreter with -X utf8)\n";

  platform::Command command = backupCommand(values);
  platform::Captured run = platform::runAndCapture(command);
  EXPECT_FALSE(run.status.ok());
  EXPECT_EQ(run.output, missing);

  platform::Command withoutUtf8 = command;
  withoutUtf8.argv.erase(withoutUtf8.argv.begin() + 2, withoutUtf8.argv.begin() + 4);
  ASSERT_EQ(withoutUtf8.argv[1], "-I");
  EXPECT_EQ(platform::runAndCapture(withoutUtf8).output, warning + missing);

  // With a database (an empty file is an empty SQLite database) the copy is made and named.
  ASSERT_TRUE(platform::makeDirs(platform::joinPath({values.dataDir, "data"})).ok());
  ASSERT_TRUE(platform::writeFile(db, "").ok());
  run = platform::runAndCapture(command);
  ASSERT_TRUE(run.status.ok()) << run.output;
  EXPECT_TRUE(run.output.starts_with("box-") && run.output.ends_with(".db\n")) << run.output;
}

#endif  // KELMOT_APP_DIR

}  // namespace
}  // namespace kelmot::backup

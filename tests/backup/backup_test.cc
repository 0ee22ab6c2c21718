// The backup runner against a stand-in backup.py, the count of copies, the time's format and
// the nightly schedule over a stepped clock.
#include "backup/backup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/config.h"
#include "app/program.h"
#include "base/mutex.h"
#include "fake_process.h"
#include "log_capture.h"
#include "platform/append_file.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/local_time.h"
#include "platform/process.h"
#include "platform/process_identity.h"
#include "scoped_env.h"
#include "supervise/child_records.h"
#include "supervise/service.h"
#include "supervise/supervisor.h"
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
  // A run that writes its words and has ended at once.
  Result<std::shared_ptr<platform::Process>> startProcess(
      const platform::Command& /*command*/, const platform::AppendFile* output) override {
    runs.push_back(static_cast<int>(waits_.size()));
    if (hangs) return std::shared_ptr<platform::Process>(std::make_shared<testing::FakeProcess>());
    const bool fails = succeeds && !succeeds();
    // The file is the runner's own, open for writing; only the Env's signature makes it const.
    if (output != nullptr) {
      (void)const_cast<platform::AppendFile*>(output)->write(fails ? "disk full" : "box-1.db");
    }
    return std::shared_ptr<platform::Process>(
        std::make_shared<testing::EndedProcess>(platform::ExitStatus{fails ? 1u : 0u, 0, {}}));
  }
  const std::vector<seconds>& waits() const { return waits_; }

  std::function<void(int)> onWait;
  std::function<bool()> succeeds;
  bool hangs = false;  // every run goes on until it is ended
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
  app::ProcessValues values() const { return testing::valuesIn(data_.path()); }

  testing::TempDir data_;
  testing::LogCapture log_;
};

TEST_F(ScheduleTest, FirstCheckAfterTenMinutesThenHourly) {
  SteppedEnv env(50);
  app::Program program(env, values());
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
  app::Program program(env, values());
  setUpDone(program, true);
  backups(program);
  EXPECT_EQ(env.runs, (std::vector<int>{1, 2, 3}));
  const std::vector<std::string> lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "backup failed: exit status 1 disk full");
  EXPECT_TRUE(program.state.lastBackup().set);
}

// A run ended at its limit has its one "backup failed:" line, written by the runner.
TEST_F(ScheduleTest, ARunPastItsLimitIsLoggedOnce) {
  SteppedEnv env(2);
  env.hangs = true;
  app::ProcessValues limited = values();
  limited.backupTimeLimit = std::chrono::milliseconds(10);
  app::Program program(env, limited);
  setUpDone(program, true);
  backups(program);
  EXPECT_EQ(env.runs, std::vector<int>{1});
  // The tool printed nothing: the line ends with the blank after the error, as the schedule's
  // own lines do.
  EXPECT_EQ(log_.lines(), std::vector<std::string>{
                              "backup failed: backup.py ran longer than 10 milliseconds and was "
                              "ended "});
  EXPECT_FALSE(program.state.lastBackup().set);
}

TEST_F(ScheduleTest, NoRunsBeforeSetupThenTheNextCheckRuns) {
  SteppedEnv env(8);
  app::Program program(env, values());
  env.onWait = [&](int waits) {
    if (waits == 4) setUpDone(program, true);
  };
  backups(program);
  EXPECT_EQ(env.runs, std::vector<int>{4});
}

TEST_F(ScheduleTest, ARunSinceSetupPostponesTheNextCheck) {
  SteppedEnv env(4);
  app::Program program(env, values());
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
  app::Program program(env, values());
  program.ending.set();
  backups(program);  // returns at once instead of waiting ten minutes
  EXPECT_FALSE(program.state.lastBackup().set);
}

// backupNow against a stand-in interpreter and backup.py. On Linux the interpreter is a shell
// script that runs python3 on the script below; on Windows it is the C++ stand-in
// (tests/windows/e2e/python_standin.cc), which does backup.py's part itself. Both do what the file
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

// A backup tool that does not end, on every system: the test child, started in the
// interpreter's place with the rest of the command as the runner made it (environment, group,
// window), prints a line, starts a grandchild in its group and sleeps for a minute, far past
// the limits here. A finished tool prints the copy's name and ends.
class StandInEnv : public app::SystemEnv {
 public:
  explicit StandInEnv(std::string grandchildFile) : grandchildFile_(std::move(grandchildFile)) {}

  Result<std::shared_ptr<platform::Process>> startProcess(
      const platform::Command& command, const platform::AppendFile* output) override EXCLUDES(mu_) {
    platform::Command standIn = command;
    {
      MutexLock lock(mu_);
      starts_.push_back(command);
      standIn.argv = finishes_
                         ? std::vector<std::string>{KELMOT_TEST_CHILD, "print", "box-1.db"}
                         : std::vector<std::string>{KELMOT_TEST_CHILD, "print", "copying", "spawn",
                                                    grandchildFile_,   "sleep", "60000"};
    }
    return SystemEnv::startProcess(standIn, output);
  }

  void finish(bool finishes) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    finishes_ = finishes;
  }
  std::vector<platform::Command> starts() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return starts_;
  }

 private:
  const std::string grandchildFile_;
  Mutex mu_;
  bool finishes_ GUARDED_BY(mu_) = false;
  std::vector<platform::Command> starts_ GUARDED_BY(mu_);
};

class BackupLimitTest : public ::testing::Test {
 protected:
  app::ProcessValues valuesWithLimit(std::chrono::milliseconds limit) {
    app::ProcessValues v = testing::valuesIn(data_.path(), app_.path());
    v.backupTimeLimit = limit;
    return v;
  }
  // The process id the grandchild wrote, once it has.
  std::optional<long> grandchild() {
    long id = 0;
    std::ifstream(grandchildFile_) >> id;
    return id > 0 ? std::optional<long>(id) : std::nullopt;
  }
  static bool gone(long id) { return !platform::identifyProcess(id); }
  // The record of the run under way in children.json, once there is one.
  std::optional<supervise::ChildRecord> recordedRun() {
    for (const auto& record : supervise::readChildRecords(data_.path())) {
      if (record.name == kBackupName) return record;
    }
    return std::nullopt;
  }

  testing::TempDir app_;
  testing::TempDir data_;
  const std::string grandchildFile_ = data_.join("grandchild.pid");
  StandInEnv env_{grandchildFile_};
  testing::LogCapture log_;
};

// Today a tool that hangs would hold the backup lock for good: the console's request and the
// nightly runs would wait in silence. At the limit the tool goes with its whole group, the
// log says why, and the next run goes ahead.
TEST_F(BackupLimitTest, ARunPastItsLimitIsEndedWithItsGroupAndTheNextRunGoesAhead) {
  app::Program program(env_, valuesWithLimit(seconds(1)));
  const BackupOutcome outcome = backupNow(program);
  EXPECT_TRUE(outcome.tooLong);
  EXPECT_FALSE(outcome.stopped);
  ASSERT_FALSE(outcome.status.ok());
  EXPECT_EQ(outcome.status.error().message(), "backup.py ran longer than 1 second and was ended");
  EXPECT_EQ(outcome.output, "copying");
  EXPECT_EQ(log_.lines(), std::vector<std::string>{
                              "backup failed: backup.py ran longer than 1 second and was ended "
                              "copying"});
  const std::optional<long> left = grandchild();
  ASSERT_TRUE(left) << "the tool's grandchild never started";
  EXPECT_TRUE(testing::waitFor([&] { return gone(*left); })) << "the grandchild runs on";
  EXPECT_FALSE(recordedRun()) << "the ended run is still recorded";
  EXPECT_FALSE(program.state.lastBackup().set);

  env_.finish(true);
  const BackupOutcome next = backupNow(program);
  ASSERT_TRUE(next.status.ok()) << next.status.error().message();
  EXPECT_EQ(next.output, "box-1.db");
  EXPECT_TRUE(program.state.lastBackup().set);
  // Both runs were the backup tool's command, each in the group of its name.
  const std::vector<platform::Command> starts = env_.starts();
  ASSERT_EQ(starts.size(), 2u);
  for (const platform::Command& command : starts) {
    EXPECT_EQ(command.argv, backupCommand(program.values).argv);
    EXPECT_EQ(command.group, supervise::childGroupName(data_.path(), kBackupName));
  }
}

// Runs backupNow on a thread of its own, so that the test can act while it runs.
class BackgroundRun {
 public:
  explicit BackgroundRun(app::Program& program)
      : thread_([this, &program] {
          outcome_ = backupNow(program);
          done_ = true;
        }) {}
  ~BackgroundRun() { thread_.join(); }
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  bool endsWithin(std::chrono::milliseconds timeout) {
    return testing::waitFor([this] { return done_.load(); }, timeout);
  }
  // Once it has ended.
  const BackupOutcome& outcome() const { return outcome_; }

 private:
  BackupOutcome outcome_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The run is recorded while it goes, and the final stop ends it with its group: nothing of it
// outlives the program. Once the stop has begun, no run starts.
TEST_F(BackupLimitTest, TheFinalStopEndsARunUnderWayAndRefusesTheNext) {
  app::Program program(env_, valuesWithLimit(std::chrono::minutes(10)));
  std::optional<supervise::ChildRecord> record;
  std::optional<long> left;
  {
    BackgroundRun run(program);
    ASSERT_TRUE(testing::waitFor([&] { return (record = recordedRun()).has_value(); }))
        << "the run under way is not recorded in children.json";
    EXPECT_EQ(record->group, supervise::childGroupName(data_.path(), kBackupName));
    ASSERT_TRUE(testing::waitFor([&] { return (left = grandchild()).has_value(); }));

    supervise::stopAll(program);
    ASSERT_TRUE(run.endsWithin(seconds(20))) << "the stop left the run going";
    EXPECT_TRUE(run.outcome().stopped);
    ASSERT_FALSE(run.outcome().status.ok());
    EXPECT_EQ(run.outcome().status.error().message(), supervise::kStopping);
  }
  EXPECT_TRUE(testing::waitFor([&] { return gone(record->process.id) && gone(*left); }))
      << "the tool or its grandchild runs on";
  EXPECT_FALSE(recordedRun());

  const BackupOutcome refused = backupNow(program);
  EXPECT_TRUE(refused.stopped);
  EXPECT_EQ(env_.starts().size(), 1u) << "a run started after the stop";
  EXPECT_EQ(log_.count("backup failed"), 0);
}

// A program killed during a run leaves the tool running; its record lets the next start end
// it, with its group, as it ends an earlier box.
TEST_F(BackupLimitTest, TheNextStartEndsARunThatAKilledProgramLeft) {
  app::Program killed(env_, valuesWithLimit(std::chrono::minutes(10)));
  std::optional<supervise::ChildRecord> record;
  std::optional<long> left;
  BackgroundRun run(killed);
  ASSERT_TRUE(testing::waitFor([&] { return (record = recordedRun()).has_value(); }));
  ASSERT_TRUE(testing::waitFor([&] { return (left = grandchild()).has_value(); }));

  app::SystemEnv system;
  app::Program next(system, testing::valuesIn(data_.path(), app_.path()));
  supervise::endEarlierChildren(next);
  EXPECT_EQ(log_.count("backup from an earlier run ended (process " +
                       std::to_string(record->process.id) + ")"),
            1)
      << log_.text();
  EXPECT_TRUE(testing::waitFor([&] { return gone(record->process.id) && gone(*left); }))
      << "the tool or its grandchild runs on";
  ASSERT_TRUE(run.endsWithin(seconds(20)));
  EXPECT_FALSE(run.outcome().status.ok());
}

TEST(BackupLimitText, SaysTheLimitAsAFamilyReadsIt) {
  struct Case {
    std::chrono::milliseconds limit;
    const char* want;
  } const cases[] = {
      {kBackupTimeLimit, "10 minutes"},
      {std::chrono::minutes(1), "1 minute"},
      {seconds(90), "90 seconds"},
      {seconds(1), "1 second"},
      {std::chrono::milliseconds(1500), "1500 milliseconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(limitText(c.limit), c.want);
  }
  EXPECT_EQ(tooLongSentence(kBackupTimeLimit),
            "The backup took longer than 10 minutes, so Kelmot Server stopped it. Try Back up "
            "now again later.");
  EXPECT_EQ(backupTimeLimit(app::ProcessValues{}), kBackupTimeLimit);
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

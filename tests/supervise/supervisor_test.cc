#include "supervise/supervisor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "wait_for.h"

namespace kelmot::supervise {
namespace {

using std::chrono::seconds;
using testing::Child;
using testing::CountLogLines;
using testing::FakeEnv;
using testing::FakeProcess;
using testing::LogLines;
using testing::SuperviseTest;
using testing::WaitFor;

// Several process starts in a row take a while on a loaded machine or under Wine.
constexpr std::chrono::seconds kManyStarts{60};

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::vector<std::string> RestartLines(const std::string& name) {
  std::vector<std::string> lines;
  for (const auto& line : LogLines()) {
    if (line.rfind(name + " stopped (", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// Whether something could listen on the port now.
bool PortIsFree(const std::string& port) {
  platform::Command command;
  command.argv = Child({"listen", port});
  command.env = platform::Environment();
  return platform::RunAndCapture(command).status.ok();
}

TEST(Backoff, DoublesUntilItPassesSixtySecondsThenStays) {
  Backoff backoff;
  std::vector<long long> waits;
  for (int i = 0; i < 9; ++i) waits.push_back(backoff.Next(seconds(0)).count());
  EXPECT_EQ(waits, (std::vector<long long>{1, 2, 4, 8, 16, 32, 64, 64, 64}));
}

TEST(Backoff, ARunOfMoreThanTenMinutesStartsOverAtOneSecond) {
  struct Case {
    const char* name;
    std::vector<std::chrono::steady_clock::duration> runs;
    std::vector<long long> waits;
  };
  const Case cases[] = {
      {"601 s after the backoff grew",
       {seconds(0), seconds(0), seconds(0), seconds(601), seconds(0)},
       {1, 2, 4, 1, 2}},
      {"600 s exactly keeps the backoff",
       {seconds(0), seconds(0), seconds(0), seconds(600), seconds(0)},
       {1, 2, 4, 8, 16}},
      {"600 s and a bit",
       {seconds(0), seconds(0), seconds(600) + std::chrono::milliseconds(1)},
       {1, 2, 1}},
      {"recovery at the 64 s plateau",
       {seconds(0), seconds(0), seconds(0), seconds(0), seconds(0), seconds(0), seconds(0),
        seconds(3600), seconds(0)},
       {1, 2, 4, 8, 16, 32, 64, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backoff backoff;
    std::vector<long long> waits;
    for (auto ran : c.runs) waits.push_back(backoff.Next(ran).count());
    EXPECT_EQ(waits, c.waits);
  }
}

TEST(DurationText, PrintsWaitsAsTheRestartLineShowsThem) {
  const std::pair<long long, const char*> cases[] = {
      {0, "0s"},      {1, "1s"},        {2, "2s"},        {4, "4s"},    {8, "8s"},
      {16, "16s"},    {32, "32s"},      {59, "59s"},      {60, "1m0s"}, {64, "1m4s"},
      {600, "10m0s"}, {3600, "1h0m0s"}, {3725, "1h2m5s"},
  };
  for (const auto& [secs, text] : cases) {
    SCOPED_TRACE(secs);
    EXPECT_EQ(DurationText(seconds(secs)), text);
  }
}

TEST(RestartLine, NamesTheChildTheOutcomeAndTheWait) {
  struct Case {
    platform::ExitStatus status;
    long long wait;
    const char* line;
  };
  const Case cases[] = {
      {{3, 0}, 1, "box stopped (exit status 3); starting it again in 1s"},
      {{0, 0}, 64, "box stopped (<nil>); starting it again in 1m4s"},
      {{65535, 0}, 2, "box stopped (exit status 65535); starting it again in 2s"},
      {{65536, 0}, 2, "box stopped (exit status 0x10000); starting it again in 2s"},
      {{0xC0000005, 0}, 32, "box stopped (exit status 0xc0000005); starting it again in 32s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(RestartLine("box", platform::ExitText(c.status), seconds(c.wait)), c.line);
  }
  EXPECT_EQ(RestartLine("caddy", "fork/exec C:\\k\\caddy.exe: no such file", seconds(4)),
            "caddy stopped (fork/exec C:\\k\\caddy.exe: no such file); starting it again in 4s");
}

class Supervisor : public SuperviseTest {
 protected:
  void SetUp() override {
    SuperviseTest::SetUp();
    UseEnv(hooks_);
  }
  FakeEnv hooks_;
  std::string pidfileInTestingDir_;
};

TEST_F(Supervisor, RestartsAChildThatKeepsEndingAfterGrowingWaits) {
  hooks_.holdAfter = 8;
  EXPECT_TRUE(run(program(), "quick", {}, Child({"print", "started", "exit", "3"})).ok());
  ASSERT_TRUE(WaitFor([&] { return hooks_.waits().size() == 8; }, kManyStarts));

  EXPECT_EQ(hooks_.waits(),
            (std::vector<seconds>{seconds(1), seconds(2), seconds(4), seconds(8), seconds(16),
                                  seconds(32), seconds(64), seconds(64)}));
  const char* waitTexts[] = {"1s", "2s", "4s", "8s", "16s", "32s", "1m4s", "1m4s"};
  std::vector<std::string> expected;
  for (const char* w : waitTexts) {
    expected.push_back(std::string("quick stopped (exit status 3); starting it again in ") + w);
  }
  EXPECT_EQ(RestartLines("quick"), expected);
  EXPECT_EQ(Count(ChildLog("quick"), "started\n"), 8);
  EXPECT_TRUE(program().state.isRegistered("quick"));
}

TEST_F(Supervisor, MeasuresEachRunOnTheMonotonicClockToResetTheBackoff) {
  hooks_.runs = {seconds(0), seconds(0), seconds(601), seconds(0), seconds(600), seconds(0)};
  hooks_.holdAfter = 6;
  EXPECT_TRUE(run(program(), "clocked", {}, Child({"exit", "0"})).ok());
  ASSERT_TRUE(WaitFor([&] { return hooks_.waits().size() == 6; }, kManyStarts));
  EXPECT_EQ(hooks_.waits(), (std::vector<seconds>{seconds(1), seconds(2), seconds(1), seconds(2),
                                                  seconds(4), seconds(8)}));
  EXPECT_EQ(RestartLines("clocked").front(), "clocked stopped (<nil>); starting it again in 1s");
}

TEST_F(Supervisor, RetriesAMissingProgramWithTheStartFailureAsTheReason) {
  hooks_.holdAfter = 3;
  const std::string missing = platform::JoinPath({app::values.appDir, "missing.exe"});
  EXPECT_TRUE(run(program(), "ghost", {}, {missing, "-I"}).ok());
  ASSERT_TRUE(WaitFor([&] { return hooks_.waits().size() == 3; }));
  const auto lines = RestartLines("ghost");
  ASSERT_EQ(lines.size(), 3u);
  const char* waits[] = {"1s", "2s", "4s"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_NE(lines[i].find(missing), std::string::npos);
    EXPECT_EQ(lines[i].find("exit status"), std::string::npos);
    EXPECT_TRUE(lines[i].ends_with(std::string("); starting it again in ") + waits[i]));
  }
}

TEST_F(Supervisor, RunsAChildWhoseLogCannotBeOpenedWithItsOutputDiscarded) {
  hooks_.holdAfter = 2;
  // A folder where the log file should be cannot be opened as a file.
  ASSERT_TRUE(platform::MakeDirs(LogPath("blocked")).ok());
  pidfileInTestingDir_ = platform::JoinPath({app::values.dataDir, "blocked.pid"});
  EXPECT_TRUE(
      run(program(), "blocked", {}, Child({"pidfile", pidfileInTestingDir_, "exit", "3"})).ok());
  ASSERT_TRUE(WaitFor([&] { return hooks_.waits().size() == 2; }));
  // The child ran both times; its end, not the log, is what the restart lines report.
  EXPECT_EQ(hooks_.starts(), 2);
  EXPECT_TRUE(platform::Exists(pidfileInTestingDir_));
  const auto lines = RestartLines("blocked");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "blocked stopped (exit status 3); starting it again in 1s");
  // The reason, once per start.
  EXPECT_EQ(CountLogLines("blocked runs with its output discarded: "), 2);
  for (const auto& line : LogLines()) {
    if (line.rfind("blocked runs with", 0) == 0) {
      EXPECT_NE(line.find("blocked.log"), std::string::npos) << line;
    }
  }
}

TEST_F(Supervisor, MakesTheLogsFolderAgainWhenItHasGone) {
  hooks_.holdAfter = 1;
  ASSERT_TRUE(platform::RemoveAll(platform::JoinPath({app::values.dataDir, "logs"})).ok());
  EXPECT_TRUE(run(program(), "tidied", {}, Child({"print", "still logged"})).ok());
  ASSERT_TRUE(WaitFor([&] { return hooks_.waits().size() == 1; }));
  EXPECT_EQ(ChildLog("tidied"), "still logged\n");
  EXPECT_EQ(CountLogLines("output discarded"), 0);
}

TEST_F(Supervisor, EmptiesTheLogBeforeAStartOnlyWhenItIsOverFiveMebibytes) {
  struct Case {
    std::uint64_t size;
    std::uint64_t after;
  };
  const Case cases[] = {{5242880, 5242880 + 6}, {5242881, 6}, {100, 106}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string name = "sized" + std::to_string(n++);
    ASSERT_TRUE(platform::WriteFile(LogPath(name), std::string(c.size, 'x')).ok());
    FakeEnv hooks;
    hooks.holdAfter = 1;
    UseEnv(hooks);
    EXPECT_TRUE(run(program(), name, {}, Child({"print", "hello"})).ok());
    ASSERT_TRUE(WaitFor([&] { return hooks.waits().size() == 1; }));
    const std::string text = ChildLog(name);
    EXPECT_EQ(text.size(), c.after);
    EXPECT_TRUE(text.ends_with("hello\n"));
    stopProc(program(), name);
    ASSERT_TRUE(WaitForSupervisorsToEnd(program(), name, std::chrono::seconds(10)));
  }
}

TEST_F(Supervisor, GivesTheChildItsEnvironmentFolderAndArguments) {
  hooks_.holdAfter = 1;
  kelmot::testing::SetEnv("KELMOT_SUPERVISE_INHERITED", "from parent");
  kelmot::testing::SetEnv("BOX_PORT", "1111");
  EXPECT_TRUE(
      run(program(), "envy",
          {"BOX_PORT=2222", "KELMOT_SUPERVISE_EXTRA=a b", "KELMOT_SUPERVISE_EXTRA=last wins"},
          Child({"env", "cwd", "args", "stderr", "to stderr"}))
          .ok());
  ASSERT_TRUE(WaitFor([&] { return hooks_.waits().size() == 1; }));
  kelmot::testing::SetEnv("KELMOT_SUPERVISE_INHERITED", nullptr);
  kelmot::testing::SetEnv("BOX_PORT", nullptr);

  const std::string out = ChildLog("envy");
  EXPECT_EQ(Count(out, "\nKELMOT_SUPERVISE_INHERITED=from parent\n"), 1) << out;
  EXPECT_EQ(Count(out, "BOX_PORT="), 1) << out;
  EXPECT_EQ(Count(out, "\nBOX_PORT=2222\n"), 1) << out;
  EXPECT_EQ(Count(out, "KELMOT_SUPERVISE_EXTRA="), 1) << out;
  EXPECT_EQ(Count(out, "\nKELMOT_SUPERVISE_EXTRA=last wins\n"), 1) << out;
  EXPECT_NE(out.find("\n" + app::values.dataDir + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("env\ncwd\nargs\nstderr\nto stderr\n"), std::string::npos) << out;
  EXPECT_NE(out.find("to stderr\n"), std::string::npos) << out;
}

TEST_F(Supervisor, KeepsTheFirstCommandWhenANameIsRunTwice) {
  hooks_.holdAfter = 1;
  EXPECT_TRUE(
      run(program(), "twice", {"WHICH=first"}, Child({"print", "first", "sleep", "600000"})).ok());
  EXPECT_TRUE(
      run(program(), "twice", {"WHICH=second"}, Child({"print", "second", "sleep", "600000"}))
          .ok());
  ASSERT_TRUE(WaitFor([&] { return ChildLog("twice").find("first\n") != std::string::npos; }));
  {
    const auto cmd = program().state.command("twice");
    ASSERT_TRUE(cmd.has_value());
    EXPECT_EQ(cmd->argv, Child({"print", "first", "sleep", "600000"}));
  }
  EXPECT_EQ(hooks_.starts(), 1);
  EXPECT_EQ(ChildLog("twice").find("second"), std::string::npos);
}

TEST_F(Supervisor, StopEndsARunningChildAndWritesNoRestartLine) {
  const std::string port = testing::FreePort();
  EXPECT_TRUE(run(program(), "sleeper", {},
                  Child({"listen", port, "print", "listening", "sleep", "600000"}))
                  .ok());
  ASSERT_TRUE(
      WaitFor([&] { return ChildLog("sleeper").find("listening\n") != std::string::npos; }));
  EXPECT_FALSE(PortIsFree(port));

  stopProc(program(), "sleeper");
  { EXPECT_FALSE(program().state.isRegistered("sleeper")); }
  ASSERT_TRUE(WaitForSupervisorsToEnd(program(), "sleeper", std::chrono::seconds(10)));
  EXPECT_TRUE(PortIsFree(port));
  EXPECT_TRUE(RestartLines("sleeper").empty());
  EXPECT_EQ(hooks_.starts(), 1);
  EXPECT_TRUE(hooks_.waits().empty());
}

TEST_F(Supervisor, StopDuringTheDelayEndsTheSupervisorAtOnce) {
  // The fake holds every delay until the stop; only the stop can end this one.
  hooks_.holdAfter = 1;
  EXPECT_TRUE(run(program(), "waiting", {}, Child({"exit", "1"})).ok());
  ASSERT_TRUE(WaitFor([&] { return hooks_.waits().size() == 1; }));
  stopProc(program(), "waiting");
  EXPECT_TRUE(WaitForSupervisorsToEnd(program(), "waiting", std::chrono::seconds(5)));
  EXPECT_EQ(hooks_.starts(), 1);
  EXPECT_EQ(RestartLines("waiting").size(), 1u);
}

TEST_F(Supervisor, StopOfANameNotRegisteredChangesNothing) {
  hooks_.holdAfter = 1;
  EXPECT_TRUE(run(program(), "kept", {}, Child({"sleep", "600000"})).ok());
  stopProc(program(), "other");
  stopProc(program(), "other");
  EXPECT_TRUE(program().state.isRegistered("kept"));
  EXPECT_FALSE(program().state.isRegistered("other"));
}

TEST_F(Supervisor, StopThatLandsDuringAStartEndsTheNewProcessBeforeItRuns) {
  auto process = std::make_shared<FakeProcess>();
  std::thread stopper;
  hooks_.start = [&](const platform::Command&) -> Result<std::shared_ptr<platform::Process>> {
    // The stop arrives while the process is being created: it finds nothing to end yet.
    stopper = std::thread([this] { stopProc(program(), "racy"); });
    WaitFor([this] { return !program().state.isRegistered("racy"); });
    return std::shared_ptr<platform::Process>(process);
  };
  EXPECT_TRUE(run(program(), "racy", {}, Child({"sleep", "600000"})).ok());
  ASSERT_TRUE(WaitFor([&] { return process->killed(); }));
  ASSERT_TRUE(WaitForSupervisorsToEnd(program(), "racy", std::chrono::seconds(10)));
  stopper.join();
  EXPECT_FALSE(process->resumed());
  EXPECT_TRUE(RestartLines("racy").empty());
}

TEST_F(Supervisor, StopWaitsForAStartInFlightSoExitingRightAfterLeavesNoChild) {
  auto process = std::make_shared<FakeProcess>();
  Mutex gateMu;
  bool entered = false, open = false;
  CondVar gate;
  hooks_.start = [&](const platform::Command&) -> Result<std::shared_ptr<platform::Process>> {
    MutexLock lock(gateMu);
    entered = true;
    gate.NotifyAll();
    gate.Wait(gateMu, [&] { return open; });
    return std::shared_ptr<platform::Process>(process);
  };
  EXPECT_TRUE(run(program(), "inflight", {}, Child({"sleep", "600000"})).ok());
  {
    MutexLock lock(gateMu);
    gate.Wait(gateMu, [&] { return entered; });
  }
  bool killedWhenStopReturned = false;
  std::thread stopper([&] {
    stopProc(program(), "inflight");
    killedWhenStopReturned = process->killed();
  });
  ASSERT_TRUE(WaitFor([this] { return !program().state.isRegistered("inflight"); }));
  {
    MutexLock lock(gateMu);
    open = true;
    gate.NotifyAll();
  }
  stopper.join();
  EXPECT_TRUE(killedWhenStopReturned);
  ASSERT_TRUE(WaitForSupervisorsToEnd(program(), "inflight", std::chrono::seconds(10)));
  EXPECT_FALSE(process->resumed());
}

TEST_F(Supervisor, StopBetweenTheStopTestAndTheProcessCreationLeavesNoChildRunning) {
  auto process = std::make_shared<FakeProcess>();
  std::atomic<bool> entered{false};
  std::atomic<bool> stopReturned{false};
  std::atomic<bool> startedAfterStop{false};
  hooks_.preparing = [&] {
    entered = true;
    // Inside the start: the log is open and the command built, the process not yet made. A
    // stop that rightly waits for this start never returns while it lasts, so the pause is
    // bounded.
    WaitFor([&] { return stopReturned.load(); }, std::chrono::milliseconds(500));
  };
  hooks_.start = [&](const platform::Command&) -> Result<std::shared_ptr<platform::Process>> {
    if (stopReturned) startedAfterStop = true;
    return std::shared_ptr<platform::Process>(process);
  };
  EXPECT_TRUE(run(program(), "window", {}, Child({"sleep", "600000"})).ok());
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
  stopProc(program(), "window");
  // The program may exit right here (the quit task does): nothing may be left to start.
  const bool killedWhenStopReturned = process->killed();
  stopReturned = true;
  ASSERT_TRUE(WaitForSupervisorsToEnd(program(), "window", std::chrono::seconds(10)));
  EXPECT_FALSE(startedAfterStop);
  EXPECT_TRUE(killedWhenStopReturned);
  EXPECT_FALSE(process->resumed());
}

TEST_F(Supervisor, StopEndsTheChildTogetherWithTheProcessesItStarted) {
  const std::string pidfile = platform::JoinPath({app::values.dataDir, "grandchild.pid"});
  EXPECT_TRUE(
      run(program(), "parent", {}, Child({"spawn", pidfile, "print", "spawned", "sleep", "600000"}))
          .ok());
  ASSERT_TRUE(WaitFor([&] { return ChildLog("parent").find("spawned\n") != std::string::npos; }));
  ASSERT_TRUE(WaitFor([&] {
    auto text = platform::ReadFile(pidfile);
    return text && !text->empty();
  }));
  const long grandchild = std::stol(platform::ReadFile(pidfile).value());
  ASSERT_TRUE(platform::IdentifyProcess(grandchild));
  stopProc(program(), "parent");
  ASSERT_TRUE(WaitForSupervisorsToEnd(program(), "parent", std::chrono::seconds(10)));
  EXPECT_TRUE(WaitFor([&] { return !platform::IdentifyProcess(grandchild); }));
}

TEST_F(Supervisor, RunRightAfterStopStartsOnceTheOldProcessHasFreedItsPort) {
  const std::string port = testing::FreePort();
  const auto argv = Child({"listen", port, "print", "bound", "sleep", "600000"});
  EXPECT_TRUE(run(program(), "porter", {}, argv).ok());
  ASSERT_TRUE(WaitFor([&] { return Count(ChildLog("porter"), "bound\n") == 1; }));
  for (int round = 2; round <= 4; ++round) {
    SCOPED_TRACE(round);
    stopProc(program(), "porter");
    EXPECT_TRUE(run(program(), "porter", {}, argv).ok());
    ASSERT_TRUE(WaitFor([&] { return Count(ChildLog("porter"), "bound\n") == round; }));
  }
  EXPECT_TRUE(RestartLines("porter").empty());
  EXPECT_EQ(CountLogLines("exit status 7"), 0);
}

}  // namespace
}  // namespace kelmot::supervise

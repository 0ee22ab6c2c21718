/*
 * Checks the restart supervisor from its arithmetic up to live child processes. The first tests
 * call the backoff, the duration text and the restart line directly; the rest go through run and
 * stopProc on a Program whose clock, delays and launcher belong to a FakeEnv. A test sets the
 * fake's fields before run, waits until the expected number of delays is recorded, and then reads
 * the logs while the last delay holds the supervisor still. Tests about output, ports and process
 * trees launch the real test child, while those about a stop racing a start return a FakeProcess,
 * which records whether it was killed or resumed.
 */
#include "supervise/supervisor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "latch.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/process_identity.h"
#include "scoped_env.h"
#include "wait_for.h"

namespace kelmot::supervise {
namespace {

using std::chrono::seconds;
using testing::countLogLines;
using testing::FakeEnv;
using testing::FakeProcess;
using testing::logLines;
using testing::SuperviseTest;
using testing::testChild;
using testing::waitFor;

// Several process starts in a row take a while on a loaded machine or under Wine.
constexpr std::chrono::seconds kManyStarts{60};

// Each search starts one character after the last match, so overlapping matches count too: "aa" is
// found twice in "aaa".
int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::vector<std::string> restartLines(const std::string& name) {
  std::vector<std::string> lines;
  for (const auto& line : logLines()) {
    // rfind with position 0 tests the prefix only. The " stopped (" after the name keeps a longer
    // name that begins the same way out of the result.
    if (line.rfind(name + " stopped (", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// Whether something could listen on the port now.
bool portIsFree(const std::string& port) {
  // Lets another process try to listen and takes its successful end as a yes. That process has
  // ended by the time this returns, so the probe itself doesn't keep the port.
  platform::Command command;
  command.argv = testChild({"listen", port});
  command.env = platform::environment();
  return platform::runAndCapture(command).status.ok();
}

TEST(Backoff, DoublesUntilItPassesSixtySecondsThenStays) {
  Backoff backoff;
  std::vector<long long> waits;
  // The wait doubles while it is below sixty: 32 still doubles to 64, which is not cut down to 60,
  // and 64 then stays for the last two calls.
  for (int i = 0; i < 9; ++i) waits.push_back(backoff.next(seconds(0)).count());
  EXPECT_EQ(waits, (std::vector<long long>{1, 2, 4, 8, 16, 32, 64, 64, 64}));
}

// The run given to next is the one that has just ended, so a long run already shortens the wait
// that follows it. In the first case three short runs give 1, 2 and 4; the 601 s run brings the
// wait back to 1, and the next short run doubles it to 2. The limit is strict: 600 s exactly goes
// on to 8, one millisecond more starts over.
TEST(Backoff, ARunOfMoreThanTenMinutesStartsOverAtOneSecond) {
  struct Case {
    const char* name;
    // Kept in the clock's own unit, because whole seconds couldn't hold the case of 600 s and one
    // millisecond.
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
    for (auto ran : c.runs) waits.push_back(backoff.next(ran).count());
    EXPECT_EQ(waits, c.waits);
  }
}

TEST(DurationText, PrintsWaitsAsTheRestartLineShowsThem) {
  // Once a larger unit appears, the smaller ones are written even when they are zero: 60 gives
  // "1m0s" and 3600 gives "1h0m0s". 3725 is 3600 + 2 * 60 + 5, hence "1h2m5s".
  const std::pair<long long, const char*> cases[] = {
      {0, "0s"},      {1, "1s"},        {2, "2s"},        {4, "4s"},    {8, "8s"},
      {16, "16s"},    {32, "32s"},      {59, "59s"},      {60, "1m0s"}, {64, "1m4s"},
      {600, "10m0s"}, {3600, "1h0m0s"}, {3725, "1h2m5s"},
  };
  for (const auto& [secs, text] : cases) {
    SCOPED_TRACE(secs);
    EXPECT_EQ(durationText(seconds(secs)), text);
  }
}

TEST(RestartLine, NamesTheChildTheOutcomeAndTheWait) {
  struct Case {
    platform::ExitStatus status;
    long long wait;
    const char* line;
  };
  // Exit codes up to 65535 are shown in decimal and larger ones in hexadecimal, so 65536 becomes
  // 0x10000. A clean exit has no error to show and reads as <nil>, yet it still gets a restart
  // line.
  const Case cases[] = {
      {{3, 0, ""}, 1, "box stopped (exit status 3); starting it again in 1s"},
      {{0, 0, ""}, 64, "box stopped (<nil>); starting it again in 1m4s"},
      {{65535, 0, ""}, 2, "box stopped (exit status 65535); starting it again in 2s"},
      {{65536, 0, ""}, 2, "box stopped (exit status 0x10000); starting it again in 2s"},
      {{0xC0000005, 0, ""}, 32, "box stopped (exit status 0xc0000005); starting it again in 32s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(restartLine("box", platform::exitText(c.status), seconds(c.wait)), c.line);
  }
  // When the program couldn't be started there is no exit status, and the failure's own text
  // stands between the brackets unchanged.
  EXPECT_EQ(restartLine("caddy", "fork/exec C:\\k\\caddy.exe: no such file", seconds(4)),
            "caddy stopped (fork/exec C:\\k\\caddy.exe: no such file); starting it again in 4s");
}

class Supervisor : public SuperviseTest {
 protected:
  // The switch to the fake comes before a test can start anything, as useEnv requires. The base
  // TearDown destroys the program before the fixture's members go, so `hooks_` outlives the
  // program that uses it.
  void SetUp() override {
    SuperviseTest::SetUp();
    useEnv(hooks_);
  }
  FakeEnv hooks_;
  std::string pidfileInTestingDir_;
};

TEST_F(Supervisor, RestartsAChildThatKeepsEndingAfterGrowingWaits) {
  // The eighth delay is recorded and then held, so the child has run exactly eight times and no
  // ninth run can add to the logs while they are compared.
  hooks_.holdAfter = 8;
  EXPECT_TRUE(run(program(), "quick", {}, testChild({"print", "started", "exit", "3"})).ok());
  ASSERT_TRUE(waitFor([&] { return hooks_.waits().size() == 8; }, kManyStarts));

  EXPECT_EQ(hooks_.waits(),
            (std::vector<seconds>{seconds(1), seconds(2), seconds(4), seconds(8), seconds(16),
                                  seconds(32), seconds(64), seconds(64)}));
  const char* waitTexts[] = {"1s", "2s", "4s", "8s", "16s", "32s", "1m4s", "1m4s"};
  std::vector<std::string> expected;
  for (const char* w : waitTexts) {
    expected.push_back(std::string("quick stopped (exit status 3); starting it again in ") + w);
  }
  EXPECT_EQ(restartLines("quick"), expected);
  EXPECT_EQ(count(childLog("quick"), "started\n"), 8);
  // A child that waits to be started again still counts as registered; only a stop takes its name
  // away.
  EXPECT_TRUE(program().state.isRegistered("quick"));
}

TEST_F(Supervisor, MeasuresEachRunOnTheMonotonicClockToResetTheBackoff) {
  // One entry per start. The runs of 0, 0, 601, 0, 600 and 0 s give waits of 1, 2, 1, 2, 4 and 8
  // s: 601 starts over, 600 doesn't. The fake clock also moves on by each wait, so a supervisor
  // that read its start time before the delay would measure runs that are too long.
  hooks_.runs = {seconds(0), seconds(0), seconds(601), seconds(0), seconds(600), seconds(0)};
  hooks_.holdAfter = 6;
  EXPECT_TRUE(run(program(), "clocked", {}, testChild({"exit", "0"})).ok());
  ASSERT_TRUE(waitFor([&] { return hooks_.waits().size() == 6; }, kManyStarts));
  EXPECT_EQ(hooks_.waits(), (std::vector<seconds>{seconds(1), seconds(2), seconds(1), seconds(2),
                                                  seconds(4), seconds(8)}));
  // An exit status of 0 is no reason to leave the child ended: it is started again like a failed
  // one.
  EXPECT_EQ(restartLines("clocked").front(), "clocked stopped (<nil>); starting it again in 1s");
}

TEST_F(Supervisor, RetriesAMissingProgramWithTheStartFailureAsTheReason) {
  hooks_.holdAfter = 3;
  // Nothing exists at this path, so each launch fails without a process. The supervisor treats
  // that like a child that ended at once, and the waits grow in the same way.
  const std::string missing = platform::joinPath({values().appDir, "missing.exe"});
  EXPECT_TRUE(run(program(), "ghost", {}, {missing, "-I"}).ok());
  ASSERT_TRUE(waitFor([&] { return hooks_.waits().size() == 3; }));
  const auto lines = restartLines("ghost");
  ASSERT_EQ(lines.size(), 3u);
  const char* waits[] = {"1s", "2s", "4s"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    // Only the path and the end of the line are compared, because the system's own wording of the
    // failure stands between them.
    EXPECT_NE(lines[i].find(missing), std::string::npos);
    EXPECT_EQ(lines[i].find("exit status"), std::string::npos);
    EXPECT_TRUE(lines[i].ends_with(std::string("); starting it again in ") + waits[i]));
  }
}

TEST_F(Supervisor, RunsAChildWhoseLogCannotBeOpenedWithItsOutputDiscarded) {
  hooks_.holdAfter = 2;
  // A folder where the log file should be cannot be opened as a file.
  ASSERT_TRUE(platform::makeDirs(logPath("blocked")).ok());
  // With the output discarded, the log can't show that the child ran; the file it writes here
  // does.
  pidfileInTestingDir_ = platform::joinPath({values().dataDir, "blocked.pid"});
  EXPECT_TRUE(
      run(program(), "blocked", {}, testChild({"pidfile", pidfileInTestingDir_, "exit", "3"}))
          .ok());
  ASSERT_TRUE(waitFor([&] { return hooks_.waits().size() == 2; }));
  // The child ran both times; its end, not the log, is what the restart lines report.
  EXPECT_EQ(hooks_.starts(), 2);
  EXPECT_TRUE(platform::exists(pidfileInTestingDir_));
  const auto lines = restartLines("blocked");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "blocked stopped (exit status 3); starting it again in 1s");
  // The reason, once per start.
  EXPECT_EQ(countLogLines("blocked runs with its output discarded: "), 2);
  for (const auto& line : logLines()) {
    if (line.rfind("blocked runs with", 0) == 0) {
      EXPECT_NE(line.find("blocked.log"), std::string::npos) << line;
    }
  }
}

TEST_F(Supervisor, MakesTheLogsFolderAgainWhenItHasGone) {
  hooks_.holdAfter = 1;
  // SetUp has made this folder, so it has to be removed again to make the supervisor create it on
  // the way to opening the log.
  ASSERT_TRUE(platform::removeAll(platform::joinPath({values().dataDir, "logs"})).ok());
  EXPECT_TRUE(run(program(), "tidied", {}, testChild({"print", "still logged"})).ok());
  ASSERT_TRUE(waitFor([&] { return hooks_.waits().size() == 1; }));
  EXPECT_EQ(childLog("tidied"), "still logged\n");
  EXPECT_EQ(countLogLines("output discarded"), 0);
}

TEST_F(Supervisor, EmptiesTheLogBeforeAStartOnlyWhenItIsOverFiveMebibytes) {
  struct Case {
    std::uint64_t size;
    std::uint64_t after;
  };
  // The limit is 5 * 1024 * 1024 = 5242880 bytes, and the child adds the six bytes of "hello\n". A
  // log of exactly that size is kept and grows to 5242886; one byte more and it is emptied first,
  // which leaves 6. The small log grows from 100 to 106.
  const Case cases[] = {{5242880, 5242880 + 6}, {5242881, 6}, {100, 106}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string name = "sized" + std::to_string(n++);
    ASSERT_TRUE(platform::writeFile(logPath(name), std::string(c.size, 'x')).ok());
    // A new fake for each case, so that its count of delays starts from zero and the wait for one
    // delay refers to this child.
    FakeEnv hooks;
    hooks.holdAfter = 1;
    useEnv(hooks);
    EXPECT_TRUE(run(program(), name, {}, testChild({"print", "hello"})).ok());
    ASSERT_TRUE(waitFor([&] { return hooks.waits().size() == 1; }));
    const std::string text = childLog(name);
    EXPECT_EQ(text.size(), c.after);
    EXPECT_TRUE(text.ends_with("hello\n"));
    // The supervisor is held in a delay of this case's `hooks`, so it must be stopped and have
    // ended before `hooks` goes out of scope.
    stopProc(program(), name);
    ASSERT_TRUE(waitForSupervisorsToEnd(program(), name, std::chrono::seconds(10)));
  }
}

TEST_F(Supervisor, GivesTheChildItsEnvironmentFolderAndArguments) {
  hooks_.holdAfter = 1;
  {
    // Both variables must stay set until the first delay is seen: the supervisor launches the
    // child on its own, possibly after run has returned, and a child launched after this block
    // would not inherit them.
    kelmot::testing::ScopedEnv inherited("KELMOT_SUPERVISE_INHERITED", "from parent");
    kelmot::testing::ScopedEnv boxPort("BOX_PORT", "1111");
    EXPECT_TRUE(
        run(program(), "envy",
            {"BOX_PORT=2222", "KELMOT_SUPERVISE_EXTRA=a b", "KELMOT_SUPERVISE_EXTRA=last wins"},
            testChild({"env", "cwd", "args", "stderr", "to stderr"}))
            .ok());
    ASSERT_TRUE(waitFor([&] { return hooks_.waits().size() == 1; }));
  }

  const std::string out = childLog("envy");
  EXPECT_EQ(count(out, "\nKELMOT_SUPERVISE_INHERITED=from parent\n"), 1) << out;
  // Searched without a leading line break, so a leftover BOX_PORT=1111 from the parent would make
  // the count 2. The next check, tied to a whole line, shows that the value given to run is the
  // one that stayed. The repeated KELMOT_SUPERVISE_EXTRA is checked in the same way.
  EXPECT_EQ(count(out, "BOX_PORT="), 1) << out;
  EXPECT_EQ(count(out, "\nBOX_PORT=2222\n"), 1) << out;
  EXPECT_EQ(count(out, "KELMOT_SUPERVISE_EXTRA="), 1) << out;
  EXPECT_EQ(count(out, "\nKELMOT_SUPERVISE_EXTRA=last wins\n"), 1) << out;
  EXPECT_NE(out.find("\n" + values().dataDir + "\n"), std::string::npos) << out;
  // The child prints its own arguments one to a line, so this run of lines shows that they arrived
  // complete and in order.
  EXPECT_NE(out.find("env\ncwd\nargs\nstderr\nto stderr\n"), std::string::npos) << out;
  EXPECT_NE(out.find("to stderr\n"), std::string::npos) << out;
}

TEST_F(Supervisor, KeepsTheFirstCommandWhenANameIsRunTwice) {
  hooks_.holdAfter = 1;
  EXPECT_TRUE(
      run(program(), "twice", {"WHICH=first"}, testChild({"print", "first", "sleep", "600000"}))
          .ok());
  // A second run of a registered name reports success but changes nothing: no second process, and
  // the stored command stays the first. To change the command, the name has to be stopped first.
  EXPECT_TRUE(
      run(program(), "twice", {"WHICH=second"}, testChild({"print", "second", "sleep", "600000"}))
          .ok());
  ASSERT_TRUE(waitFor([&] { return childLog("twice").find("first\n") != std::string::npos; }));
  {
    const auto cmd = program().state.command("twice");
    ASSERT_TRUE(cmd.has_value());
    EXPECT_EQ(cmd->argv, testChild({"print", "first", "sleep", "600000"}));
  }
  EXPECT_EQ(hooks_.starts(), 1);
  EXPECT_EQ(childLog("twice").find("second"), std::string::npos);
}

TEST_F(Supervisor, StopEndsARunningChildAndWritesNoRestartLine) {
  const std::string port = testing::freePort();
  EXPECT_TRUE(run(program(), "sleeper", {},
                  testChild({"listen", port, "print", "listening", "sleep", "600000"}))
                  .ok());
  ASSERT_TRUE(
      waitFor([&] { return childLog("sleeper").find("listening\n") != std::string::npos; }));
  // Shows that the child really holds the port; without this, finding it free after the stop would
  // prove nothing.
  EXPECT_FALSE(portIsFree(port));

  stopProc(program(), "sleeper");
  { EXPECT_FALSE(program().state.isRegistered("sleeper")); }
  // The port is tried only after the supervisor has ended, so a child still on its way out can't
  // make the check fail.
  ASSERT_TRUE(waitForSupervisorsToEnd(program(), "sleeper", std::chrono::seconds(10)));
  EXPECT_TRUE(portIsFree(port));
  EXPECT_TRUE(restartLines("sleeper").empty());
  EXPECT_EQ(hooks_.starts(), 1);
  EXPECT_TRUE(hooks_.waits().empty());
}

TEST_F(Supervisor, StopDuringTheDelayEndsTheSupervisorAtOnce) {
  // The fake holds every delay until the stop; only the stop can end this one.
  hooks_.holdAfter = 1;
  EXPECT_TRUE(run(program(), "waiting", {}, testChild({"exit", "1"})).ok());
  ASSERT_TRUE(waitFor([&] { return hooks_.waits().size() == 1; }));
  stopProc(program(), "waiting");
  EXPECT_TRUE(waitForSupervisorsToEnd(program(), "waiting", std::chrono::seconds(5)));
  EXPECT_EQ(hooks_.starts(), 1);
  // This one line was written when the child ended, before the delay began; the stop adds none.
  EXPECT_EQ(restartLines("waiting").size(), 1u);
}

TEST_F(Supervisor, StopOfANameNotRegisteredChangesNothing) {
  hooks_.holdAfter = 1;
  EXPECT_TRUE(run(program(), "kept", {}, testChild({"sleep", "600000"})).ok());
  stopProc(program(), "other");
  stopProc(program(), "other");
  EXPECT_TRUE(program().state.isRegistered("kept"));
  // Stopping an unknown name must not create an entry for it.
  EXPECT_FALSE(program().state.isRegistered("other"));
}

TEST_F(Supervisor, StopThatLandsDuringAStartEndsTheNewProcessBeforeItRuns) {
  auto process = std::make_shared<FakeProcess>();
  std::thread stopper;
  // stopProc waits for a start in flight, and this callback is part of one, so it is called on a
  // second thread; called here it would wait for itself. The callback returns its process only
  // once the name is off the register, so the supervisor gets a new process for a child that is
  // already stopped.
  hooks_.start = [&](const platform::Command&) -> Result<std::shared_ptr<platform::Process>> {
    // The stop arrives while the process is being created: it finds nothing to end yet.
    stopper = std::thread([this] { stopProc(program(), "racy"); });
    waitFor([this] { return !program().state.isRegistered("racy"); });
    return std::shared_ptr<platform::Process>(process);
  };
  EXPECT_TRUE(run(program(), "racy", {}, testChild({"sleep", "600000"})).ok());
  ASSERT_TRUE(waitFor([&] { return process->killed(); }));
  ASSERT_TRUE(waitForSupervisorsToEnd(program(), "racy", std::chrono::seconds(10)));
  stopper.join();
  // A new process doesn't run until it is resumed, so one that was killed without a resume has
  // done no work.
  EXPECT_FALSE(process->resumed());
  EXPECT_TRUE(restartLines("racy").empty());
}

TEST_F(Supervisor, StopWaitsForAStartInFlightSoExitingRightAfterLeavesNoChild) {
  auto process = std::make_shared<FakeProcess>();
  // `entered` tells the test that the launch has begun, and `released` keeps it unfinished until
  // the test has seen the stop take effect.
  kelmot::testing::Latch entered, released;
  hooks_.start = [&](const platform::Command&) -> Result<std::shared_ptr<platform::Process>> {
    entered.open();
    released.wait();
    return std::shared_ptr<platform::Process>(process);
  };
  EXPECT_TRUE(run(program(), "inflight", {}, testChild({"sleep", "600000"})).ok());
  entered.wait();
  bool killedWhenStopReturned = false;
  std::thread stopper([&] {
    stopProc(program(), "inflight");
    // Read right after stopProc returns, because the point is what is already true then: a program
    // that exits at that moment leaves no child. The plain bool is enough, as the test reads it
    // only after the join.
    killedWhenStopReturned = process->killed();
  });
  // The name goes off the register while the launch is still blocked, so stopProc unregisters
  // first and waits afterwards. Releasing the launch before this point could let it finish ahead
  // of the stop.
  ASSERT_TRUE(waitFor([this] { return !program().state.isRegistered("inflight"); }));
  released.open();
  stopper.join();
  EXPECT_TRUE(killedWhenStopReturned);
  ASSERT_TRUE(waitForSupervisorsToEnd(program(), "inflight", std::chrono::seconds(10)));
  EXPECT_FALSE(process->resumed());
}

// The hand-over limits are kept on the program's clock, like its other timers: a supervisor
// that does not end holds the wait for it only until the Env's clock has passed the limit, an
// hour here, which the test steps through in moments.
TEST_F(Supervisor, TheWaitForASupervisorToEndKeepsTheEnvsClock) {
  auto process = std::make_shared<FakeProcess>();
  hooks_.start = [&](const platform::Command&) -> Result<std::shared_ptr<platform::Process>> {
    return std::shared_ptr<platform::Process>(process);
  };
  EXPECT_TRUE(run(program(), "held", {}, testChild({"sleep", "600000"})).ok());
  ASSERT_TRUE(waitFor([&] { return process->resumed(); }));
  // -1 while the wait goes on, then 1 if the supervisor ended or 0 if the limit passed first.
  std::atomic<int> ended{-1};
  std::thread waiter(
      [&] { ended = waitForSupervisorsToEnd(program(), "held", std::chrono::hours(1)) ? 1 : 0; });
  // Stepped on each look, so that the steps also come after the wait has read its deadline.
  const bool returned = waitFor([&] {
    hooks_.step(std::chrono::minutes(10));
    return ended != -1;
  });
  // Stopped only after `returned` is settled, so the stop can't be what ended the wait. It also
  // lets the waiter finish, and the join return, if the clock steps had no effect.
  stopProc(program(), "held");
  waiter.join();
  EXPECT_TRUE(returned) << "the wait kept the system's clock";
  EXPECT_EQ(ended, 0) << "the supervisor still runs, so the wait ends unfinished";
}

TEST_F(Supervisor, StopBetweenTheStopTestAndTheProcessCreationLeavesNoChildRunning) {
  auto process = std::make_shared<FakeProcess>();
  kelmot::testing::Latch entered, stopReturned;
  std::atomic<bool> startedAfterStop{false};
  // The expected order: this hook pauses, stopProc waits for the start, the pause runs out after
  // 500 ms, the process is made and then killed, and only then does stopProc return. Had stopProc
  // returned early, the test would open `stopReturned` during the pause, and the launch below
  // would find it open and set startedAfterStop.
  hooks_.preparing = [&] {
    entered.open();
    // Inside the start: the log is open and the command built, the process not yet made. A
    // stop that rightly waits for this start never returns while it lasts, so the pause is
    // bounded.
    stopReturned.waitFor(std::chrono::milliseconds(500));
  };
  hooks_.start = [&](const platform::Command&) -> Result<std::shared_ptr<platform::Process>> {
    if (stopReturned.isOpen()) startedAfterStop = true;
    return std::shared_ptr<platform::Process>(process);
  };
  EXPECT_TRUE(run(program(), "window", {}, testChild({"sleep", "600000"})).ok());
  ASSERT_TRUE(entered.waitFor(seconds(10)));
  stopProc(program(), "window");
  // The program may exit right here (the quit task does): nothing may be left to start.
  const bool killedWhenStopReturned = process->killed();
  stopReturned.open();
  ASSERT_TRUE(waitForSupervisorsToEnd(program(), "window", std::chrono::seconds(10)));
  EXPECT_FALSE(startedAfterStop);
  EXPECT_TRUE(killedWhenStopReturned);
  EXPECT_FALSE(process->resumed());
}

TEST_F(Supervisor, StopEndsTheChildTogetherWithTheProcessesItStarted) {
  const std::string pidfile = platform::joinPath({values().dataDir, "grandchild.pid"});
  EXPECT_TRUE(run(program(), "parent", {},
                  testChild({"spawn", pidfile, "print", "spawned", "sleep", "600000"}))
                  .ok());
  ASSERT_TRUE(waitFor([&] { return childLog("parent").find("spawned\n") != std::string::npos; }));
  // The file can exist before the number is in it, so the wait is for text and not just for the
  // file; std::stol throws on an empty string.
  ASSERT_TRUE(waitFor([&] {
    auto text = platform::readFile(pidfile);
    return text && !text->empty();
  }));
  const long grandchild = std::stol(platform::readFile(pidfile).value());
  // The grandchild must be alive before the stop, or its absence afterwards would say nothing
  // about what the stop did.
  ASSERT_TRUE(platform::identifyProcess(grandchild));
  stopProc(program(), "parent");
  ASSERT_TRUE(waitForSupervisorsToEnd(program(), "parent", std::chrono::seconds(10)));
  EXPECT_TRUE(waitFor([&] { return !platform::identifyProcess(grandchild); }));
}

TEST_F(Supervisor, RunRightAfterStopStartsOnceTheOldProcessHasFreedItsPort) {
  const std::string port = testing::freePort();
  const auto argv = testChild({"listen", port, "print", "bound", "sleep", "600000"});
  EXPECT_TRUE(run(program(), "porter", {}, argv).ok());
  ASSERT_TRUE(waitFor([&] { return count(childLog("porter"), "bound\n") == 1; }));
  // The log is kept from one start to the next, so the lines add up: the second child makes the
  // count 2, the fourth makes it 4.
  for (int round = 2; round <= 4; ++round) {
    SCOPED_TRACE(round);
    stopProc(program(), "porter");
    EXPECT_TRUE(run(program(), "porter", {}, argv).ok());
    ASSERT_TRUE(waitFor([&] { return count(childLog("porter"), "bound\n") == round; }));
  }
  // A child started while the old one still held the port would fail to listen and end, which
  // would leave a restart line. None means that each new child got the port at its first try.
  EXPECT_TRUE(restartLines("porter").empty());
  EXPECT_EQ(countLogLines("exit status 7"), 0);
}

}  // namespace
}  // namespace kelmot::supervise

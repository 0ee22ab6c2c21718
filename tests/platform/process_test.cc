#include "platform/process.h"
#include "platform/append_file.h"
#include "platform/files.h"
#include "platform/process_identity.h"
#include "platform/random.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "scoped_env.h"
#include "wait_for.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "proc_reader.h"
#endif

namespace kelmot::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Command childCommand(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
  Command command;
  command.argv.push_back(KELMOT_TEST_CHILD);
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = std::move(env);
  return command;
}

// Runs the test child with `args`, its output going to a log file, and returns that output.
class ProcessTest : public ::testing::Test {
 protected:
  std::shared_ptr<Process> startLogged(const Command& command) {
    auto log = AppendFile::open(logPath());
    EXPECT_TRUE(log.ok());
    if (!log) return nullptr;
    auto process = Process::start(command, &*log);
    EXPECT_TRUE(process.ok()) << process.error().message();
    return process.ok() ? *process : nullptr;
  }

  // Starts, waits and returns the log's content.
  std::string runLogged(const Command& command, ExitStatus* status = nullptr) {
    auto process = startLogged(command);
    if (!process) return "<no start>";
    process->resume();
    const ExitStatus end = process->wait();
    if (status) *status = end;
    return readFile(logPath()).value();
  }

  std::string logPath() const { return dir_.join("child.log"); }

  testing::TempDir dir_;
};

TEST_F(ProcessTest, ReportsTheExitCode) {
  for (unsigned long code : {0UL, 1UL, 3UL, 255UL}) {
    SCOPED_TRACE(code);
    ExitStatus status;
    runLogged(childCommand({"exit", std::to_string(code)}), &status);
    EXPECT_EQ(status.code, code);
    EXPECT_EQ(status.signal, 0);
  }
}

TEST_F(ProcessTest, WritesOutputAndErrorsToTheLogInOrderAfterWhatWasThere) {
  ASSERT_TRUE(writeFile(logPath(), "earlier\n").ok());
  const std::string log =
      runLogged(childCommand({"print", "one", "stderr", "two", "print", "three"}));
  EXPECT_EQ(log, "earlier\none\ntwo\nthree\n");
}

TEST_F(ProcessTest, GetsExactlyTheGivenEnvironment) {
  testing::ScopedEnv own("KELMOT_PARENT_ONLY", "parent");
  const std::string log =
      runLogged(childCommand({"env"}, {"KELMOT_A=1", "KELMOT_B=two words", "X=="}));
  const std::string want = "KELMOT_A=1\nKELMOT_B=two words\nX==\n";
#if defined(_WIN32)
  // Wine adds entries of its own after the given ones.
  EXPECT_EQ(log.substr(0, want.size()), want);
  EXPECT_EQ(log.find("KELMOT_PARENT_ONLY"), std::string::npos);
#else
  EXPECT_EQ(log, want);
#endif
}

TEST_F(ProcessTest, PassesEachArgumentAsOne) {
  // The child lists all its arguments, then ends at the "exit" among them.
  const std::string log = runLogged(
      childCommand({"args", "exit", "0", "two words", "", "say \"hi\"", "back\\slash\\"}));
  EXPECT_EQ(log, "args\nexit\n0\ntwo words\n\nsay \"hi\"\nback\\slash\\\n");
}

TEST_F(ProcessTest, RunsInTheGivenWorkingFolder) {
  const std::string work = dir_.join("work folder");
  ASSERT_TRUE(makeDirs(work).ok());
  Command command = childCommand({"cwd"});
  command.workDir = work;
  const std::string log = runLogged(command);
  EXPECT_EQ(std::filesystem::canonical(log.substr(0, log.size() - 1)),
            std::filesystem::canonical(work));
}

TEST_F(ProcessTest, ReadsTheNullDeviceAsInput) {
  EXPECT_EQ(runLogged(childCommand({"stdin"})), "stdin 0\n");
}

TEST_F(ProcessTest, DiscardsOutputWithoutALogFile) {
  auto process = Process::start(childCommand({"print", "lost", "exit", "5"}), nullptr);
  ASSERT_TRUE(process.ok()) << process.error().message();
  (*process)->resume();
  EXPECT_EQ((*process)->wait().code, 5UL);
}

TEST_F(ProcessTest, WaitForGivesUpAfterTheTimeoutAndKillEndsTheChild) {
  auto process = startLogged(childCommand({"sleep", "60000"}));
  ASSERT_TRUE(process);
  process->resume();
  EXPECT_FALSE(process->waitFor(milliseconds(50)));
  process->kill();
  EXPECT_TRUE(process->waitFor(seconds(10)));
#if !defined(_WIN32)
  EXPECT_EQ(exitText(process->wait()), "signal: killed");
#endif
}

TEST_F(ProcessTest, WaitersOnSeveralThreadsAllSeeTheEnd) {
  auto process = startLogged(childCommand({"sleep", "100", "exit", "7"}));
  ASSERT_TRUE(process);
  process->resume();
  std::vector<std::thread> watchers;
  std::vector<int> ended(3, 0);
  for (int& flag : ended) {
    watchers.emplace_back([&process, &flag] { flag = process->waitFor(seconds(10)) ? 1 : 0; });
  }
  EXPECT_EQ(process->wait().code, 7UL);
  for (auto& t : watchers) t.join();
  EXPECT_EQ(ended, std::vector<int>(3, 1));
}

TEST_F(ProcessTest, KillAfterTheEndIsHarmless) {
  auto process = startLogged(childCommand({"exit", "2"}));
  ASSERT_TRUE(process);
  process->resume();
  EXPECT_EQ(process->wait().code, 2UL);
  process->kill();
  process->kill();
  EXPECT_TRUE(process->waitFor(milliseconds(0)));
  EXPECT_EQ(process->wait().code, 2UL);
}

TEST(RunAndCapture, CollectsOutputAndErrorsInOrder) {
  const Captured captured =
      runAndCapture(childCommand({"print", "a", "stderr", "b", "print", "c", "stderr", "d"}));
  EXPECT_TRUE(captured.status.ok());
  EXPECT_EQ(captured.output, "a\nb\nc\nd\n");
}

TEST(RunAndCapture, ANonZeroExitIsTheFailure) {
  const Captured captured = runAndCapture(childCommand({"print", "partial", "exit", "4"}));
  ASSERT_FALSE(captured.status.ok());
  EXPECT_EQ(captured.status.error().message(), "exit status 4");
  EXPECT_EQ(captured.output, "partial\n");
}

TEST(RunAndCapture, InputIsTheNullDevice) {
  EXPECT_EQ(runAndCapture(childCommand({"stdin"})).output, "stdin 0\n");
}

#if !defined(_WIN32)

// Descriptors this process holds without close-on-exec, as another thread or a library
// might open them.
class LeakyDescriptors {
 public:
  LeakyDescriptors() {
    fds_.push_back(open("/dev/null", O_RDONLY));
    int p[2];
    if (pipe(p) == 0) fds_.insert(fds_.end(), {p[0], p[1]});
  }
  ~LeakyDescriptors() {
    for (int fd : fds_) close(fd);
  }
  std::size_t count() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

TEST_F(ProcessTest, InheritsOnlyTheStandardDescriptors) {
  LeakyDescriptors leaky;
  ASSERT_EQ(leaky.count(), 3u);
  EXPECT_EQ(runLogged(childCommand({"fds"})), "fd 0\nfd 1\nfd 2\n");
  EXPECT_EQ(runAndCapture(childCommand({"fds"})).output, "fd 0\nfd 1\nfd 2\n");
}

TEST(ProcessStart, FailureNamesTheProgramAndTheReason) {
  testing::TempDir dir;
  const std::string notExecutable = dir.join("python.exe");
  ASSERT_TRUE(writeFile(notExecutable, "#!/bin/sh\n").ok());
  struct Case {
    Command command;
    std::string want;
  } cases[] = {
      {{{"/nonexistent/python.exe", "-I"}, {}, "", true, ""},
       "fork/exec /nonexistent/python.exe: no such file or directory"},
      {{{notExecutable}, {}, "", true, ""}, "fork/exec " + notExecutable + ": permission denied"},
      {{{KELMOT_TEST_CHILD}, {}, "/nonexistent/folder", true, ""},
       "chdir /nonexistent/folder: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // A held start meets a program that cannot run only once released; the supervisor's
    // outcome text is the same either way.
    auto process = Process::start(c.command, nullptr);
    std::string got;
    if (!process) {
      got = process.error().message();
    } else {
      (*process)->resume();
      got = exitText((*process)->wait());
    }
    EXPECT_EQ(got, c.want);
    const Captured captured = runAndCapture(c.command);
    ASSERT_FALSE(captured.status.ok());
    EXPECT_EQ(captured.status.error().message(), c.want);
  }
}

TEST_F(ProcessTest, KillEndsTheChildWithSigkill) {
  auto process = startLogged(childCommand({"pidfile", dir_.join("pid"), "sleep", "60000"}));
  ASSERT_TRUE(process);
  process->resume();
  ASSERT_TRUE(testing::waitFor([&] {
    auto pid = readFile(dir_.join("pid"));
    return pid.ok() && *pid == std::to_string(process->id());
  }));
  process->kill();
  const ExitStatus status = process->wait();
  EXPECT_EQ(status.signal, 9);
  EXPECT_EQ(exitText(status), "signal: killed");
}

// The mask of the signals a "signals" line of the test child names ("SigIgn:\t0000…1000").
unsigned long long maskOf(const std::string& output, const std::string& field) {
  const std::size_t at = output.find(field + ":");
  if (at == std::string::npos) return ~0ULL;
  return std::stoull(output.substr(at + field.size() + 1), nullptr, 16);
}

TEST_F(ProcessTest, AChildRunsWithEverySignalsDefaultAndNoneBlockedWhateverTheProgramSet) {
  // As the program has it: SIGPIPE ignored, and the stop signals blocked in every thread.
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &before);
  sigset_t stops, mask;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stops, &mask);
  const std::string held = runLogged(childCommand({"signals"}));
  const std::string captured = runAndCapture(childCommand({"signals"})).output;
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  sigaction(SIGPIPE, &before, nullptr);
  for (const std::string& output : {held, captured}) {
    EXPECT_EQ(maskOf(output, "SigBlk"), 0ULL) << output;
    EXPECT_EQ(maskOf(output, "SigIgn"), 0ULL) << output;
  }
}

TEST_F(ProcessTest, AHeldChildThatEndedBeforeItsReleaseIsReleasedHarmlessly) {
  // Killed from outside, or by a stop that came between the stop test and the release: the
  // release then writes to a pipe nobody reads, which must not end this program.
  auto process = startLogged(childCommand({"sleep", "600000"}));
  ASSERT_TRUE(process);
  ::kill(static_cast<pid_t>(process->id()), SIGKILL);
  ASSERT_TRUE(process->waitFor(seconds(10)));
  process->resume();
  EXPECT_EQ(exitText(process->wait()), "signal: killed");
}

// The console's listening socket must not stay with a child that is stopped or held up in
// its first steps: the program's next start would take itself for a second copy.
TEST(HeldChild, HoldsNoDescriptorOfTheProgramFromItsFirstStepOn) {
  auto starter = Process::start(childCommand({"heldstart"}), nullptr);
  ASSERT_TRUE(starter.ok()) << starter.error().message();
  (*starter)->resume();
  struct EndAtExit {
    std::shared_ptr<Process> starter;
    long held = 0;
    ~EndAtExit() {
      // The held child is the starter's, never reaped by it: ended by its id, checked again.
      if (held > 0) ::kill(static_cast<pid_t>(held), SIGKILL);
      starter->kill();
      (void)starter->wait();
    }
  } endAtExit{*starter};
  long held = 0;
  ASSERT_TRUE(testing::waitFor([&] {
    for (long pid : testing::allPids()) {
      const auto stat = testing::statOf(pid);
      if (stat && stat->parent == (*starter)->id() && stat->state == 'T') held = pid;
    }
    return held != 0;
  })) << "the held child never stopped at its set-up";
  endAtExit.held = held;
  std::vector<std::string> sockets;
  for (const auto& entry : std::filesystem::directory_iterator(testing::procPath(held, "fd"))) {
    const std::string target = std::filesystem::read_symlink(entry.path()).string();
    if (target.rfind("socket:", 0) == 0) sockets.push_back(entry.path().filename().string());
  }
  EXPECT_TRUE(sockets.empty()) << "the held child still holds the listening socket";
}

TEST(RunAndCapture, ReportsTheSignalThatEndedTheChild) {
  Command command;
  command.argv = {"/bin/sh", "-c", "echo before; kill -TERM $$"};
  const Captured captured = runAndCapture(command);
  ASSERT_FALSE(captured.status.ok());
  EXPECT_EQ(captured.status.error().message(), "signal: terminated");
  EXPECT_EQ(captured.output, "before\n");
}

#endif

// Group stops and identities: a child that starts a grandchild, as a family server that runs
// its real server as a process of its own would.
class ProcessGroupTest : public ProcessTest {
 protected:
  // Starts the test child that starts a grandchild, in a job of its own name on Windows, and
  // returns it once the grandchild has written its id.
  std::shared_ptr<Process> startWithGrandchild() {
    // The pause puts the grandchild's start in a later tick of the system's process clock
    // (10 ms on Linux), so that its identity differs from the child's by more than the id.
    Command command =
        childCommand({"sleep", "30", "spawn", grandchildPidFile(), "sleep", "600000"});
    command.group = group_;
    auto process = startLogged(command);
    if (process) process->resume();
    EXPECT_TRUE(testing::waitFor([&] { return grandchildId() > 0; }));
    return process;
  }

  std::string grandchildPidFile() const { return dir_.join("grandchild.pid"); }

  // The name of the child's job on Windows.
  const std::string group_ = "kelmot-test-" + randomBytesHex();

  long grandchildId() const {
    auto text = readFile(grandchildPidFile());
    if (!text || text->empty()) return 0;
    return std::stol(*text);
  }

  bool runs(long id) const { return identifyProcess(id).has_value(); }

  static std::string randomBytesHex() {
    auto bytes = randomBytes(8);
    std::string hex;
    for (unsigned char c : bytes.value()) {
      const char* digits = "0123456789abcdef";
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    return hex;
  }
};

TEST_F(ProcessGroupTest, KillEndsTheChildAndEverythingItStarted) {
  auto process = startWithGrandchild();
  ASSERT_TRUE(process);
  const long grandchild = grandchildId();
  ASSERT_TRUE(runs(grandchild));
  process->kill();
  (void)process->wait();
  EXPECT_TRUE(testing::waitFor([&] { return !runs(grandchild); }));
}

// A family server that ends by itself must not leave a worker holding the port behind.
TEST_F(ProcessGroupTest, AChildThatEndsByItselfTakesWhatItStartedWithIt) {
  Command command = childCommand({"spawn", grandchildPidFile(), "sleep", "100", "exit", "3"});
  command.group = group_;
  auto process = startLogged(command);
  ASSERT_TRUE(process);
  process->resume();
  ASSERT_TRUE(testing::waitFor([&] { return grandchildId() > 0; }));
  const long grandchild = grandchildId();
  EXPECT_EQ(process->wait().code, 3u);
  EXPECT_TRUE(testing::waitFor([&] { return !runs(grandchild); }));
}

TEST_F(ProcessGroupTest, IdentityNamesTheProcessByItsStartUntilTheEnd) {
  auto process = startWithGrandchild();
  ASSERT_TRUE(process);
  const auto identity = process->identity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->id, process->id());
  EXPECT_FALSE(identity->started.empty());
#if !defined(_WIN32)
  // Without the boot, the same id and start ticks would come again after a reboot.
  EXPECT_EQ(identity->boot.size(), 36u) << identity->boot;
#endif
  EXPECT_EQ(identifyProcess(process->id()), identity);
  // The grandchild runs the same program but started later: another process.
  const auto grandchild = identifyProcess(grandchildId());
  ASSERT_TRUE(grandchild);
  EXPECT_NE(grandchild, identity);

  process->kill();
  (void)process->wait();
  EXPECT_FALSE(process->identity());
  EXPECT_FALSE(identifyProcess(process->id()));
}

TEST_F(ProcessGroupTest, EndEarlierChildEndsOnlyTheSameProcessAndItsGroup) {
  auto process = startWithGrandchild();
  ASSERT_TRUE(process);
  const auto identity = process->identity();
  ASSERT_TRUE(identity);

  struct Case {
    const char* what;
    ProcessIdentity who;
  };
  ProcessIdentity later = *identity;
  later.started += "1";
  ProcessIdentity otherBoot = *identity;
  otherBoot.boot += "0";
  ProcessIdentity otherId = *identity;
  otherId.id = grandchildId();
  const Case strangers[] = {
      {"another start time", later},
      {"another boot", otherBoot},
      {"another process's id", otherId},
  };
  for (const Case& c : strangers) {
    SCOPED_TRACE(c.what);
    // Even with the child's own job named, nothing is ended for a record that fails a check.
    EXPECT_FALSE(endEarlierChild(c.who, group_, milliseconds(200)));
    EXPECT_FALSE(process->waitFor(milliseconds(0)));
    EXPECT_TRUE(runs(grandchildId()));
  }

  EXPECT_TRUE(endEarlierChild(*identity, group_, seconds(5)));
  EXPECT_TRUE(process->waitFor(seconds(5)));
  EXPECT_TRUE(testing::waitFor([&] { return !runs(grandchildId()); }));
}

TEST_F(ProcessGroupTest, EndEarlierChildEndsTheTreeOnceItsStarterHasLetGo) {
  // As after a crash: the program that started the child holds nothing of it any more.
  auto process = startWithGrandchild();
  ASSERT_TRUE(process);
  const auto identity = process->identity();
  ASSERT_TRUE(identity);
  const long grandchild = grandchildId();
  process.reset();
  ASSERT_TRUE(runs(identity->id));

  EXPECT_TRUE(endEarlierChild(*identity, group_, seconds(5)));
  EXPECT_TRUE(testing::waitFor([&] { return !runs(identity->id); }));
  EXPECT_TRUE(testing::waitFor([&] { return !runs(grandchild); }));
}

// A held child: recorded first, run only once released, gone unrun when its starter lets go.
TEST_F(ProcessTest, AHeldChildRunsOnlyOnceReleasedAndKeepsItsIdentityThrough) {
  const std::string ran = dir_.join("ran");
  auto process = startLogged(childCommand({"pidfile", ran, "sleep", "600000"}));
  ASSERT_TRUE(process);
  const auto held = process->identity();
  ASSERT_TRUE(held);
  // Nothing of the program has run: it would have written its id first thing.
  EXPECT_FALSE(process->waitFor(std::chrono::milliseconds(300)));
  EXPECT_FALSE(exists(ran));

  process->resume();
  ASSERT_TRUE(testing::waitFor([&] { return exists(ran); }));
  // The program changed at exec (a launcher does so too); the identity did not.
  EXPECT_EQ(identifyProcess(process->id()), held);
  process->kill();
  (void)process->wait();
}

TEST_F(ProcessTest, AHeldChildWhoseStarterLetsGoNeverRunsItsProgram) {
  const std::string ran = dir_.join("ran");
  auto process = startLogged(childCommand({"pidfile", ran, "sleep", "600000"}));
  ASSERT_TRUE(process);
  const long id = process->id();
  ASSERT_TRUE(identifyProcess(id));
#if defined(_WIN32)
  // A suspended child is left for the next start's clean-up; here the test ends it.
  process->kill();
#endif
  process.reset();
  EXPECT_TRUE(testing::waitFor([&] { return !identifyProcess(id); }));
  EXPECT_FALSE(exists(ran));
}

// The decision alone, with made-up answers from the system: the part that keeps init, the
// program, its parent, strangers and other accounts safe is tested without signalling anyone.
TEST(PlanEarlierChildEnd, EndsOnlyTheVerySameProcessOfOursAndItsGroupOnlyThen) {
  const ProcessIdentity who{500, "8812345", "5f1c"};
  RecordedProcessFacts base;
  base.self = 100;
  base.parent = 99;
  base.now = who;
  base.ours = true;
  const EarlierChildEnd none{false, false}, alone{true, false}, withGroup{true, true};
  struct Case {
    const char* what;
    ProcessIdentity who;
    std::function<void(RecordedProcessFacts&)> change;
    long systemIds;
    EarlierChildEnd want;
  };
  const auto same = [](RecordedProcessFacts&) {};
  const auto leads = [](RecordedProcessFacts& f) { f.leadsItsGroup = true; };
  const auto asNow = [](ProcessIdentity id) {
    return [id](RecordedProcessFacts& f) {
      f.now = id;
      f.leadsItsGroup = true;
    };
  };
  const Case cases[] = {
      {"the same process, leading its group", who, leads, 1, withGroup},
      {"the same process, in a group it no longer leads", who, same, 1, alone},
      {"the same process, in this program's group", who,
       [](RecordedProcessFacts& f) { f.leadsItsGroup = f.inOurGroup = true; }, 1, alone},
      {"the same process, in the named job", who,
       [](RecordedProcessFacts& f) { f.inNamedJob = true; }, 4, withGroup},
      // kill(-1) would reach every process: init leading its own group is never ended.
      {"init, leading its group", {1, "1", "5f1c"}, asNow({1, "1", "5f1c"}), 1, none},
      {"id 0", {0, "1", "5f1c"}, asNow({0, "1", "5f1c"}), 1, none},
      {"id -1", {-1, "1", "5f1c"}, asNow({-1, "1", "5f1c"}), 1, none},
      {"the System process", {4, "1", ""}, asNow({4, "1", ""}), 4, none},
      {"this program", {100, "7", "5f1c"}, asNow({100, "7", "5f1c"}), 1, none},
      {"its parent", {99, "7", "5f1c"}, asNow({99, "7", "5f1c"}), 1, none},
      {"gone", who, [](RecordedProcessFacts& f) { f.now.reset(); }, 1, none},
      {"another process under the id", who, asNow({500, "8812399", "5f1c"}), 1, none},
      {"the same id and start in another boot", who, asNow({500, "8812345", "77aa"}), 1, none},
      // Another session's or account's process is not ended, nor its job, whatever the name.
      {"another account's, in the named job", who,
       [](RecordedProcessFacts& f) {
         f.ours = false;
         f.inNamedJob = true;
       },
       4, none},
      {"another account's, leading its group", who,
       [](RecordedProcessFacts& f) {
         f.ours = false;
         f.leadsItsGroup = true;
       },
       1, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordedProcessFacts facts = base;
    c.change(facts);
    EXPECT_EQ(planEarlierChildEnd(c.who, facts, c.systemIds), c.want);
  }
}

}  // namespace
}  // namespace kelmot::platform

#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "scoped_env.h"
#include "wait_for.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kelmot::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Command ChildCommand(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
  Command command;
  command.argv.push_back(KELMOT_TEST_CHILD);
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = std::move(env);
  return command;
}

// Runs the test child with `args`, its output going to a log file, and returns that output.
class ProcessTest : public ::testing::Test {
 protected:
  std::shared_ptr<Process> StartLogged(const Command& command) {
    auto log = AppendFile::Open(LogPath());
    EXPECT_TRUE(log.ok());
    if (!log) return nullptr;
    auto process = Process::Start(command, &*log);
    EXPECT_TRUE(process.ok()) << process.error().message();
    return process.ok() ? *process : nullptr;
  }

  // Starts, waits and returns the log's content.
  std::string RunLogged(const Command& command, ExitStatus* status = nullptr) {
    auto process = StartLogged(command);
    if (!process) return "<no start>";
    process->Resume();
    const ExitStatus end = process->Wait();
    if (status) *status = end;
    return ReadFile(LogPath()).value();
  }

  std::string LogPath() const { return dir_.Join("child.log"); }

  testing::TempDir dir_;
};

TEST_F(ProcessTest, ReportsTheExitCode) {
  for (unsigned long code : {0UL, 1UL, 3UL, 255UL}) {
    SCOPED_TRACE(code);
    ExitStatus status;
    RunLogged(ChildCommand({"exit", std::to_string(code)}), &status);
    EXPECT_EQ(status.code, code);
    EXPECT_EQ(status.signal, 0);
  }
}

TEST_F(ProcessTest, WritesOutputAndErrorsToTheLogInOrderAfterWhatWasThere) {
  ASSERT_TRUE(WriteFile(LogPath(), "earlier\n").ok());
  const std::string log =
      RunLogged(ChildCommand({"print", "one", "stderr", "two", "print", "three"}));
  EXPECT_EQ(log, "earlier\none\ntwo\nthree\n");
}

TEST_F(ProcessTest, GetsExactlyTheGivenEnvironment) {
  testing::ScopedEnv own("KELMOT_PARENT_ONLY", "parent");
  const std::string log =
      RunLogged(ChildCommand({"env"}, {"KELMOT_A=1", "KELMOT_B=two words", "X=="}));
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
  const std::string log = RunLogged(
      ChildCommand({"args", "exit", "0", "two words", "", "say \"hi\"", "back\\slash\\"}));
  EXPECT_EQ(log, "args\nexit\n0\ntwo words\n\nsay \"hi\"\nback\\slash\\\n");
}

TEST_F(ProcessTest, RunsInTheGivenWorkingFolder) {
  const std::string work = dir_.Join("work folder");
  ASSERT_TRUE(MakeDirs(work).ok());
  Command command = ChildCommand({"cwd"});
  command.workDir = work;
  const std::string log = RunLogged(command);
  EXPECT_EQ(std::filesystem::canonical(log.substr(0, log.size() - 1)),
            std::filesystem::canonical(work));
}

TEST_F(ProcessTest, ReadsTheNullDeviceAsInput) {
  EXPECT_EQ(RunLogged(ChildCommand({"stdin"})), "stdin 0\n");
}

TEST_F(ProcessTest, DiscardsOutputWithoutALogFile) {
  auto process = Process::Start(ChildCommand({"print", "lost", "exit", "5"}), nullptr);
  ASSERT_TRUE(process.ok()) << process.error().message();
  (*process)->Resume();
  EXPECT_EQ((*process)->Wait().code, 5UL);
}

TEST_F(ProcessTest, WaitForGivesUpAfterTheTimeoutAndKillEndsTheChild) {
  auto process = StartLogged(ChildCommand({"sleep", "60000"}));
  ASSERT_TRUE(process);
  process->Resume();
  EXPECT_FALSE(process->WaitFor(milliseconds(50)));
  process->Kill();
  EXPECT_TRUE(process->WaitFor(seconds(10)));
#if !defined(_WIN32)
  EXPECT_EQ(ExitText(process->Wait()), "signal: killed");
#endif
}

TEST_F(ProcessTest, WaitersOnSeveralThreadsAllSeeTheEnd) {
  auto process = StartLogged(ChildCommand({"sleep", "100", "exit", "7"}));
  ASSERT_TRUE(process);
  process->Resume();
  std::vector<std::thread> watchers;
  std::vector<int> ended(3, 0);
  for (int& flag : ended) {
    watchers.emplace_back([&process, &flag] { flag = process->WaitFor(seconds(10)) ? 1 : 0; });
  }
  EXPECT_EQ(process->Wait().code, 7UL);
  for (auto& t : watchers) t.join();
  EXPECT_EQ(ended, std::vector<int>(3, 1));
}

TEST_F(ProcessTest, KillAfterTheEndIsHarmless) {
  auto process = StartLogged(ChildCommand({"exit", "2"}));
  ASSERT_TRUE(process);
  process->Resume();
  EXPECT_EQ(process->Wait().code, 2UL);
  process->Kill();
  process->Kill();
  EXPECT_TRUE(process->WaitFor(milliseconds(0)));
  EXPECT_EQ(process->Wait().code, 2UL);
}

TEST(RunAndCapture, CollectsOutputAndErrorsInOrder) {
  const Captured captured =
      RunAndCapture(ChildCommand({"print", "a", "stderr", "b", "print", "c", "stderr", "d"}));
  EXPECT_TRUE(captured.status.ok());
  EXPECT_EQ(captured.output, "a\nb\nc\nd\n");
}

TEST(RunAndCapture, ANonZeroExitIsTheFailure) {
  const Captured captured = RunAndCapture(ChildCommand({"print", "partial", "exit", "4"}));
  ASSERT_FALSE(captured.status.ok());
  EXPECT_EQ(captured.status.error().message(), "exit status 4");
  EXPECT_EQ(captured.output, "partial\n");
}

TEST(RunAndCapture, InputIsTheNullDevice) {
  EXPECT_EQ(RunAndCapture(ChildCommand({"stdin"})).output, "stdin 0\n");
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
  EXPECT_EQ(RunLogged(ChildCommand({"fds"})), "fd 0\nfd 1\nfd 2\n");
  EXPECT_EQ(RunAndCapture(ChildCommand({"fds"})).output, "fd 0\nfd 1\nfd 2\n");
}

TEST(ProcessStart, FailureNamesTheProgramAndTheReason) {
  testing::TempDir dir;
  const std::string not_executable = dir.Join("python.exe");
  ASSERT_TRUE(WriteFile(not_executable, "#!/bin/sh\n").ok());
  struct Case {
    Command command;
    std::string want;
  } cases[] = {
      {{{"/nonexistent/python.exe", "-I"}, {}, "", true, ""},
       "fork/exec /nonexistent/python.exe: no such file or directory"},
      {{{not_executable}, {}, "", true, ""}, "fork/exec " + not_executable + ": permission denied"},
      {{{KELMOT_TEST_CHILD}, {}, "/nonexistent/folder", true, ""},
       "chdir /nonexistent/folder: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto process = Process::Start(c.command, nullptr);
    ASSERT_FALSE(process.ok());
    EXPECT_EQ(process.error().message(), c.want);
    const Captured captured = RunAndCapture(c.command);
    ASSERT_FALSE(captured.status.ok());
    EXPECT_EQ(captured.status.error().message(), c.want);
  }
}

TEST_F(ProcessTest, KillEndsTheChildWithSigkill) {
  auto process = StartLogged(ChildCommand({"pidfile", dir_.Join("pid"), "sleep", "60000"}));
  ASSERT_TRUE(process);
  ASSERT_TRUE(testing::WaitFor([&] {
    auto pid = ReadFile(dir_.Join("pid"));
    return pid.ok() && *pid == std::to_string(process->Id());
  }));
  process->Kill();
  const ExitStatus status = process->Wait();
  EXPECT_EQ(status.signal, 9);
  EXPECT_EQ(ExitText(status), "signal: killed");
}

TEST(RunAndCapture, ReportsTheSignalThatEndedTheChild) {
  Command command;
  command.argv = {"/bin/sh", "-c", "echo before; kill -TERM $$"};
  const Captured captured = RunAndCapture(command);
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
  std::shared_ptr<Process> StartWithGrandchild() {
    Command command = ChildCommand({"spawn", GrandchildPidFile(), "sleep", "600000"});
    command.group = group_;
    auto process = StartLogged(command);
    if (process) process->Resume();
    EXPECT_TRUE(testing::WaitFor([&] { return GrandchildId() > 0; }));
    return process;
  }

  std::string GrandchildPidFile() const { return dir_.Join("grandchild.pid"); }

  // The name of the child's job on Windows.
  const std::string group_ = "kelmot-test-" + RandomBytesHex();

  long GrandchildId() const {
    auto text = ReadFile(GrandchildPidFile());
    if (!text || text->empty()) return 0;
    return std::stol(*text);
  }

  bool Runs(long id) const { return IdentifyProcess(id).has_value(); }

  static std::string RandomBytesHex() {
    auto bytes = RandomBytes(8);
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
  auto process = StartWithGrandchild();
  ASSERT_TRUE(process);
  const long grandchild = GrandchildId();
  ASSERT_TRUE(Runs(grandchild));
  process->Kill();
  (void)process->Wait();
  EXPECT_TRUE(testing::WaitFor([&] { return !Runs(grandchild); }));
}

TEST_F(ProcessGroupTest, IdentityNamesTheProgramAndItsStartUntilTheEnd) {
  auto process = StartWithGrandchild();
  ASSERT_TRUE(process);
  const auto identity = process->Identity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->id, process->Id());
  EXPECT_FALSE(identity->started.empty());
  EXPECT_EQ(std::filesystem::path(identity->executable).filename(),
            std::filesystem::path(KELMOT_TEST_CHILD).filename())
      << identity->executable;
  EXPECT_EQ(IdentifyProcess(process->Id()), identity);
  // The grandchild runs the same program but started later: another process.
  const auto grandchild = IdentifyProcess(GrandchildId());
  ASSERT_TRUE(grandchild);
  EXPECT_NE(grandchild, identity);

  process->Kill();
  (void)process->Wait();
  EXPECT_FALSE(process->Identity());
  EXPECT_FALSE(IdentifyProcess(process->Id()));
}

TEST_F(ProcessGroupTest, EndEarlierChildEndsOnlyTheSameProcessAndItsGroup) {
  auto process = StartWithGrandchild();
  ASSERT_TRUE(process);
  const auto identity = process->Identity();
  ASSERT_TRUE(identity);

  struct Case {
    const char* what;
    ProcessIdentity who;
  };
  ProcessIdentity later = *identity;
  later.started += "1";
  ProcessIdentity other_program = *identity;
  other_program.executable += ".old";
  ProcessIdentity other_id = *identity;
  other_id.id = GrandchildId();
  const Case strangers[] = {
      {"another start time", later},
      {"another program", other_program},
      {"another process's id", other_id},
  };
  for (const Case& c : strangers) {
    SCOPED_TRACE(c.what);
    // On Windows the job's name alone would end the tree, so strangers are given none.
    EXPECT_FALSE(EndEarlierChild(c.who, "", milliseconds(200)));
    EXPECT_FALSE(process->WaitFor(milliseconds(0)));
    EXPECT_TRUE(Runs(GrandchildId()));
  }

  EXPECT_TRUE(EndEarlierChild(*identity, group_, seconds(5)));
  EXPECT_TRUE(process->WaitFor(seconds(5)));
  EXPECT_TRUE(testing::WaitFor([&] { return !Runs(GrandchildId()); }));
}

TEST_F(ProcessGroupTest, EndEarlierChildEndsTheTreeOnceItsStarterHasLetGo) {
  // As after a crash: the program that started the child holds nothing of it any more.
  auto process = StartWithGrandchild();
  ASSERT_TRUE(process);
  const auto identity = process->Identity();
  ASSERT_TRUE(identity);
  const long grandchild = GrandchildId();
  process.reset();
  ASSERT_TRUE(Runs(identity->id));

  EXPECT_TRUE(EndEarlierChild(*identity, group_, seconds(5)));
  EXPECT_TRUE(testing::WaitFor([&] { return !Runs(identity->id); }));
  EXPECT_TRUE(testing::WaitFor([&] { return !Runs(grandchild); }));
}

}  // namespace
}  // namespace kelmot::platform

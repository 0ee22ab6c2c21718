// Child processes on Windows: the command line, the environment block, the standard handles
// and nothing else inherited, suspension until Resume, exit codes, killing and capturing.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "wait_for.h"
#include "windows_support.h"

namespace kelmot::platform {
namespace {

using testing::Lines;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestChildPath;

// Puts the test child first in argv and the given arguments after it. The child runs its arguments
// as commands in turn, so {"print", "out", "stderr", "err"} writes two lines. Tests that need
// another environment, folder or program change the returned command before they start it.
Command ChildCommand(std::vector<std::string> args) {
  Command command;
  command.argv.push_back(TestChildPath());
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = ChildEnvironment({});
  return command;
}

// Starts the command with output to `log`, lets it run and waits for its end.
ExitStatus RunToEnd(const Command& command, const std::string& log) {
  auto output = AppendFile::Open(log);
  EXPECT_TRUE(output.ok());
  auto process = Process::Start(command, &*output);
  EXPECT_TRUE(process.ok()) << (process ? "" : process.error().message());
  // The EXPECT above records a failed start but does not leave the function, and ASSERT cannot be
  // used in a function that returns a value. Without this return the next line would use a process
  // that does not exist. With a 32-bit unsigned long, ~0ul is 0xFFFFFFFF, a code none of the
  // callers expects, so their own checks fail too.
  if (!process) return ExitStatus{~0ul, 0};
  (*process)->Resume();
  return (*process)->Wait();
}

// The arguments cover the cases of Windows command line quoting. "C:\a b\" needs quotes for its
// blank, so its last backslash must be doubled or it would escape the closing quote. In x\\"y the
// two backslashes stand before a quote, so they become four, and a fifth escapes the quote.
TEST(WindowsProcess, ArgumentsArriveWholeWithBlanksQuotesBackslashesAndEmptyOnes) {
  // The child prints its arguments and stops before reading the rest as its commands.
  const std::vector<std::string> args = {
      "args",      "exit",     "0",         "two words",    "", "a\"quote", "trailing\\",
      "C:\\a b\\", "x\\\\\"y", "tab\there", "\\\\server\\s"};
  Captured captured = RunAndCapture(ChildCommand(args));
  ASSERT_TRUE(captured.status.ok()) << captured.status.error().message();
  // "args" prints the whole list, itself included, so the output is compared with all of args.
  EXPECT_EQ(Lines(captured.output), args);
}

TEST(WindowsProcess, ExtraEnvironmentOverridesInheritedNameOfOtherCase) {
  // Must be set before ChildEnvironment runs below, so that the inherited name is there to be
  // overridden.
  ScopedEnv inherited(L"Kelmot_Probe", L"inherited");
  Command command = ChildCommand({"env"});
  command.env = ChildEnvironment({"KELMOT_PROBE=extra", "KELMOT_OTHER=2"});
  Captured captured = RunAndCapture(command);
  ASSERT_TRUE(captured.status.ok()) << captured.status.error().message();

  std::vector<std::string> probes;
  bool other = false;
  for (const std::string& line : Lines(captured.output)) {
    // Thirteen characters are the name and its equals sign. Ignoring case also collects a leftover
    // "Kelmot_Probe=inherited", which would make the list two long and fail the comparison.
    if (_strnicmp(line.c_str(), "KELMOT_PROBE=", 13) == 0) probes.push_back(line);
    if (line == "KELMOT_OTHER=2") other = true;
  }
  EXPECT_EQ(probes, std::vector<std::string>{"KELMOT_PROBE=extra"});
  EXPECT_TRUE(other);
}

TEST(WindowsProcess, ChildSeesExactlyTheGivenEnvironment) {
  Command command = ChildCommand({"env"});
  command.env = {"SystemRoot=C:\\windows", "KELMOT_ONLY=1"};
  Captured captured = RunAndCapture(command);
  ASSERT_TRUE(captured.status.ok()) << captured.status.error().message();
  std::vector<std::string> ours;
  for (const std::string& line : Lines(captured.output)) {
    // rfind with position 0 tests for a prefix. SystemRoot passes neither test, so it is missing
    // from the expected list.
    if (line.rfind("KELMOT_", 0) == 0 || line.rfind("PATH=", 0) == 0) ours.push_back(line);
  }
  EXPECT_EQ(ours, std::vector<std::string>{"KELMOT_ONLY=1"});
}

TEST(WindowsProcess, ChildReceivesOnlyItsStandardHandles) {
  // Handles this program made inheritable for its own reasons must not reach the child.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  std::vector<HANDLE> ours;
  for (int i = 0; i < 8; ++i) ours.push_back(CreateEventW(&inherit, TRUE, FALSE, nullptr));

  TempDir dir;
  const ExitStatus exit = RunToEnd(ChildCommand({"fds"}), dir.Join("fds.log"));
  // Closed before the ASSERT, which may leave the test early. The loop at the end needs just the
  // numeric values, not open handles.
  for (HANDLE h : ours) CloseHandle(h);
  ASSERT_EQ(exit.code, 0u);

  auto log = ReadFile(dir.Join("fds.log"));
  ASSERT_TRUE(log.ok());
  std::vector<std::string> lines = Lines(*log);
  ASSERT_GE(lines.size(), 3u) << *log;
  EXPECT_EQ(lines[0], "fd 0");
  EXPECT_EQ(lines[1], "fd 1");
  EXPECT_EQ(lines[2], "fd 2");
  // Beyond the three standard handles, at most the two handles behind them: the null
  // device and the log file.
  EXPECT_LE(lines.size(), 5u) << *log;
  for (HANDLE h : ours) {
    // An inherited handle has the same value in the child as here, so handle 0x1A4 would show up
    // as "fd 420".
    const std::string line = "fd " + std::to_string(reinterpret_cast<std::uintptr_t>(h));
    for (std::size_t i = 3; i < lines.size(); ++i) EXPECT_NE(lines[i], line) << *log;
  }
}

TEST(WindowsProcess, OutputAndErrorGoToTheLogAndInputIsEmpty) {
  TempDir dir;
  const std::string log = dir.Join("child.log");
  // The earlier line shows that the child's output is appended and does not replace what the log
  // held.
  ASSERT_TRUE(WriteFile(log, "earlier\n").ok());
  const ExitStatus exit = RunToEnd(ChildCommand({"print", "out", "stderr", "err", "stdin"}), log);
  EXPECT_EQ(exit.code, 0u);
  auto content = ReadFile(log);
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(Lines(*content), (std::vector<std::string>{"earlier", "out", "err", "stdin 0"}));
}

TEST(WindowsProcess, RunsInTheGivenWorkingFolder) {
  TempDir dir;
  Command command = ChildCommand({"cwd"});
  command.workDir = dir.path();
  Captured captured = RunAndCapture(command);
  ASSERT_TRUE(captured.status.ok());
  std::vector<std::string> lines = Lines(captured.output);
  ASSERT_EQ(lines.size(), 1u);
  // Windows paths are compared without regard to case.
  EXPECT_EQ(_stricmp(lines[0].c_str(), dir.path().c_str()), 0) << lines[0];
}

TEST(WindowsProcess, ReportsExitCodesAsTheSupervisorWritesThem) {
  struct Case {
    const char* code;
    unsigned long expected;
    const char* text;
  };
  // 3221225477 is 0xC0000005, the status of an access violation. Zero reads "<nil>", 65535 is
  // still decimal, and the large status is written in hexadecimal.
  const Case cases[] = {
      {"0", 0, "<nil>"},
      {"3", 3, "exit status 3"},
      {"65535", 65535, "exit status 65535"},
      {"3221225477", 0xC0000005, "exit status 0xc0000005"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const ExitStatus exit = RunToEnd(ChildCommand({"exit", c.code}), dir.Join("exit.log"));
    EXPECT_EQ(exit.code, c.expected);
    EXPECT_EQ(ExitText(exit), c.text);
  }
}

TEST(WindowsProcess, StartFailureNamesTheProgramAndTheSystemReason) {
  TempDir dir;
  Command command = ChildCommand({});
  command.argv[0] = dir.Join("missing.exe");
  auto process = Process::Start(command, nullptr);
  ASSERT_FALSE(process.ok());
  const std::string prefix = "fork/exec " + dir.Join("missing.exe") + ": ";
  EXPECT_EQ(process.error().message().rfind(prefix, 0), 0u) << process.error().message();
  // A longer message means that a reason follows the prefix. Its words come from the system and
  // may differ by language, so they are not compared.
  EXPECT_GT(process.error().message().size(), prefix.size());

  Captured captured = RunAndCapture(command);
  ASSERT_FALSE(captured.status.ok());
  EXPECT_EQ(captured.status.error().message(), process.error().message());
}

TEST(WindowsProcess, StaysSuspendedUntilResumed) {
  TempDir dir;
  auto output = AppendFile::Open(dir.Join("child.log"));
  ASSERT_TRUE(output.ok());
  auto process = Process::Start(ChildCommand({"print", "ran"}), &*output);
  ASSERT_TRUE(process.ok());
  // A child that had started running would print and end well within this time.
  EXPECT_FALSE((*process)->WaitFor(std::chrono::milliseconds(300)));
  EXPECT_EQ(*ReadFile(dir.Join("child.log")), "");
  (*process)->Resume();
  EXPECT_TRUE((*process)->WaitFor(std::chrono::seconds(20)));
  EXPECT_EQ(Lines(*ReadFile(dir.Join("child.log"))), std::vector<std::string>{"ran"});
}

TEST(WindowsProcess, KillEndsARunningChildWithStatusOneAndIsHarmlessAfterwards) {
  auto process = Process::Start(ChildCommand({"sleep", "60000"}), nullptr);
  ASSERT_TRUE(process.ok());
  (*process)->Resume();
  EXPECT_GT((*process)->Id(), 0);
  (*process)->Kill();
  EXPECT_EQ((*process)->Wait().code, 1u);
  (*process)->Kill();
  // A wait of zero only asks for the state, so true means the process has already ended.
  EXPECT_TRUE((*process)->WaitFor(std::chrono::milliseconds(0)));
}

TEST(WindowsProcess, ChildNeverResumedEndsWhenReleased) {
  auto process = Process::Start(ChildCommand({"sleep", "60000"}), nullptr);
  ASSERT_TRUE(process.ok());
  // Opened while the process is still held: this separate handle keeps the process object waitable
  // after the release, and SYNCHRONIZE is the one right a wait needs.
  HANDLE watch = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>((*process)->Id()));
  ASSERT_NE(watch, nullptr);
  // Assigning an error destroys the held Process, and that has to end the suspended child, which
  // can't finish by itself.
  process = Error("released");
  EXPECT_EQ(WaitForSingleObject(watch, 20000), WAIT_OBJECT_0);
  CloseHandle(watch);
}

TEST(WindowsProcess, CaptureKeepsOutputAndErrorInOrderAndReportsTheExit) {
  Captured captured =
      RunAndCapture(ChildCommand({"print", "one", "stderr", "two", "print", "three", "exit", "4"}));
  // "two" went to standard error, so its place between the others shows one shared stream. The
  // output is kept although status holds an error.
  EXPECT_EQ(Lines(captured.output), (std::vector<std::string>{"one", "two", "three"}));
  ASSERT_FALSE(captured.status.ok());
  EXPECT_EQ(captured.status.error().message(), "exit status 4");
}

TEST(WindowsProcess, CapturedChildReadsAnEmptyInput) {
  Captured captured = RunAndCapture(ChildCommand({"stdin"}));
  ASSERT_TRUE(captured.status.ok());
  EXPECT_EQ(Lines(captured.output), std::vector<std::string>{"stdin 0"});
}

}  // namespace
}  // namespace kelmot::platform

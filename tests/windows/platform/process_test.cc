// Child processes on Windows: the command line, the environment block, the standard handles
// and nothing else inherited, suspension until resume, exit codes, killing and capturing.
#include "platform/process.h"
#include "platform/append_file.h"
#include "platform/environment.h"
#include "platform/files.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "wait_for.h"
#include "windows_support.h"

namespace kelmot::platform {
namespace {

using testing::lines;
using testing::ScopedEnv;
using testing::TempDir;
using testing::testChildPath;

// Builds a command for the test child: argv[0] is its path and `args` follow in the given order.
// The environment gets no extra entries here; a test that needs others replaces `env` before the
// start.
Command childCommand(std::vector<std::string> args) {
  Command command;
  command.argv.push_back(testChildPath());
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = childEnvironment({});
  return command;
}

// Starts the command with output to `log`, lets it run and waits for its end.
ExitStatus runToEnd(const Command& command, const std::string& log) {
  auto output = AppendFile::open(log);
  EXPECT_TRUE(output.ok());
  auto process = Process::start(command, &*output);
  EXPECT_TRUE(process.ok()) << (process ? "" : process.error().message());
  // The ASSERT macros cannot be used in a function that returns a value, so a failed start is
  // recorded by the EXPECT above and answered with ~0ul. With Windows' 32-bit unsigned long that
  // is 4294967295, an exit code none of the tests expects.
  if (!process) return ExitStatus{~0ul, 0, {}};
  (*process)->resume();
  // The child starts suspended, so without the resume just before it this wait would have no end
  // to see.
  return (*process)->wait();
}

TEST(WindowsProcess, ArgumentsArriveWholeWithBlanksQuotesBackslashesAndEmptyOnes) {
  // The child prints its arguments and stops before reading the rest as its commands.
  const std::vector<std::string> args = {
      "args",      "exit",     "0",         "two words",    "", "a\"quote", "trailing\\",
      "C:\\a b\\", "x\\\\\"y", "tab\there", "\\\\server\\s"};
  // "C:\a b\" shows why quoting is delicate: its blank calls for quotes, and its last backslash
  // must then be doubled, or it would escape the closing quote and join the next argument to this
  // one.
  Captured captured = runAndCapture(childCommand(args));
  ASSERT_TRUE(captured.status.ok()) << captured.status.error().message();
  // The whole list comes back, the leading "args", "exit" and "0" included, and the empty argument
  // must show up as an empty line in its place.
  EXPECT_EQ(lines(captured.output), args);
}

TEST(WindowsProcess, ExtraEnvironmentOverridesInheritedNameOfOtherCase) {
  ScopedEnv inherited(L"Kelmot_Probe", L"inherited");
  Command command = childCommand({"env"});
  // Windows ignores case in variable names, so KELMOT_PROBE has to replace the inherited
  // Kelmot_Probe and not stand beside it.
  command.env = childEnvironment({"KELMOT_PROBE=extra", "KELMOT_OTHER=2"});
  Captured captured = runAndCapture(command);
  ASSERT_TRUE(captured.status.ok()) << captured.status.error().message();

  std::vector<std::string> probes;
  bool other = false;
  for (const std::string& line : lines(captured.output)) {
    // The 13 characters are the name with its equals sign, compared without regard to case. A
    // leftover "Kelmot_Probe=inherited" would therefore be collected as a second entry and fail
    // the comparison below.
    if (_strnicmp(line.c_str(), "KELMOT_PROBE=", 13) == 0) probes.push_back(line);
    if (line == "KELMOT_OTHER=2") other = true;
  }
  EXPECT_EQ(probes, std::vector<std::string>{"KELMOT_PROBE=extra"});
  EXPECT_TRUE(other);
}

TEST(WindowsProcess, ChildSeesExactlyTheGivenEnvironment) {
  Command command = childCommand({"env"});
  command.env = {"SystemRoot=C:\\windows", "KELMOT_ONLY=1"};
  Captured captured = runAndCapture(command);
  ASSERT_TRUE(captured.status.ok()) << captured.status.error().message();
  std::vector<std::string> ours;
  for (const std::string& line : lines(captured.output)) {
    // A search from position 0 that must answer 0 is a test for a prefix. SystemRoot is given to
    // the child but not collected, so only KELMOT_ONLY may remain.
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
  const ExitStatus exit = runToEnd(childCommand({"fds"}), dir.join("fds.log"));
  // The child has ended by now. Closing comes before the first ASSERT, so a failure there leaves
  // no handle open; further down the values serve only as numbers.
  for (HANDLE h : ours) CloseHandle(h);
  ASSERT_EQ(exit.code, 0u);

  auto log = readFile(dir.join("fds.log"));
  ASSERT_TRUE(log.ok());
  const std::vector<std::string> got = lines(*log);
  // The three lines read next must exist, so a shorter list ends the test here.
  ASSERT_GE(got.size(), 3u) << *log;
  EXPECT_EQ(got[0], "fd 0");
  EXPECT_EQ(got[1], "fd 1");
  EXPECT_EQ(got[2], "fd 2");
  // Beyond the three standard handles, at most the two handles behind them: the null
  // device and the log file.
  EXPECT_LE(got.size(), 5u) << *log;
  for (HANDLE h : ours) {
    // An inherited handle has the same value in the child as in its parent, so a leaked event
    // would be listed under the number it has here. The search starts at index 3, after the lines
    // of the standard handles.
    const std::string line = "fd " + std::to_string(reinterpret_cast<std::uintptr_t>(h));
    for (std::size_t i = 3; i < got.size(); ++i) EXPECT_NE(got[i], line) << *log;
  }
}

TEST(WindowsProcess, OutputAndErrorGoToTheLogAndInputIsEmpty) {
  TempDir dir;
  const std::string log = dir.join("child.log");
  // The line written beforehand must still come first at the end, which shows that the child's
  // output is appended and the log not emptied.
  ASSERT_TRUE(writeFile(log, "earlier\n").ok());
  const ExitStatus exit = runToEnd(childCommand({"print", "out", "stderr", "err", "stdin"}), log);
  EXPECT_EQ(exit.code, 0u);
  auto content = readFile(log);
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(lines(*content), (std::vector<std::string>{"earlier", "out", "err", "stdin 0"}));
}

TEST(WindowsProcess, RunsInTheGivenWorkingFolder) {
  TempDir dir;
  Command command = childCommand({"cwd"});
  command.workDir = dir.path();
  Captured captured = runAndCapture(command);
  ASSERT_TRUE(captured.status.ok());
  const std::vector<std::string> got = lines(captured.output);
  ASSERT_EQ(got.size(), 1u);
  // Compared without regard to case, since Windows may spell the same folder differently.
  EXPECT_EQ(_stricmp(got[0].c_str(), dir.path().c_str()), 0) << got[0];
}

TEST(WindowsProcess, ReportsExitCodesAsTheSupervisorWritesThem) {
  struct Case {
    const char* code;
    unsigned long expected;
    const char* text;
  };
  // The texts change form with the size of the code: 65535 is still written in decimal, while
  // 3221225477, which is 0xC0000005, is written in hexadecimal. Zero has a text of its own.
  const Case cases[] = {
      {"0", 0, "<nil>"},
      {"3", 3, "exit status 3"},
      {"65535", 65535, "exit status 65535"},
      {"3221225477", 0xC0000005, "exit status 0xc0000005"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const ExitStatus exit = runToEnd(childCommand({"exit", c.code}), dir.join("exit.log"));
    EXPECT_EQ(exit.code, c.expected);
    EXPECT_EQ(exitText(exit), c.text);
  }
}

TEST(WindowsProcess, StartFailureNamesTheProgramAndTheSystemReason) {
  TempDir dir;
  Command command = childCommand({});
  command.argv[0] = dir.join("missing.exe");
  auto process = Process::start(command, nullptr);
  ASSERT_FALSE(process.ok());
  const std::string prefix = "fork/exec " + dir.join("missing.exe") + ": ";
  EXPECT_EQ(process.error().message().rfind(prefix, 0), 0u) << process.error().message();
  // The reason after the prefix is the system's wording, so the test asks only that there is some.
  EXPECT_GT(process.error().message().size(), prefix.size());

  Captured captured = runAndCapture(command);
  ASSERT_FALSE(captured.status.ok());
  // Capturing must report a program that cannot start with the very message that Process::start
  // gives.
  EXPECT_EQ(captured.status.error().message(), process.error().message());
}

TEST(WindowsProcess, StaysSuspendedUntilResumed) {
  TempDir dir;
  auto output = AppendFile::open(dir.join("child.log"));
  ASSERT_TRUE(output.ok());
  auto process = Process::start(childCommand({"print", "ran"}), &*output);
  ASSERT_TRUE(process.ok());
  // False means that the time ran out with the process still there. The empty log below then shows
  // that it had not run, rather than that it was slow to end.
  EXPECT_FALSE((*process)->waitFor(std::chrono::milliseconds(300)));
  EXPECT_EQ(*readFile(dir.join("child.log")), "");
  (*process)->resume();
  EXPECT_TRUE((*process)->waitFor(std::chrono::seconds(20)));
  EXPECT_EQ(lines(*readFile(dir.join("child.log"))), std::vector<std::string>{"ran"});
}

TEST(WindowsProcess, KillEndsARunningChildWithStatusOneAndIsHarmlessAfterwards) {
  auto process = Process::start(childCommand({"sleep", "60000"}), nullptr);
  ASSERT_TRUE(process.ok());
  (*process)->resume();
  EXPECT_GT((*process)->id(), 0);
  (*process)->kill();
  // Status 1 comes from kill(), as the child would otherwise still be sleeping. The second kill()
  // below meets a process that has already ended.
  EXPECT_EQ((*process)->wait().code, 1u);
  (*process)->kill();
  // A wait of zero only asks for the present state, which must still be "ended" after the second
  // kill().
  EXPECT_TRUE((*process)->waitFor(std::chrono::milliseconds(0)));
}

// A launcher ended from outside leaves what it started behind; the job ends that as soon as
// the child's end is seen, so that it cannot hold the ports a new start needs.
TEST(WindowsProcess, WhatAChildLeftRunningEndsWhenItsEndIsSeen) {
  TempDir dir;
  const std::string pidfile = dir.join("grandchild.pid");
  Command command = childCommand({"spawn", pidfile, "sleep", "600000"});
  // The process id keeps the group's name apart from that of another run of these tests at the
  // same time.
  command.group = "kelmot-test-leftovers-" + std::to_string(GetCurrentProcessId());
  auto process = Process::start(command, nullptr);
  ASSERT_TRUE(process.ok()) << process.error().message();
  (*process)->resume();
  long grandchild = 0;
  // The file may be missing or still empty on the first tries; `grandchild` then stays 0 and the
  // wait goes on.
  ASSERT_TRUE(testing::waitFor([&] {
    auto text = readFile(pidfile);
    if (text && !text->empty()) grandchild = std::stol(*text);
    return grandchild > 0;
  }));
  // Opened while the grandchild still runs: the handle keeps its process object, so the id cannot
  // pass to another process and the end can be waited for.
  HANDLE watch = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(grandchild));
  ASSERT_NE(watch, nullptr);
  // The child is ended from outside, as Task Manager would, not by kill(): only the child.
  HANDLE child = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>((*process)->id()));
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(TerminateProcess(child, 9));
  CloseHandle(child);
  // The 9 is the code handed to TerminateProcess above, so the end seen here is the one from
  // outside and not a kill(), which would give 1.
  EXPECT_EQ((*process)->wait().code, 9u);
  EXPECT_EQ(WaitForSingleObject(watch, 20000), WAIT_OBJECT_0);
  CloseHandle(watch);
}

TEST(WindowsProcess, ChildNeverResumedEndsWhenReleased) {
  auto process = Process::start(childCommand({"sleep", "60000"}), nullptr);
  ASSERT_TRUE(process.ok());
  // This handle outlives the Process object released below and is then the only way left to see
  // the child's end.
  HANDLE watch = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>((*process)->id()));
  ASSERT_NE(watch, nullptr);
  // Assigning an error drops the process held by the result. The test keeps no other reference, so
  // this is the release that must end the child.
  process = Error("released");
  EXPECT_EQ(WaitForSingleObject(watch, 20000), WAIT_OBJECT_0);
  CloseHandle(watch);
}

TEST(WindowsProcess, CaptureKeepsOutputAndErrorInOrderAndReportsTheExit) {
  Captured captured =
      runAndCapture(childCommand({"print", "one", "stderr", "two", "print", "three", "exit", "4"}));
  EXPECT_EQ(lines(captured.output), (std::vector<std::string>{"one", "two", "three"}));
  // A nonzero exit code makes the status an error, but the output collected up to then is kept.
  ASSERT_FALSE(captured.status.ok());
  EXPECT_EQ(captured.status.error().message(), "exit status 4");
}

TEST(WindowsProcess, CapturedChildReadsAnEmptyInput) {
  Captured captured = runAndCapture(childCommand({"stdin"}));
  ASSERT_TRUE(captured.status.ok());
  EXPECT_EQ(lines(captured.output), std::vector<std::string>{"stdin 0"});
}

}  // namespace
}  // namespace kelmot::platform

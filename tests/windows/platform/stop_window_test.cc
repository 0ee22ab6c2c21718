// The stop window (platform/windows/stop_signal.cc): how a copy of the program is stopped from
// outside, as the installer, the Restart Manager and the end of a session do it. Each case
// runs a child that installs the window with a stop that prints "stopped" and exits 0.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/append_file.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/stop_signal.h"
#include "wait_for.h"
#include "windows_support.h"

namespace kelmot::platform {
namespace {

using testing::lines;
using testing::TempDir;

std::string childPath() {
  const std::wstring given = windows::widen(KELMOT_STOP_WINDOW_CHILD);
  wchar_t full[4096];
  const DWORD length = GetFullPathNameW(given.c_str(), 4096, full, nullptr);
  return windows::narrow(std::wstring_view(full, length));
}

// The stop window of the process `pid`, or nullptr.
HWND stopWindowOf(DWORD pid) {
  const std::wstring windowClass = windows::widen(kStopWindowClass);
  HWND after = nullptr;
  while (HWND window = FindWindowExW(nullptr, after, windowClass.c_str(), nullptr)) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == pid) return window;
    after = window;
  }
  return nullptr;
}

// Whether this process can make a window at all: Wine without a display driver cannot, and
// then no program has a stop window.
bool windowsCanBeMade() {
  HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
  if (probe == nullptr) return false;
  DestroyWindow(probe);
  return true;
}

// A running child with its stop window.
struct Child {
  std::shared_ptr<Process> process;
  HWND window = nullptr;
  std::string log;
};

std::vector<std::string> outputOf(const Child& child) {
  auto text = readFile(child.log);
  return text ? lines(*text) : std::vector<std::string>{};
}

Child startChild(const TempDir& dir, const std::string& name,
                 const std::vector<std::string>& args = {}) {
  Child child;
  child.log = dir.join(name + ".log");
  auto output = AppendFile::open(child.log);
  EXPECT_TRUE(output.ok());
  if (!output) return child;
  Command command;
  command.argv = {childPath()};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = childEnvironment({});
  auto started = Process::start(command, &*output);
  EXPECT_TRUE(started.ok()) << (started ? "" : started.error().message());
  if (!started) return child;
  child.process = *started;
  child.process->resume();
  const DWORD pid = static_cast<DWORD>(child.process->id());
  // The window comes first, then the line "ready": a message sent before that line would
  // have its "stopped" printed first. A child that has already ended has neither to wait for.
  testing::waitFor(
      [&] {
        return ((child.window = stopWindowOf(pid)) != nullptr && !outputOf(child).empty()) ||
               child.process->waitFor(std::chrono::milliseconds(0));
      },
      std::chrono::seconds(30));
  return child;
}

TEST(StopWindow, IsHiddenTopLevelWithoutTaskbarButtonOnAThreadOfItsOwn) {
  if (!windowsCanBeMade()) GTEST_SKIP() << "no display driver: no window can be made here";
  TempDir dir;
  Child child = startChild(dir, "looks");
  ASSERT_TRUE(child.process);
  ASSERT_NE(child.window, nullptr) << "the child's stop window was not found";
  EXPECT_FALSE(IsWindowVisible(child.window));
  EXPECT_EQ(GetAncestor(child.window, GA_PARENT), GetDesktopWindow());
  EXPECT_EQ(GetWindow(child.window, GW_OWNER), nullptr);
  EXPECT_NE(GetWindowLongPtrW(child.window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW, 0);
  EXPECT_EQ(GetWindowLongPtrW(child.window, GWL_EXSTYLE) & WS_EX_APPWINDOW, 0);
  // Its thread is not the main thread, which the program keeps for the console.
  const std::vector<std::string> output = outputOf(child);
  ASSERT_FALSE(output.empty());
  EXPECT_NE(output[0], "ready " + std::to_string(GetWindowThreadProcessId(child.window, nullptr)));
  child.process->kill();
  child.process->wait();
}

TEST(StopWindow, AProgramThatEndsOtherwiseEndsWithoutTheStop) {
  if (!windowsCanBeMade()) GTEST_SKIP() << "no display driver: no window can be made here";
  // Returning from main ends the window's thread on the way out, and stops nothing.
  TempDir dir;
  Child child = startChild(dir, "returns", {"return"});
  ASSERT_TRUE(child.process);
  ASSERT_TRUE(child.process->waitFor(std::chrono::seconds(30))) << "the child hangs at its end";
  EXPECT_EQ(child.process->wait().code, 3u);
  EXPECT_EQ(outputOf(child).size(), 1u);
}

TEST(StopWindow, CloseAndTheSessionsEndStopTheProgramAndNothingElseDoes) {
  if (!windowsCanBeMade()) GTEST_SKIP() << "no display driver: no window can be made here";
  struct Case {
    const char* name;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool stops;
    LRESULT answer;  // what the window answers when it does not stop
  };
  const Case cases[] = {
      {"close", WM_CLOSE, 0, 0, true, 0},
      {"the session ends", WM_ENDSESSION, TRUE, 0, true, 0},
      {"the Restart Manager closes it", WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP, true, 0},
      {"the end of the session is called off", WM_ENDSESSION, FALSE, 0, false, 0},
      {"may the session end", WM_QUERYENDSESSION, 0, 0, false, TRUE},
      {"may the Restart Manager close it", WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP, false, TRUE},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child child = startChild(dir, c.name);
    ASSERT_TRUE(child.process);
    ASSERT_NE(child.window, nullptr) << "the child's stop window was not found";
    DWORD_PTR answer = 0;
    // Sent, not posted: when the window procedure has returned, a stop has either ended the
    // process or never begun.
    const LRESULT delivered = SendMessageTimeoutW(child.window, c.message, c.wParam, c.lParam,
                                                  SMTO_NORMAL, 10000, &answer);
    if (c.stops) {
      ASSERT_TRUE(child.process->waitFor(std::chrono::seconds(30))) << "the child runs on";
      EXPECT_EQ(child.process->wait().code, 0u);
      const std::vector<std::string> output = outputOf(child);
      ASSERT_EQ(output.size(), 2u) << (readFile(child.log) ? *readFile(child.log) : "");
      EXPECT_EQ(output[1], "stopped");
    } else {
      ASSERT_NE(delivered, 0) << "the message was not answered";
      EXPECT_EQ(static_cast<LRESULT>(answer), c.answer);
      EXPECT_EQ(outputOf(child).size(), 1u) << "the child stopped";
      // And the window still stops it afterwards.
      PostMessageW(child.window, WM_CLOSE, 0, 0);
      ASSERT_TRUE(child.process->waitFor(std::chrono::seconds(30))) << "the child runs on";
      EXPECT_EQ(child.process->wait().code, 0u);
      EXPECT_EQ(outputOf(child), (std::vector<std::string>{outputOf(child)[0], "stopped"}));
    }
  }
}

}  // namespace
}  // namespace kelmot::platform

// A prepared process never waits on a dialog: the error mode that keeps system boxes away
// reaches its children, and abort, an uncaught exception and a crash end a windowed program
// at once.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/append_file.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/prepare_process.h"
#include "platform/process.h"
#include "wait_for.h"
#include "windows_support.h"

namespace kelmot::platform {
namespace {

using testing::TempDir;
using testing::testChildPath;

constexpr UINT kUnattended =
    SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX;

void ignoreLine(std::string_view) {}

std::string fullPath(const char* given) {
  const std::wstring wide = windows::widen(given);
  wchar_t full[4096];
  const DWORD length = GetFullPathNameW(wide.c_str(), 4096, full, nullptr);
  return windows::narrow(std::wstring_view(full, length));
}

// Wine keeps the error mode to the process that set it; Windows passes it on to every child
// created without CREATE_DEFAULT_ERROR_MODE.
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(Unattended, ChildrenInheritTheErrorModeThatKeepsDialogsAway) {
  prepareProcess(ignoreLine);
  EXPECT_EQ(GetErrorMode() & kUnattended, kUnattended);
  if (underWine()) GTEST_SKIP() << "Wine does not pass the error mode on to child processes";

  // Started as the supervisor starts its children: suspended, then resumed, output to a file.
  TempDir dir;
  const std::string log = dir.join("child.log");
  auto output = AppendFile::open(log);
  ASSERT_TRUE(output.ok());
  Command command;
  command.argv = {testChildPath(), "errormode"};
  command.env = childEnvironment({});
  auto child = Process::start(command, &*output);
  ASSERT_TRUE(child.ok()) << child.error().message();
  (*child)->resume();
  EXPECT_EQ((*child)->wait().code, 0u);
  auto printed = readFile(log);
  ASSERT_TRUE(printed.ok());
  EXPECT_EQ(testing::lines(*printed), std::vector<std::string>{"errormode 0x8003"});
}

TEST(Unattended, AbortThrowAndCrashEndAWindowedProgramWithoutADialog) {
  struct Case {
    const char* what;
    unsigned long code;
  } cases[] = {
      {"abort", 3},
      {"throw", 1},
      {"crash", 0xC0000005ul},
  };
  const std::string child = fullPath(KELMOT_TEST_CHILD_WINDOWED);
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto output = AppendFile::open(dir.join(std::string(c.what) + ".log"));
    ASSERT_TRUE(output.ok());
    Command command;
    command.argv = {child, "prepare", c.what};
    command.env = childEnvironment({});
    auto process = Process::start(command, &*output);
    ASSERT_TRUE(process.ok()) << process.error().message();
    (*process)->resume();
    // A dialog would hold the process until someone clicks it.
    if (!(*process)->waitFor(std::chrono::seconds(60))) {
      (*process)->kill();
      (*process)->wait();
      ADD_FAILURE() << "still running after 60 seconds";
      continue;
    }
    EXPECT_EQ((*process)->wait().code, c.code);
  }
}

}  // namespace
}  // namespace kelmot::platform

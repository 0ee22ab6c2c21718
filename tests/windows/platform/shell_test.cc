// The default data folder and the search for system programs: the system's folders first,
// then PATH with PATHEXT, never the current folder.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/shell.h"
#include "wait_for.h"
#include "windows_support.h"

namespace kelmot::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::testChildPath;
using windows::narrow;
using windows::widen;

std::string lower(std::string text) {
  // std::tolower is undefined for negative values other than EOF, and a char above 127 may be
  // negative, hence the step through unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string systemFolder() {
  wchar_t buffer[MAX_PATH];
  // On success the call returns the length without the closing null, which is just the size the
  // view needs.
  return narrow(std::wstring_view(buffer, GetSystemDirectoryW(buffer, MAX_PATH)));
}

std::string windowsFolder() {
  wchar_t buffer[MAX_PATH];
  return narrow(std::wstring_view(buffer, GetWindowsDirectoryW(buffer, MAX_PATH)));
}

// Copies the test child into `folder` under `name`.
void placeProgram(const std::string& folder, const std::string& name) {
  // A failed ASSERT leaves only this helper: the test that called it is marked as failed but runs
  // on.
  ASSERT_TRUE(
      CopyFileW(widen(testChildPath()).c_str(), widen(folder + "\\" + name).c_str(), FALSE));
}

TEST(DefaultDataDir, FollowsLocalAppDataThenTheProfile) {
  struct Case {
    std::optional<std::wstring> local;
    std::optional<std::wstring> profile;
    const char* expected;
  };
  // An empty variable counts as one that is not set: with LOCALAPPDATA empty and the profile
  // "C:\Users\bo b", the folder is built from the profile. A trailing backslash is not doubled,
  // and with neither variable the result is a relative path.
  const Case cases[] = {
      {L"C:\\Users\\ann\\AppData\\Local", L"C:\\Users\\ann",
       "C:\\Users\\ann\\AppData\\Local\\Kelmot Server"},
      {L"C:\\Users\\ann\\AppData\\Local\\", std::nullopt,
       "C:\\Users\\ann\\AppData\\Local\\Kelmot Server"},
      {L"", L"C:\\Users\\bo b", "C:\\Users\\bo b\\AppData\\Local\\Kelmot Server"},
      {std::nullopt, L"C:\\Users\\cy\\", "C:\\Users\\cy\\AppData\\Local\\Kelmot Server"},
      {std::nullopt, std::nullopt, "AppData\\Local\\Kelmot Server"},
      {L"", L"", "AppData\\Local\\Kelmot Server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedEnv local(L"LOCALAPPDATA", c.local);
    ScopedEnv profile(L"USERPROFILE", c.profile);
    EXPECT_EQ(defaultDataDir(), c.expected);
  }
}

TEST(FindSystemProgram, FindsTheSystemsOwnPrograms) {
  auto reg = findSystemProgram("reg");
  ASSERT_TRUE(reg.ok()) << reg.error().message();
  EXPECT_EQ(lower(*reg), lower(systemFolder() + "\\reg.exe"));

  auto rundll32 = findSystemProgram("rundll32");
  ASSERT_TRUE(rundll32.ok()) << rundll32.error().message();
  EXPECT_EQ(lower(*rundll32), lower(systemFolder() + "\\rundll32.exe"));

  auto explorer = findSystemProgram("explorer");
  ASSERT_TRUE(explorer.ok()) << explorer.error().message();
  const std::string found = lower(*explorer);
  // Either folder is accepted for explorer, as it depends on the system which of them holds the
  // program.
  EXPECT_TRUE(found == lower(systemFolder() + "\\explorer.exe") ||
              found == lower(windowsFolder() + "\\explorer.exe"))
      << found;
}

TEST(FindSystemProgram, ProgramOnPathCannotStandInForASystemProgram) {
  TempDir dir;
  placeProgram(dir.path(), "reg.exe");
  // PATH names only the folder with the copy, so a search that began with PATH would return that
  // copy.
  ScopedEnv path(L"PATH", widen(dir.path()));
  auto reg = findSystemProgram("reg");
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(lower(*reg), lower(systemFolder() + "\\reg.exe"));
}

TEST(FindSystemProgram, SearchesPathWithPathExt) {
  TempDir empty;
  TempDir dir;
  placeProgram(dir.path(), "kelmot-probe.exe");
  placeProgram(dir.path(), "kelmot-probe");  // no extension: never a program
  // The search has to get past a quoted folder without the program and an empty entry before it
  // reaches the third, which holds it.
  ScopedEnv path(L"PATH", widen("\"" + empty.path() + "\";;" + dir.path()));
  struct Case {
    std::optional<std::wstring> pathext;
    const char* name;
    bool found;
  };
  // Case matters neither in the name nor in PATHEXT, and a name that already ends in .exe is found
  // as it stands. With ".COM;.BAT" both copies are there, yet neither counts: .EXE is not listed
  // and the other has no extension.
  const Case cases[] = {
      {std::nullopt, "kelmot-probe", true},  // the default list holds .EXE
      {L".COM;.EXE", "kelmot-probe", true},     {L".com;.exe", "KELMOT-PROBE", true},
      {L".COM;.EXE", "kelmot-probe.exe", true}, {L".COM;.BAT", "kelmot-probe", false},
      {L".COM;.EXE", "kelmot-absent", false},   {L".COM;.EXE", "sub\\kelmot-probe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv pathext(L"PATHEXT", c.pathext);
    auto found = findSystemProgram(c.name);
    ASSERT_EQ(found.ok(), c.found) << (found ? *found : found.error().message());
    if (c.found) {
      // Lowered on both sides, since the name and the extension may come back in the case of the
      // request or of PATHEXT.
      EXPECT_EQ(lower(*found), lower(dir.path() + "\\kelmot-probe.exe"));
    }
  }
}

TEST(FindSystemProgram, NeverRunsAProgramFromTheCurrentFolder) {
  TempDir dir;
  placeProgram(dir.path(), "kelmot-probe.exe");
  wchar_t oldDir[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, oldDir);
  ASSERT_TRUE(SetCurrentDirectoryW(widen(dir.path()).c_str()));
  // Declared outside the block so that the result is still there once PATH and the current folder
  // are back to what they were.
  std::optional<Result<std::string>> found;
  {
    // Neither an empty PATH nor relative entries lead to the current folder.
    ScopedEnv path(L"PATH", L".;;.\\");
    found = findSystemProgram("kelmot-probe");
  }
  // Done before `dir` goes out of scope, because Windows does not delete a folder that is a
  // process's current one.
  SetCurrentDirectoryW(oldDir);
  // The message is built only when the expectation fails, and then `found` does hold a path to
  // print.
  EXPECT_FALSE(found->ok()) << **found;
}

TEST(Launch, StartsAProgramFoundOnPathWithEachArgumentWhole) {
  TempDir dir;
  placeProgram(dir.path(), "kelmot-probe.exe");
  ScopedEnv path(L"PATH", widen(dir.path()));
  // The child writes its process id to the file named by its second argument; a path with
  // blanks arrives in one piece only if the command line was quoted right.
  const std::string pidfile = dir.join("pid file with blanks.txt");
  launch("kelmot-probe", {"pidfile", pidfile}, /*hidden=*/true);
  // Nothing that launch() returns is looked at; the file with some content is the proof that the
  // child ran, and it may take a moment to appear.
  EXPECT_TRUE(testing::waitFor([&] {
    auto content = readFile(pidfile);
    return content.ok() && !content->empty();
  }));
}

}  // namespace
}  // namespace kelmot::platform

// The Linux stand-ins for the shell launches, the data folder and the sign-in entry.
#if !defined(_WIN32)

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "files.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/sign_in_entry.h"
#include "proc_reader.h"
#include "scoped_env.h"
#include "wait_for.h"

namespace kelmot::platform {
namespace {

// The ASSERT macros need a void return type, and a failed one leaves only this helper, not the
// calling test.
void writeExecutable(const std::string& path, const std::string& text) {
  ASSERT_TRUE(writeFile(path, text).ok());
  ASSERT_EQ(chmod(path.c_str(), 0700), 0);
}

// Whether any child of this process is a zombie, that is ended but not reaped.
bool hasZombieChild() {
  for (long child : testing::childrenOf(0)) {
    // A child can disappear between the listing and this read, so one without a stat is passed
    // over.
    const auto stat = testing::statOf(child);
    if (stat && stat->state == 'Z') return true;
  }
  return false;
}

// A stand-in xdg-open first on PATH that records its arguments, one per line.
class ShellLaunchTest : public ::testing::Test {
 protected:
  ShellLaunchTest() : path_("PATH", bin() + ":/usr/bin:/bin") {}
  void SetUp() override {
    ASSERT_TRUE(makeDirs(bin()).ok());
    // The script writes under a temporary name and then renames, so recorded() can't read a
    // half-written file. The argument count comes first: a path passed whole gives "1", while one
    // split at its blank would give "2".
    writeExecutable(bin() + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record() +
                                             ".tmp'\nmv '" + record() + ".tmp' '" + record() +
                                             "'\n");
  }
  std::string bin() const { return dir_.join("bin"); }
  std::string record() const { return dir_.join("record"); }
  // The recorded arguments once the stand-in has run.
  std::string recorded() {
    EXPECT_TRUE(testing::waitFor([&] { return exists(record()); }));
    // An unreadable record becomes an empty string, so the caller's comparison fails instead of
    // dereferencing an error.
    return readFile(record()).ok() ? *readFile(record()) : "";
  }

  // Must stay declared before path_: members are built in declaration order, and path_ is set from
  // this folder's path.
  testing::TempDir dir_;
  testing::ScopedEnv path_;
};

TEST_F(ShellLaunchTest, OpenBrowserHandsTheAddressToXdgOpen) {
  openBrowser("http://127.0.0.1:8080/");
  EXPECT_EQ(recorded(), "1\nhttp://127.0.0.1:8080/\n");
  // The record appears before the script has exited, so this polls rather than looking once.
  EXPECT_TRUE(testing::waitFor([] { return !hasZombieChild(); }));
}

TEST_F(ShellLaunchTest, OpenFolderHandsAPathWithBlanksOverAsOneArgument) {
  openFolder("/home/ann/Kelmot Server");
  EXPECT_EQ(recorded(), "1\n/home/ann/Kelmot Server\n");
  EXPECT_TRUE(testing::waitFor([] { return !hasZombieChild(); }));
}

TEST_F(ShellLaunchTest, AMissingXdgOpenIsIgnored) {
  testing::ScopedEnv emptyPath("PATH", dir_.join("nothing-here"));
  openBrowser("http://127.0.0.1:8080/");
  openFolder("/tmp");
  EXPECT_FALSE(exists(record()));
}

TEST(FindSystemProgram, SearchesOnlyAbsoluteFoldersOnPath) {
  testing::TempDir dir;
  const std::string tools = dir.join("tools");
  ASSERT_TRUE(makeDirs(tools).ok());
  writeExecutable(tools + "/kelmot-probe", "#!/bin/sh\n");
  writeExecutable(dir.join("kelmot-probe"), "#!/bin/sh\n");
  // Written without the chmod that writeExecutable adds: the name matches, but the search must
  // still reject it.
  ASSERT_TRUE(writeFile(tools + "/not-runnable", "text").ok());

  // Run from the folder that holds a program of the same name.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // An empty PATH element and "." both mean the working folder by shell custom, and a kelmot-probe
  // lies there, so a search that honoured them would find it. In "./:tools" the second element is
  // relative too and is skipped although tools/kelmot-probe exists. A name with a slash is
  // refused, and a trailing slash on a folder isn't doubled in the result.
  struct Case {
    std::string path, name;
    std::string want;  // empty: not found
  } const cases[] = {
      {":" + tools, "kelmot-probe", tools + "/kelmot-probe"},
      {"", "kelmot-probe", ""},
      {":", "kelmot-probe", ""},
      {".", "kelmot-probe", ""},
      {"./:tools", "kelmot-probe", ""},
      {tools, "not-runnable", ""},
      {tools, "./kelmot-probe", ""},
      {"/nonexistent:" + tools + "/", "kelmot-probe", tools + "/kelmot-probe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("PATH=" + c.path + " name=" + c.name);
    testing::ScopedEnv path("PATH", c.path);
    auto found = findSystemProgram(c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().message(),
                "exec: \"" + c.name + "\": executable file not found in $PATH");
    } else {
      ASSERT_TRUE(found.ok());
      EXPECT_EQ(*found, c.want);
    }
  }
  // The working folder belongs to the whole process, so later tests would otherwise run from the
  // temporary one.
  std::filesystem::current_path(previous);
}

TEST(DefaultDataDir, FollowsXdgDataHomeThenHome) {
  struct Case {
    // nullopt stands for a variable that isn't set and "" for one set to nothing; the expected
    // results treat both alike. With neither variable usable the result is a relative path.
    std::optional<std::string> xdg, home;
    std::string want;
  } const cases[] = {
      {"/data", "/home/ann", "/data/Kelmot Server"},
      {"/data/", "/home/ann", "/data/Kelmot Server"},
      {"", "/home/ann", "/home/ann/.local/share/Kelmot Server"},
      {std::nullopt, "/home/ann/", "/home/ann/.local/share/Kelmot Server"},
      {std::nullopt, "", ".local/share/Kelmot Server"},
      {std::nullopt, std::nullopt, ".local/share/Kelmot Server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    testing::ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    testing::ScopedEnv home("HOME", c.home);
    EXPECT_EQ(defaultDataDir(), c.want);
  }
}

using testing::modeOf;

TEST(WriteSignInEntry, WritesAndRemovesTheAutostartFile) {
  testing::TempDir dir;
  // The config folder doesn't exist yet, so the call has to create it and autostart below it,
  // which the mode checks further down rely on.
  testing::ScopedEnv config("XDG_CONFIG_HOME", dir.join("config"));
  const std::string file = dir.join("config/autostart/kelmot-server.desktop");

  SignInOutcome on = writeSignInEntry(true);
  ASSERT_TRUE(on.status.ok()) << on.status.error().message();
  auto text = readFile(file);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text->find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(text->find("\nExec=\"" + executablePath() + "\" --background\n"), std::string::npos)
      << *text;
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(dir.join("config")), 0700u);
  EXPECT_EQ(modeOf(dir.join("config/autostart")), 0700u);

  // Switching on twice must succeed, so an entry that already exists is no failure.
  EXPECT_TRUE(writeSignInEntry(true).status.ok());
  EXPECT_TRUE(writeSignInEntry(false).status.ok());
  EXPECT_FALSE(exists(file));
  // Removing an entry that is not there is no failure.
  EXPECT_TRUE(writeSignInEntry(false).status.ok());
}

TEST(WriteSignInEntry, QuotesAnExecutablePathWithReservedCharacters) {
  testing::TempDir dir;
  const std::string odd = dir.join("a b\"$`\\%");
  ASSERT_TRUE(makeDirs(odd).ok());
  const std::string program = odd + "/test-child";
  // The Exec line names the running executable, so testing the quoting takes a real program
  // started from the odd path; this process can't change its own.
  std::filesystem::copy_file(KELMOT_TEST_CHILD, program);
  testing::ScopedEnv config("XDG_CONFIG_HOME", dir.join("config"));
  Command command;
  command.argv = {program, "signin", "on"};
  // Taken after the ScopedEnv above, so the child inherits the temporary XDG_CONFIG_HOME and
  // writes its entry there.
  command.env = environment();
  const Captured run = runAndCapture(command);
  ASSERT_TRUE(run.status.ok()) << run.output;
  auto text = readFile(dir.join("config/autostart/kelmot-server.desktop"));
  ASSERT_TRUE(text.ok());
  // Inside quotes '"', '$', '`' and '\\' take a backslash; the string value then doubles
  // every backslash, and '%' is doubled against field codes.
  const std::string want =
      "\nExec=\"" + dir.path() + "/a b\\\\\"\\\\$\\\\`\\\\\\\\%%/test-child\" --background\n";
  EXPECT_NE(text->find(want), std::string::npos) << *text << "\nwanted: " << want;
}

TEST(WriteSignInEntry, FallsBackToTheHomeConfigFolder) {
  testing::TempDir dir;
  // Set but empty has to count as absent; otherwise the entry would not land under HOME.
  testing::ScopedEnv config("XDG_CONFIG_HOME", "");
  testing::ScopedEnv home("HOME", dir.path());
  ASSERT_TRUE(writeSignInEntry(true).status.ok());
  EXPECT_TRUE(exists(dir.join(".config/autostart/kelmot-server.desktop")));
}

TEST(WriteSignInEntry, ReportsWhyTheFileCouldNotBeWritten) {
  testing::TempDir dir;
  // A file where the config folder should be.
  ASSERT_TRUE(writeFile(dir.join("config"), "").ok());
  testing::ScopedEnv config("XDG_CONFIG_HOME", dir.join("config"));
  SignInOutcome on = writeSignInEntry(true);
  ASSERT_FALSE(on.status.ok());
  // The message names the folder that is in the way, not the desktop file that was wanted.
  EXPECT_EQ(on.status.error().message(), "mkdir " + dir.join("config") + ": not a directory");
}

}  // namespace
}  // namespace kelmot::platform

#endif

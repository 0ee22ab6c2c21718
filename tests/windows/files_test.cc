// Files on Windows: text beyond ASCII in names, append-only log files shared by several
// handles, replacing and removing, and handles that no child inherits.
#include <windows.h>
// <windows.h> names its own ReplaceFileW "ReplaceFile"; the platform's must keep its name.
#undef ReplaceFile

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "wait_for.h"
#include "windows_support.h"

namespace kelmot::platform {
namespace {

using testing::TempDir;

// Runs the platform's file calls against real files, each test in a TempDir of its own so that
// none depends on another's leftovers. Steps that later ones build on are ASSERTs and end the
// test; checks that stand alone are EXPECTs and let it go on. Win32 is called directly in two
// places, to read a handle's inherit flag and to make a file read-only.
TEST(WindowsFiles, NamesOutsideAsciiRoundTrip) {
  TempDir dir;
  const std::string folder = JoinPath({dir.path(), "Kelmöt Sérver ☂", "logs"});
  ASSERT_TRUE(MakeDirs(folder).ok());
  const std::string file = JoinPath({folder, "grüße.log"});
  ASSERT_TRUE(WriteFile(file, "hallo\n").ok());
  auto content = ReadFile(file);
  ASSERT_TRUE(content.ok()) << content.error().message();
  EXPECT_EQ(*content, "hallo\n");
  auto names = ListDirectory(folder);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::vector<std::string>{"grüße.log"});
}

TEST(WindowsFiles, MakeDirsAcceptsEitherSeparatorAndExistingFolders) {
  TempDir dir;
  // Joined by hand so that both separators stand in one path.
  const std::string nested = dir.path() + "/a/b\\c";
  ASSERT_TRUE(MakeDirs(nested).ok());
  EXPECT_TRUE(IsNonEmptyDirectory(JoinPath({dir.path(), "a"})));
  EXPECT_FALSE(IsNonEmptyDirectory(JoinPath({dir.path(), "a", "b", "c"})));
  EXPECT_TRUE(MakeDirs(nested).ok());
  // The first three characters of a path such as C:\Temp\x are "C:\", so the temporary folder must
  // lie on a lettered drive.
  EXPECT_TRUE(MakeDirs(dir.path().substr(0, 3)).ok());  // the drive's root

  // A plain file blocks MakeDirs both as a parent and as the last part: "already there" counts as
  // success only for a folder.
  ASSERT_TRUE(WriteFile(JoinPath({dir.path(), "file"}), "x").ok());
  Status blocked = MakeDirs(JoinPath({dir.path(), "file", "sub"}));
  EXPECT_FALSE(blocked.ok());
  EXPECT_FALSE(MakeDirs(JoinPath({dir.path(), "file"})).ok());
}

TEST(WindowsFiles, AppendHandlesNeverOverwriteEachOther) {
  TempDir dir;
  const std::string path = dir.Join("box.log");
  auto first = AppendFile::Open(path);
  auto second = AppendFile::Open(path);
  ASSERT_TRUE(first.ok() && second.ok());
  // The writes alternate to catch a handle that keeps its own position: first would stand at
  // offset 4 after "one\n", and "three\n" written there would cover "two\n".
  ASSERT_TRUE(first->Write("one\n").ok());
  ASSERT_TRUE(second->Write("two\n").ok());
  ASSERT_TRUE(first->Write("three\n").ok());
  EXPECT_EQ(*ReadFile(path), "one\ntwo\nthree\n");
  EXPECT_EQ(*first->Size(), 14u);

  // The file stays open for others meanwhile: it can be read, and renamed away.
  ASSERT_TRUE(Rename(path, dir.Join("old.log")).ok());
  ASSERT_TRUE(second->Write("four\n").ok());
  EXPECT_EQ(*ReadFile(dir.Join("old.log")), "one\ntwo\nthree\nfour\n");
}

TEST(WindowsFiles, TruncatedLogStartsAgainAtTheBeginning) {
  TempDir dir;
  const std::string path = dir.Join("caddy.log");
  ASSERT_TRUE(WriteFile(path, std::string(1000, 'x')).ok());
  auto log = AppendFile::Open(path);
  auto other = AppendFile::Open(path);
  ASSERT_TRUE(log.ok() && other.ok());
  EXPECT_EQ(*log->Size(), 1000u);
  ASSERT_TRUE(log->Truncate().ok());
  EXPECT_EQ(*log->Size(), 0u);
  // A handle still writing at offset 1000 would leave a gap before its text. Both must find the
  // new end: "after\n" lands at 0 and "again\n" at 6.
  ASSERT_TRUE(other->Write("after\n").ok());
  ASSERT_TRUE(log->Write("again\n").ok());
  EXPECT_EQ(*ReadFile(path), "after\nagain\n");
}

TEST(WindowsFiles, OpenedHandlesAreNotInheritable) {
  TempDir dir;
  auto log = AppendFile::Open(dir.Join("x.log"));
  ASSERT_TRUE(log.ok());
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(log->native(), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
}

TEST(WindowsFiles, ReplaceSwapsInTheNewFileAndRenameRefusesToReplace) {
  TempDir dir;
  const std::string target = dir.Join("config.json");
  const std::string fresh = dir.Join("config.json.new");
  ASSERT_TRUE(WriteFile(target, "old").ok());
  ASSERT_TRUE(WriteFileDurably(fresh, "new").ok());
  ASSERT_TRUE(ReplaceFile(fresh, target).ok());
  EXPECT_EQ(*ReadFile(target), "new");
  EXPECT_FALSE(Exists(fresh));

  // The replace freed this name, so it can be written again. Rename must fail on an existing
  // target and leave its content alone.
  ASSERT_TRUE(WriteFile(fresh, "newer").ok());
  Status refused = Rename(fresh, target);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(*ReadFile(target), "new");

  Status missing = ReplaceFile(dir.Join("absent"), target);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find(dir.Join("absent")), std::string::npos);
  EXPECT_NE(missing.error().message().find(target), std::string::npos);
}

TEST(WindowsFiles, RemoveAllTakesReadOnlyFilesAndNestedFolders) {
  TempDir dir;
  const std::string top = dir.Join("data");
  ASSERT_TRUE(MakeDirs(JoinPath({top, "a", "b"})).ok());
  const std::string locked = JoinPath({top, "a", "b", "box.db"});
  ASSERT_TRUE(WriteFile(locked, "db").ok());
  // Windows refuses to delete a file marked read-only, so RemoveAll has to deal with the
  // attribute, here two folders down.
  ASSERT_TRUE(SetFileAttributesW(windows::Widen(locked).c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(WriteFile(JoinPath({top, "c"}), "c").ok());
  ASSERT_TRUE(RemoveAll(top).ok());
  EXPECT_FALSE(Exists(top));
  EXPECT_TRUE(RemoveAll(top).ok());
  EXPECT_TRUE(Exists(dir.path()));
}

TEST(WindowsFiles, ReadingAMissingFileNamesIt) {
  TempDir dir;
  auto missing = ReadFile(dir.Join("nothing.json"));
  ASSERT_FALSE(missing.ok());
  // rfind from position 0 matches only at the start. The system's reason after the colon is not
  // compared.
  EXPECT_EQ(missing.error().message().rfind("open " + dir.Join("nothing.json") + ": ", 0), 0u)
      << missing.error().message();
  EXPECT_FALSE(ListDirectory(dir.Join("nothing")).ok());
}

}  // namespace
}  // namespace kelmot::platform

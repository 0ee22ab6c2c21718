// Files on Windows: text beyond ASCII in names, append-only log files shared by several
// handles, replacing and removing, and handles that no child inherits.
#include <windows.h>
// <windows.h> names its own ReplaceFileW "replaceFile"; the platform's must keep its name.
#undef replaceFile

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/append_file.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/windows/handle.h"
#include "wait_for.h"
#include "windows_support.h"

namespace kelmot::platform {
namespace {

using testing::TempDir;

// Exercises the platform's file calls on real files in a fresh TempDir per test, then the check
// that refuses links. Where several situations share one procedure, a table of cases is run in a
// loop and SCOPED_TRACE names the case that failed. The link check is tested from two sides: first
// with a lookup handed in by the test, which can return any attributes without a real link on
// disk, then with the system's own lookup on a real file and on no handle. Direct Win32 calls set
// up or observe states such as an unshared open or a read-only file.
TEST(WindowsFiles, NamesOutsideAsciiRoundTrip) {
  TempDir dir;
  const std::string folder = joinPath({dir.path(), "Kelmöt Sérver ☂", "logs"});
  ASSERT_TRUE(makeDirs(folder).ok());
  const std::string file = joinPath({folder, "grüße.log"});
  ASSERT_TRUE(writeFile(file, "hallo\n").ok());
  auto content = readFile(file);
  ASSERT_TRUE(content.ok()) << content.error().message();
  EXPECT_EQ(*content, "hallo\n");
  auto names = listDirectory(folder);
  ASSERT_TRUE(names.ok());
  // The whole list is compared, so the folder must yield just this one bare name, without its path
  // and without "." or "..".
  EXPECT_EQ(*names, std::vector<std::string>{"grüße.log"});
}

TEST(WindowsFiles, MakeDirsAcceptsEitherSeparatorAndExistingFolders) {
  TempDir dir;
  const std::string nested = dir.path() + "/a/b\\c";
  ASSERT_TRUE(makeDirs(nested).ok());
  // "a" counts as non-empty because it holds the folder "b"; a subfolder is enough, no file is
  // needed.
  EXPECT_TRUE(isNonEmptyDirectory(joinPath({dir.path(), "a"})));
  EXPECT_FALSE(isNonEmptyDirectory(joinPath({dir.path(), "a", "b", "c"})));
  EXPECT_TRUE(makeDirs(nested).ok());
  EXPECT_TRUE(makeDirs(dir.path().substr(0, 3)).ok());  // the drive's root

  ASSERT_TRUE(writeFile(joinPath({dir.path(), "file"}), "x").ok());
  Status blocked = makeDirs(joinPath({dir.path(), "file", "sub"}));
  EXPECT_FALSE(blocked.ok());
  // An existing name is accepted only when it is a folder, unlike the repeated call on nested
  // above.
  EXPECT_FALSE(makeDirs(joinPath({dir.path(), "file"})).ok());
}

TEST(WindowsFiles, AppendHandlesNeverOverwriteEachOther) {
  TempDir dir;
  const std::string path = dir.join("box.log");
  auto first = AppendFile::open(path);
  auto second = AppendFile::open(path);
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(first->write("one\n").ok());
  ASSERT_TRUE(second->write("two\n").ok());
  ASSERT_TRUE(first->write("three\n").ok());
  EXPECT_EQ(*readFile(path), "one\ntwo\nthree\n");
  // 4 + 4 + 6 bytes: the size is the file's own, including what the other handle wrote.
  EXPECT_EQ(*first->size(), 14u);

  // The file stays open for others meanwhile: it can be read, and renamed away.
  ASSERT_TRUE(rename(path, dir.join("old.log")).ok());
  // An open handle follows the file and not its name, so this line lands in old.log.
  ASSERT_TRUE(second->write("four\n").ok());
  EXPECT_EQ(*readFile(dir.join("old.log")), "one\ntwo\nthree\nfour\n");
}

TEST(WindowsFiles, TruncatedLogStartsAgainAtTheBeginning) {
  TempDir dir;
  const std::string path = dir.join("caddy.log");
  ASSERT_TRUE(writeFile(path, std::string(1000, 'x')).ok());
  auto log = AppendFile::open(path);
  auto other = AppendFile::open(path);
  ASSERT_TRUE(log.ok() && other.ok());
  EXPECT_EQ(*log->size(), 1000u);
  ASSERT_TRUE(log->truncate().ok());
  // The size is asked again through the same handle, so a length remembered from opening would
  // show up here as 1000.
  EXPECT_EQ(*log->size(), 0u);
  ASSERT_TRUE(other->write("after\n").ok());
  ASSERT_TRUE(log->write("again\n").ok());
  EXPECT_EQ(*readFile(path), "after\nagain\n");
}

TEST(WindowsFiles, OpenedHandlesAreNotInheritable) {
  TempDir dir;
  auto log = AppendFile::open(dir.join("x.log"));
  ASSERT_TRUE(log.ok());
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(log->native(), &flags));
  // A child started with handle inheritance would otherwise hold its own copy and keep the log
  // open after this process closed it.
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
}

TEST(WindowsFiles, ReplaceSwapsInTheNewFileAndRenameRefusesToReplace) {
  TempDir dir;
  const std::string target = dir.join("config.json");
  const std::string fresh = dir.join("config.json.new");
  ASSERT_TRUE(writeFile(target, "old").ok());
  ASSERT_TRUE(writeFileDurably(fresh, "new").ok());
  ASSERT_TRUE(replaceFile(fresh, target).ok());
  EXPECT_EQ(*readFile(target), "new");
  EXPECT_FALSE(exists(fresh));

  ASSERT_TRUE(writeFile(fresh, "newer").ok());
  Status refused = rename(fresh, target);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(*readFile(target), "new");

  // The target exists and only the source is absent, yet the message must name both paths.
  Status missing = replaceFile(dir.join("absent"), target);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find(dir.join("absent")), std::string::npos);
  EXPECT_NE(missing.error().message().find(target), std::string::npos);
}

// What an antivirus scanner does to a file just written: it opens it without sharing for a
// moment. The replace waits that moment out, on either file, and gives up only on a file that
// stays held.
TEST(WindowsFiles, ReplaceWaitsOutAScannerThatHoldsEitherFileForAMoment) {
  struct Case {
    const char* name;
    bool holdFresh;  // else the target is held
    std::chrono::milliseconds hold;
    bool replaced;
  };
  // The two hold times bracket how long replaceFile keeps trying: it must outlast 300 ms and give
  // up before 3000 ms. A change to that waiting time has to stay between them, or these cases must
  // change with it.
  const Case cases[] = {
      {"the new file, held for a moment", true, std::chrono::milliseconds(300), true},
      {"the old file, held for a moment", false, std::chrono::milliseconds(300), true},
      {"the old file, held for good", false, std::chrono::milliseconds(3000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string target = dir.join("config.json");
    const std::string fresh = dir.join("config.json.new");
    ASSERT_TRUE(writeFile(target, "old").ok());
    ASSERT_TRUE(writeFileDurably(fresh, "new").ok());
    // Share mode 0 makes other opens of the file fail with a sharing violation while this handle
    // lives. It is taken only after both files are written, since it would block those writes too.
    windows::UniqueHandle held(CreateFileW(windows::widen(c.holdFresh ? fresh : target).c_str(),
                                           GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
    // Checked before the thread starts: a failed ASSERT returns from the test, and destroying a
    // thread not yet joined would end the whole program.
    ASSERT_TRUE(held.valid());
    // The scanner lets go on a thread of its own, as it would.
    std::thread scanner([&held, hold = c.hold] {
      std::this_thread::sleep_for(hold);
      held.reset();
    });
    const Status replaced = replaceFile(fresh, target);
    // The join must come before the reads and before held goes out of scope. In the last case
    // replaceFile gives up while the target is still held, so reading it earlier would fail; the
    // thread also uses held by reference.
    scanner.join();
    EXPECT_EQ(replaced.ok(), c.replaced) << (replaced ? "" : replaced.error().message());
    // Giving up must leave the old content whole.
    EXPECT_EQ(*readFile(target), c.replaced ? "new" : "old");
    if (!c.replaced) {
      EXPECT_NE(replaced.error().message().find(target), std::string::npos);
    }
  }
}

TEST(WindowsFiles, RemoveAllTakesReadOnlyFilesAndNestedFolders) {
  TempDir dir;
  const std::string top = dir.join("data");
  ASSERT_TRUE(makeDirs(joinPath({top, "a", "b"})).ok());
  const std::string locked = joinPath({top, "a", "b", "box.db"});
  ASSERT_TRUE(writeFile(locked, "db").ok());
  // Set through Win32 after the file is written, because a read-only file could not be opened for
  // writing.
  ASSERT_TRUE(SetFileAttributesW(windows::widen(locked).c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(writeFile(joinPath({top, "c"}), "c").ok());
  ASSERT_TRUE(removeAll(top).ok());
  EXPECT_FALSE(exists(top));
  // Removing what is already gone succeeds, so a removal can be repeated.
  EXPECT_TRUE(removeAll(top).ok());
  EXPECT_TRUE(exists(dir.path()));
}

TEST(WindowsFiles, ReadingAMissingFileNamesIt) {
  TempDir dir;
  auto missing = readFile(dir.join("nothing.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("open " + dir.join("nothing.json") + ": ", 0), 0u)
      << missing.error().message();
  EXPECT_FALSE(listDirectory(dir.join("nothing")).ok());
}

// The test behind "no writing through a link": the attributes decide, and attributes that
// cannot be read refuse the file as surely as a link.
TEST(WindowsLinkRefusal, RefusesAReparsePointAndAFileItCannotTell) {
  struct Case {
    const char* name;
    // Empty stands for a lookup that failed, which is different from a file with no special
    // attribute.
    std::optional<DWORD> attributes;
    bool refused;
  };
  // The link cases carry a second attribute beside the reparse bit, and the plain ones have that
  // same attribute without it, so only the reparse bit can decide. The last case has no bits to
  // test and must still be refused.
  const Case cases[] = {
      {"a symbolic link", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE, true},
      {"a junction", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, true},
      {"a plain file", FILE_ATTRIBUTE_ARCHIVE, false},
      {"a file with no attribute", FILE_ATTRIBUTE_NORMAL, false},
      {"a folder", FILE_ATTRIBUTE_DIRECTORY, false},
      {"a failed lookup", std::nullopt, true},
  };
  // Never opened or used by the system; it only has to be recognisable when it reaches the lookup.
  const HANDLE given = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x1234));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HANDLE> asked;
    EXPECT_EQ(windows::isReparsePoint(given,
                                      [&](HANDLE handle) {
                                        asked.push_back(handle);
                                        return c.attributes;
                                      }),
              c.refused);
    // One lookup, on the handle given: the answer rests on a single reading of the attributes.
    EXPECT_EQ(asked, std::vector<HANDLE>{given});
  }
}

TEST(WindowsLinkRefusal, TheSystemsLookupPassesAPlainFileAndFailsOnNoFile) {
  TempDir dir;
  const std::string path = dir.join("box.db");
  ASSERT_TRUE(writeFile(path, "db").ok());
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of following it; without the flag the
  // attributes would be those of the link's target and the reparse bit would not show.
  windows::UniqueHandle file(CreateFileW(windows::widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  ASSERT_TRUE(file.valid());
  // Asserted first because the next line dereferences the result.
  ASSERT_TRUE(windows::fileAttributes(file.get()).has_value());
  EXPECT_EQ(*windows::fileAttributes(file.get()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  EXPECT_FALSE(windows::isReparsePoint(file.get()));
  // No handle at all: the attributes cannot be read, so the file is refused.
  EXPECT_EQ(windows::fileAttributes(nullptr), std::nullopt);
  EXPECT_TRUE(windows::isReparsePoint(nullptr));
}

}  // namespace
}  // namespace kelmot::platform

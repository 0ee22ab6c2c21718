/*
 * Exercises the file calls on real temporary folders: appending to a log, writing and replacing
 * whole files, reading small ones, and making, listing and removing folders. Each test makes its
 * own TempDir and mostly checks results by reading back through the same library, so a fault in
 * writeFile or readFile shows up in many tests at once. Several tests also check that a failed
 * call's message names the path. The FIFO and permission checks use POSIX calls and are compiled
 * out on Windows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "files.h"
#include "platform/append_file.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "wait_for.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kelmot::platform {
namespace {

TEST(AppendFile, AppendsReportsItsSizeAndTruncates) {
  testing::TempDir dir;
  const std::string path = dir.join("box.log");
  ASSERT_TRUE(writeFile(path, "old\n").ok());
  auto log = AppendFile::open(path);
  ASSERT_TRUE(log.ok()) << log.error().message();
  ASSERT_TRUE(log->write("one\n").ok());
  ASSERT_TRUE(log->write("two\n").ok());
  EXPECT_EQ(readFile(path).value(), "old\none\ntwo\n");
  // 4 + 4 + 4 bytes: the size includes the line that was in the file before it was opened.
  EXPECT_EQ(log->size().value(), 12u);

  ASSERT_TRUE(log->truncate().ok());
  EXPECT_EQ(log->size().value(), 0u);
  // After a truncate the next write has to land at offset 0; a handle that kept its old position
  // would leave 12 zero bytes before it.
  ASSERT_TRUE(log->write("fresh\n").ok());
  EXPECT_EQ(readFile(path).value(), "fresh\n");

  // A moved file keeps writing to the same place.
  AppendFile moved = std::move(*log);
  ASSERT_TRUE(moved.write("after move\n").ok());
  EXPECT_EQ(readFile(path).value(), "fresh\nafter move\n");
}

TEST(AppendFile, ASecondHandleAppendsToo) {
  testing::TempDir dir;
  const std::string path = dir.join("caddy.log");
  auto first = AppendFile::open(path);
  auto second = AppendFile::open(path);
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(first->write("a\n").ok());
  // With a position of its own, the second handle would write at offset 0 over the first line;
  // each write goes to the current end of the file instead.
  ASSERT_TRUE(second->write("b\n").ok());
  ASSERT_TRUE(first->write("c\n").ok());
  EXPECT_EQ(readFile(path).value(), "a\nb\nc\n");
}

TEST(AppendFile, OpenFailsInAMissingFolder) {
  testing::TempDir dir;
  auto log = AppendFile::open(dir.join("missing/box.log"));
  ASSERT_FALSE(log.ok());
  EXPECT_NE(log.error().message().find("missing"), std::string::npos);
}

TEST(Files, WriteReadReplaceAndRename) {
  testing::TempDir dir;
  const std::string config = dir.join("config.json");
  const std::string fresh = dir.join("config.json.new");
  ASSERT_TRUE(writeFile(config, "first").ok());
  ASSERT_TRUE(writeFile(config, "second, longer").ok());
  // Shorter than the text before it: without truncation the file would read "thirdd, longer".
  ASSERT_TRUE(writeFile(config, "third").ok());
  EXPECT_EQ(readFile(config).value(), "third");

  ASSERT_TRUE(writeFileDurably(fresh, "durable").ok());
  ASSERT_TRUE(replaceFile(fresh, config).ok());
  EXPECT_EQ(readFile(config).value(), "durable");
  EXPECT_FALSE(exists(fresh));

  // fresh was moved away by the first call, so this one has no source; the message must name both
  // paths.
  auto missing = replaceFile(fresh, config);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find(fresh), std::string::npos);
  EXPECT_NE(missing.error().message().find(config), std::string::npos);

  const std::string other = dir.join("other");
  ASSERT_TRUE(writeFile(other, "x").ok());
  // Unlike replaceFile, rename refuses a target that exists, and it leaves both files as they
  // were: other can still be renamed afterwards.
  EXPECT_FALSE(rename(other, config).ok());
  EXPECT_EQ(readFile(config).value(), "durable");
  ASSERT_TRUE(rename(other, dir.join("renamed")).ok());
  EXPECT_EQ(readFile(dir.join("renamed")).value(), "x");

  EXPECT_FALSE(readFile(dir.join("nothing")).ok());
}

using testing::makeLink;

// A small file is read whole up to the limit; anything that is not a regular file (a folder,
// a device, a FIFO even with a writer that has written a whole file, a link to a regular file)
// is refused for that reason before a byte is read.
TEST(Files, OnlyASmallRegularFileIsReadAsOne) {
  testing::TempDir dir;
  const std::string content = "{\"box\": {\"pid\": 4242}}";
  const std::string plain = dir.join("plain.json");
  ASSERT_TRUE(writeFile(plain, content).ok());
  // The limit is inclusive: the content is 22 bytes, so 22 is accepted and 21 is refused.
  auto read = readSmallRegularFile(plain, content.size());
  ASSERT_TRUE(read.ok()) << read.error().forLog();
  EXPECT_EQ(*read, content);
  auto over = readSmallRegularFile(plain, content.size() - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(),
            plain + " is larger than " + std::to_string(content.size() - 1) + " bytes");
  EXPECT_FALSE(readSmallRegularFile(dir.join("missing.json"), 1024).ok());

#if !defined(_WIN32)
  const std::string fifo = dir.join("fifo.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened for reading and writing, the writer neither waits for a reader nor goes away.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // The bytes are already waiting in the FIFO, so a refusal cannot come from there being nothing
  // to read.
  ASSERT_EQ(::write(writer, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  const std::string link = dir.join("link.json");
  ASSERT_TRUE(makeLink(plain, link));
  for (const std::string& path : {dir.path(), std::string("/dev/null"), fifo, link}) {
    SCOPED_TRACE(path);
    auto refused = readSmallRegularFile(path, 1024);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), path + " is not a regular file");
  }
  ::close(writer);
#endif
}

TEST(Files, NeverWriteThroughALinkInThePlaceOfAFile) {
  // Links are placed in data and lead to outside, so a write that follows one shows up as a change
  // in the other folder.
  testing::TempDir data;
  testing::TempDir outside;
  const std::string precious = outside.join("precious.txt");
  const std::string missing = outside.join("missing.txt");
  ASSERT_TRUE(writeFile(precious, "precious").ok());
  const std::string log = data.join("box.log");
  const std::string danglingLog = data.join("caddy.log");
  const std::string fresh = data.join("Caddyfile.new");
  const std::string caddyfile = data.join("Caddyfile");
  if (!makeLink(precious, log) || !makeLink(missing, danglingLog) || !makeLink(precious, fresh) ||
      !makeLink(precious, caddyfile)) {
    GTEST_SKIP() << "this system makes no symbolic links";
  }

  // A log at a link is refused, whether or not the link leads anywhere.
  EXPECT_FALSE(AppendFile::open(log).ok());
  EXPECT_FALSE(AppendFile::open(danglingLog).ok());
  // So is a durable write.
  EXPECT_FALSE(writeFileDurably(fresh, "written through").ok());
  // A file renamed over a link takes the link's place.
  ASSERT_TRUE(writeFileDurably(data.join("other.new"), "replaced").ok());
  ASSERT_TRUE(replaceFile(data.join("other.new"), caddyfile).ok());
  EXPECT_FALSE(std::filesystem::is_symlink(caddyfile));
  EXPECT_EQ(readFile(caddyfile).value(), "replaced");

  EXPECT_EQ(readFile(precious).value(), "precious");
  // Opening danglingLog with creation through the link would have made this file.
  EXPECT_FALSE(exists(missing));
}

TEST(Files, SyncFolderFlushesAFolderAndReportsAMissingOne) {
  testing::TempDir dir;
  EXPECT_TRUE(syncFolder(dir.path()).ok());
#if !defined(_WIN32)
  auto missing = syncFolder(dir.join("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find(dir.join("missing")), std::string::npos);
#endif
}

TEST(Files, FoldersAreMadeListedAndRemoved) {
  testing::TempDir dir;
  const std::string deep = joinPath({dir.path(), "a", "b", "c"});
  ASSERT_TRUE(makeDirs(deep).ok());
  // Making folders that are already there succeeds.
  ASSERT_TRUE(makeDirs(deep).ok());
  EXPECT_FALSE(isNonEmptyDirectory(deep));
  EXPECT_TRUE(isNonEmptyDirectory(joinPath({dir.path(), "a"})));
  ASSERT_TRUE(writeFile(joinPath({deep, "box-1.db"}), "").ok());
  ASSERT_TRUE(writeFile(joinPath({deep, "box-2.db"}), "").ok());
  auto names = listDirectory(deep);
  ASSERT_TRUE(names.ok());
  // Directory order is not defined, so sort before comparing.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"box-1.db", "box-2.db"}));
  // A regular file answers false here rather than failing.
  EXPECT_FALSE(isNonEmptyDirectory(joinPath({deep, "box-1.db"})));
  EXPECT_FALSE(listDirectory(joinPath({dir.path(), "missing"})).ok());

  ASSERT_TRUE(removeAll(joinPath({dir.path(), "a"})).ok());
  EXPECT_FALSE(exists(joinPath({dir.path(), "a"})));
  // Removing what is already gone counts as success, so a cleanup can be repeated.
  EXPECT_TRUE(removeAll(joinPath({dir.path(), "a"})).ok());
}

#if !defined(_WIN32)
using testing::modeOf;

// With this flag the descriptor is closed on exec, so a program started by this process does not
// inherit the open log.
bool isCloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Files, ArePrivateToTheUser) {
  testing::TempDir dir;
  const std::string logs = dir.join("data/logs");
  ASSERT_TRUE(makeDirs(logs).ok());
  // Both levels are made by the one makeDirs call, and the parent has to be as closed to others as
  // the leaf.
  EXPECT_EQ(modeOf(dir.join("data")), 0700u);
  EXPECT_EQ(modeOf(logs), 0700u);
  ASSERT_TRUE(writeFile(dir.join("data/config.json"), "{}").ok());
  EXPECT_EQ(modeOf(dir.join("data/config.json")), 0600u);
  ASSERT_TRUE(writeFileDurably(dir.join("data/durable"), "{}").ok());
  EXPECT_EQ(modeOf(dir.join("data/durable")), 0600u);
  auto log = AppendFile::open(logs + "/box.log");
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(modeOf(logs + "/box.log"), 0600u);
  EXPECT_TRUE(isCloseOnExec(log->native()));
}

TEST(Files, MakeDirsReportsAFileInTheWay) {
  testing::TempDir dir;
  ASSERT_TRUE(writeFile(dir.join("data"), "").ok());
  auto made = makeDirs(dir.join("data/logs"));
  ASSERT_FALSE(made.ok());
  // The message names data, the part that is in the way, not the whole path data/logs that was
  // asked for.
  EXPECT_EQ(made.error().message(), "mkdir " + dir.join("data") + ": not a directory");
}
#endif

}  // namespace
}  // namespace kelmot::platform

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "wait_for.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace kelmot::platform {
namespace {

TEST(AppendFile, AppendsReportsItsSizeAndTruncates) {
  testing::TempDir dir;
  const std::string path = dir.Join("box.log");
  ASSERT_TRUE(WriteFile(path, "old\n").ok());
  auto log = AppendFile::Open(path);
  ASSERT_TRUE(log.ok()) << log.error().message();
  ASSERT_TRUE(log->Write("one\n").ok());
  ASSERT_TRUE(log->Write("two\n").ok());
  EXPECT_EQ(ReadFile(path).value(), "old\none\ntwo\n");
  EXPECT_EQ(log->Size().value(), 12u);

  ASSERT_TRUE(log->Truncate().ok());
  EXPECT_EQ(log->Size().value(), 0u);
  ASSERT_TRUE(log->Write("fresh\n").ok());
  EXPECT_EQ(ReadFile(path).value(), "fresh\n");

  // A moved file keeps writing to the same place.
  AppendFile moved = std::move(*log);
  ASSERT_TRUE(moved.Write("after move\n").ok());
  EXPECT_EQ(ReadFile(path).value(), "fresh\nafter move\n");
}

TEST(AppendFile, ASecondHandleAppendsToo) {
  testing::TempDir dir;
  const std::string path = dir.Join("caddy.log");
  auto first = AppendFile::Open(path);
  auto second = AppendFile::Open(path);
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(first->Write("a\n").ok());
  ASSERT_TRUE(second->Write("b\n").ok());
  ASSERT_TRUE(first->Write("c\n").ok());
  EXPECT_EQ(ReadFile(path).value(), "a\nb\nc\n");
}

TEST(AppendFile, OpenFailsInAMissingFolder) {
  testing::TempDir dir;
  auto log = AppendFile::Open(dir.Join("missing/box.log"));
  ASSERT_FALSE(log.ok());
  EXPECT_NE(log.error().message().find("missing"), std::string::npos);
}

TEST(Files, WriteReadReplaceAndRename) {
  testing::TempDir dir;
  const std::string config = dir.Join("config.json");
  const std::string fresh = dir.Join("config.json.new");
  ASSERT_TRUE(WriteFile(config, "first").ok());
  ASSERT_TRUE(WriteFile(config, "second, longer").ok());
  ASSERT_TRUE(WriteFile(config, "third").ok());
  EXPECT_EQ(ReadFile(config).value(), "third");

  ASSERT_TRUE(WriteFileDurably(fresh, "durable").ok());
  ASSERT_TRUE(ReplaceFile(fresh, config).ok());
  EXPECT_EQ(ReadFile(config).value(), "durable");
  EXPECT_FALSE(Exists(fresh));

  auto missing = ReplaceFile(fresh, config);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find(fresh), std::string::npos);
  EXPECT_NE(missing.error().message().find(config), std::string::npos);

  const std::string other = dir.Join("other");
  ASSERT_TRUE(WriteFile(other, "x").ok());
  EXPECT_FALSE(Rename(other, config).ok());
  EXPECT_EQ(ReadFile(config).value(), "durable");
  ASSERT_TRUE(Rename(other, dir.Join("renamed")).ok());
  EXPECT_EQ(ReadFile(dir.Join("renamed")).value(), "x");

  EXPECT_FALSE(ReadFile(dir.Join("nothing")).ok());
}

// A symbolic link at `link` to `target`; false when the system will not make one here.
bool MakeLink(const std::string& target, const std::string& link) {
  std::error_code ec;
  std::filesystem::create_symlink(target, link, ec);
  return !ec;
}

TEST(Files, NeverWriteThroughALinkInThePlaceOfAFile) {
  testing::TempDir data;
  testing::TempDir outside;
  const std::string precious = outside.Join("precious.txt");
  const std::string missing = outside.Join("missing.txt");
  ASSERT_TRUE(WriteFile(precious, "precious").ok());
  const std::string log = data.Join("box.log");
  const std::string danglingLog = data.Join("caddy.log");
  const std::string fresh = data.Join("Caddyfile.new");
  const std::string caddyfile = data.Join("Caddyfile");
  if (!MakeLink(precious, log) || !MakeLink(missing, danglingLog) || !MakeLink(precious, fresh) ||
      !MakeLink(precious, caddyfile)) {
    GTEST_SKIP() << "this system makes no symbolic links";
  }

  // A log at a link is refused, whether or not the link leads anywhere.
  EXPECT_FALSE(AppendFile::Open(log).ok());
  EXPECT_FALSE(AppendFile::Open(danglingLog).ok());
  // So is a durable write.
  EXPECT_FALSE(WriteFileDurably(fresh, "written through").ok());
  // A file renamed over a link takes the link's place.
  ASSERT_TRUE(WriteFileDurably(data.Join("other.new"), "replaced").ok());
  ASSERT_TRUE(ReplaceFile(data.Join("other.new"), caddyfile).ok());
  EXPECT_FALSE(std::filesystem::is_symlink(caddyfile));
  EXPECT_EQ(ReadFile(caddyfile).value(), "replaced");

  EXPECT_EQ(ReadFile(precious).value(), "precious");
  EXPECT_FALSE(Exists(missing));
}

TEST(Files, SyncFolderFlushesAFolderAndReportsAMissingOne) {
  testing::TempDir dir;
  EXPECT_TRUE(SyncFolder(dir.path()).ok());
#if !defined(_WIN32)
  auto missing = SyncFolder(dir.Join("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find(dir.Join("missing")), std::string::npos);
#endif
}

TEST(Files, FoldersAreMadeListedAndRemoved) {
  testing::TempDir dir;
  const std::string deep = JoinPath({dir.path(), "a", "b", "c"});
  ASSERT_TRUE(MakeDirs(deep).ok());
  ASSERT_TRUE(MakeDirs(deep).ok());
  EXPECT_FALSE(IsNonEmptyDirectory(deep));
  EXPECT_TRUE(IsNonEmptyDirectory(JoinPath({dir.path(), "a"})));
  ASSERT_TRUE(WriteFile(JoinPath({deep, "box-1.db"}), "").ok());
  ASSERT_TRUE(WriteFile(JoinPath({deep, "box-2.db"}), "").ok());
  auto names = ListDirectory(deep);
  ASSERT_TRUE(names.ok());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"box-1.db", "box-2.db"}));
  EXPECT_FALSE(IsNonEmptyDirectory(JoinPath({deep, "box-1.db"})));
  EXPECT_FALSE(ListDirectory(JoinPath({dir.path(), "missing"})).ok());

  ASSERT_TRUE(RemoveAll(JoinPath({dir.path(), "a"})).ok());
  EXPECT_FALSE(Exists(JoinPath({dir.path(), "a"})));
  EXPECT_TRUE(RemoveAll(JoinPath({dir.path(), "a"})).ok());
}

#if !defined(_WIN32)
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool IsCloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Files, ArePrivateToTheUser) {
  testing::TempDir dir;
  const std::string logs = dir.Join("data/logs");
  ASSERT_TRUE(MakeDirs(logs).ok());
  EXPECT_EQ(Mode(dir.Join("data")), 0700u);
  EXPECT_EQ(Mode(logs), 0700u);
  ASSERT_TRUE(WriteFile(dir.Join("data/config.json"), "{}").ok());
  EXPECT_EQ(Mode(dir.Join("data/config.json")), 0600u);
  ASSERT_TRUE(WriteFileDurably(dir.Join("data/durable"), "{}").ok());
  EXPECT_EQ(Mode(dir.Join("data/durable")), 0600u);
  auto log = AppendFile::Open(logs + "/box.log");
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(Mode(logs + "/box.log"), 0600u);
  EXPECT_TRUE(IsCloseOnExec(log->native()));
}

TEST(Files, MakeDirsReportsAFileInTheWay) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("data"), "").ok());
  auto made = MakeDirs(dir.Join("data/logs"));
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(), "mkdir " + dir.Join("data") + ": not a directory");
}
#endif

}  // namespace
}  // namespace kelmot::platform

// Replacing a file whole: what a save leaves behind when each of its steps fails, and that a
// save whose rename took place is a success even when the folder cannot be flushed after it.
#include "app/durable_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/env.h"
#include "log_capture.h"
#include "platform/files.h"
#include "wait_for.h"

namespace kelmot::app {
namespace {

// The system's disk, except that each step of a save can be made to fail the way a full disk,
// a locked file or a folder that cannot be flushed would. Records the folders it is asked to
// flush. Used by one thread at a time.
class FaultyDiskEnv : public SystemEnv {
 public:
  Status writeFileDurably(const std::string& path, std::string_view data) override {
    if (failWrite) return Error("open " + path + ": no space left on device");
    return SystemEnv::writeFileDurably(path, data);
  }
  Status replaceFile(const std::string& from, const std::string& to) override {
    if (failRename) return Error("rename " + from + " " + to + ": permission denied");
    return SystemEnv::replaceFile(from, to);
  }
  Status syncFolder(const std::string& folder) override {
    flushed.push_back(folder);
    if (failSync) return Error("sync " + folder + ": input/output error");
    return SystemEnv::syncFolder(folder);
  }

  bool failWrite = false;
  bool failRename = false;
  bool failSync = false;
  std::vector<std::string> flushed;
};

class SaveFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.join("config.json");
    ASSERT_TRUE(platform::writeFile(path_, "old").ok());
  }
  std::vector<std::string> lines() const { return log_.lines(); }

  kelmot::testing::LogCapture log_;
  kelmot::testing::TempDir dir_;
  std::string path_;
  FaultyDiskEnv env_;
};

TEST_F(SaveFileTest, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(saveFile(env_, path_, "new text").ok());
  EXPECT_EQ(platform::readFile(path_).value(), "new text");
  EXPECT_FALSE(platform::exists(path_ + ".new"));
  EXPECT_EQ(env_.flushed, std::vector<std::string>{dir_.path()});
  EXPECT_TRUE(lines().empty());
}

TEST_F(SaveFileTest, AFolderThatCannotBeFlushedAfterTheRenameIsLoggedNotReturned) {
  env_.failSync = true;
  Status saved = saveFile(env_, path_, "new text");
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(platform::readFile(path_).value(), "new text");
  EXPECT_EQ(env_.flushed, std::vector<std::string>{dir_.path()});
  auto logged = lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(
      logged[0].find("saved " + path_ + ", but its folder could not be flushed to disk: sync " +
                     dir_.path() + ": input/output error"),
      std::string::npos)
      << logged[0];
}

TEST_F(SaveFileTest, AFailedWriteOrRenameFailsAndKeepsTheOldText) {
  struct Case {
    const char* name;
    bool failWrite;
    bool failRename;
  } cases[] = {{"write fails", true, false}, {"rename fails", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyDiskEnv env;
    env.failWrite = c.failWrite;
    env.failRename = c.failRename;
    Status saved = saveFile(env, path_, "new text");
    ASSERT_FALSE(saved.ok());
    EXPECT_NE(saved.error().message().find(path_ + ".new"), std::string::npos);
    EXPECT_EQ(platform::readFile(path_).value(), "old");
    EXPECT_TRUE(env.flushed.empty());
  }
}

}  // namespace
}  // namespace kelmot::app

// Replacing a file whole: what a save leaves behind when each of its steps fails, and that a
// save whose rename took place is a success even when the folder cannot be flushed after it.
#include "app/durable_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "platform/platform.h"
#include "wait_for.h"

namespace kelmot::app {
namespace {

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
};

TEST_F(SaveFileTest, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(saveFile(path_, "new text").ok());
  EXPECT_EQ(platform::readFile(path_).value(), "new text");
  EXPECT_FALSE(platform::exists(path_ + ".new"));
  EXPECT_TRUE(lines().empty());
}

TEST_F(SaveFileTest, AFolderThatCannotBeFlushedAfterTheRenameIsLoggedNotReturned) {
  SaveSteps steps = systemSaveSteps();
  std::vector<std::string> flushed;
  steps.syncFolder = [&](const std::string& folder) -> Status {
    flushed.push_back(folder);
    return Error("sync " + folder + ": input/output error");
  };
  Status saved = saveFile(path_, "new text", steps);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(platform::readFile(path_).value(), "new text");
  EXPECT_EQ(flushed, std::vector<std::string>{dir_.path()});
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
    SaveSteps steps = systemSaveSteps();
    bool synced = false;
    if (c.failWrite) {
      steps.writeDurably = [](const std::string& p, std::string_view) -> Status {
        return Error("open " + p + ": no space left on device");
      };
    }
    if (c.failRename) {
      steps.replace = [](const std::string& from, const std::string& to) -> Status {
        return Error("rename " + from + " " + to + ": permission denied");
      };
    }
    steps.syncFolder = [&](const std::string&) -> Status {
      synced = true;
      return ok();
    };
    Status saved = saveFile(path_, "new text", steps);
    ASSERT_FALSE(saved.ok());
    EXPECT_NE(saved.error().message().find(path_ + ".new"), std::string::npos);
    EXPECT_EQ(platform::readFile(path_).value(), "old");
    EXPECT_FALSE(synced);
  }
}

}  // namespace
}  // namespace kelmot::app

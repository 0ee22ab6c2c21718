// This run's child records: every change is saved at once, whole, by the Env's durable steps
// with the folder flushed after the rename, and a save that fails keeps the last saved file.
#include "app/child_records_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/env.h"
#include "log_capture.h"
#include "platform/files.h"
#include "wait_for.h"

namespace kelmot::app {
namespace {

// The system's disk, with a write that can be made to fail as on a full disk. Records the
// files written and the folders flushed. Used by one thread at a time.
class WatchedDiskEnv : public SystemEnv {
 public:
  Status writeFileDurably(const std::string& path, std::string_view data) override {
    if (failWrite) return Error("open " + path + ": no space left on device");
    written.push_back(path);
    return SystemEnv::writeFileDurably(path, data);
  }
  Status syncFolder(const std::string& folder) override {
    flushed.push_back(folder);
    return SystemEnv::syncFolder(folder);
  }

  bool failWrite = false;
  std::vector<std::string> written;
  std::vector<std::string> flushed;
};

class ChildRecordsFileTest : public ::testing::Test {
 protected:
  // The names children.json holds now.
  std::vector<std::string> savedNames() const {
    auto text = platform::readFile(path_);
    if (!text) return {"(no file)"};
    const nlohmann::json all = nlohmann::json::parse(*text);
    std::vector<std::string> names;
    for (const auto& [name, entry] : all.items()) names.push_back(name);
    return names;
  }

  kelmot::testing::LogCapture log_;
  kelmot::testing::TempDir dir_;
  std::string path_ = dir_.join("children.json");
  WatchedDiskEnv env_;
  ChildRecordsFile records_{env_, path_};
};

TEST_F(ChildRecordsFileTest, EachChangeIsSavedWholeThroughTheEnvAndTheFolderFlushed) {
  const ChildRecord box{"box", {1234, "8812345", "5f1c"}, "kelmot-1-box"};
  const ChildRecord caddy{"caddy", {1240, "8812399", "5f1c"}, "kelmot-1-caddy"};
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> names;
  } steps[] = {
      {"record box", [&] { records_.record(box); }, {"box"}},
      {"record caddy", [&] { records_.record(caddy); }, {"box", "caddy"}},
      {"forget box", [&] { records_.forget("box"); }, {"caddy"}},
      {"clear", [&] { records_.clear(); }, {}},
  };
  std::size_t saves = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    ++saves;
    EXPECT_EQ(savedNames(), step.names);
    EXPECT_EQ(env_.written, std::vector<std::string>(saves, path_ + ".new"));
    EXPECT_EQ(env_.flushed, std::vector<std::string>(saves, dir_.path()));
    EXPECT_FALSE(platform::exists(path_ + ".new"));
  }
  records_.forget("box");  // no longer recorded: nothing to save
  EXPECT_EQ(env_.written.size(), saves);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ChildRecordsFileTest, AFailedSaveIsLoggedAndKeepsTheLastSavedRecords) {
  records_.record({"box", {1234, "8812345", ""}, "kelmot-1-box"});
  const std::string before = platform::readFile(path_).value();
  const nlohmann::json box = nlohmann::json::parse(before).at("box");
  EXPECT_EQ(box.at("pid"), 1234);
  EXPECT_EQ(box.at("started"), "8812345");
  EXPECT_EQ(box.at("group"), "kelmot-1-box");
  env_.failWrite = true;
  records_.forget("box");
  EXPECT_EQ(platform::readFile(path_).value(), before);
  const std::vector<std::string> logged = log_.lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(
      logged[0].find("children.json not saved: open " + path_ + ".new: no space left on device"),
      std::string::npos)
      << logged[0];
}

}  // namespace
}  // namespace kelmot::app

// A backup tool that never ends, under the real program: the run is a child like the box, so
// neither Stop nor a killed program leaves it running.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/process_identity.h"
#include "server_fixture.h"
#include "supervise/child_records.h"

namespace kelmot::e2e {
namespace {

using std::chrono::seconds;

// Says that it copies, writes its process id beside itself and sleeps for ten minutes.
constexpr char kHangingBackup[] = R"PY(import os, time
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "backup.pid.new"), "w") as f:
    f.write(str(os.getpid()))
os.replace(os.path.join(here, "backup.pid.new"), os.path.join(here, "backup.pid"))
print("copying", flush=True)
time.sleep(600)
)PY";

// The demo application folder with the hanging backup tool in place of its own, and the
// setup's first backup as the run that hangs.
class HangingBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy(server_.appDir(), app_, std::filesystem::copy_options::recursive);
    ASSERT_TRUE(platform::writeFile(app_ + "/backup.py", kHangingBackup));
    ASSERT_TRUE(server_.startAndSetUp({"--background"}, env()));
    std::optional<platform::ProcessIdentity> tool;
    ASSERT_TRUE(kelmot::testing::waitFor(
        [&] { return toolId() != 0 && (tool = platform::identifyProcess(toolId())).has_value(); },
        seconds(20)))
        << "the first backup never ran\n"
        << server_.programLog();
    tool_ = *tool;
    // Recorded while it runs, as the box is, in a group of its own name.
    std::optional<supervise::ChildRecord> record;
    EXPECT_TRUE(kelmot::testing::waitFor([&] { return (record = recorded()).has_value(); }))
        << "the run under way is not recorded in children.json";
    if (record) {
      EXPECT_EQ(record->process, tool_);
      EXPECT_EQ(record->group, supervise::childGroupName(server_.dataDir(), "backup"));
    }
  }
  // A tool that outlived a failed test is ended here: it is this test's descendant.
  void TearDown() override {
    server_.endEverything();
    if (tool_.id > 0 && runs(tool_)) ::kill(static_cast<pid_t>(tool_.id), SIGKILL);
  }

  std::vector<std::string> env() const { return {"KELMOT_APP_DIR=" + app_}; }
  std::optional<supervise::ChildRecord> recorded() {
    for (const auto& record : supervise::readChildRecords(server_.dataDir())) {
      if (record.name == "backup") return record;
    }
    return std::nullopt;
  }
  long toolId() {
    long id = 0;
    std::ifstream(app_ + "/backup.pid") >> id;
    return id;
  }
  static bool runs(const platform::ProcessIdentity& who) {
    return platform::identifyProcess(who.id) == who;
  }

  ServerFixture server_;
  const std::string app_ = server_.scratch().join("app");
  // The backup tool's process, once it runs.
  platform::ProcessIdentity tool_;
};

TEST_F(HangingBackup, StopEndsTheRunUnderWay) {
  auto quit = server_.postWithToken("/api/quit", "{}");
  ASSERT_TRUE(quit);
  ASSERT_EQ(quit->status, 200);
  auto exit = server_.waitForExit(seconds(20));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0u);
  EXPECT_TRUE(kelmot::testing::waitFor([&] { return !runs(tool_); }))
      << "the backup tool outlived the stop";
  EXPECT_FALSE(recorded()) << "the ended run is still recorded";
}

TEST_F(HangingBackup, TheNextStartEndsTheRunOfAKilledProgram) {
  // Killed hard: no stop runs, the tool runs on.
  server_.process()->kill();
  ASSERT_TRUE(server_.waitForExit());
  ASSERT_TRUE(runs(tool_));

  ASSERT_TRUE(server_.start({"--background"}, env()));
  ASSERT_TRUE(server_.waitUntilServing(seconds(40))) << server_.output() << server_.programLog();
  EXPECT_FALSE(runs(tool_)) << "the next start left the backup tool running";
  const std::string log = server_.programLog();
  EXPECT_NE(log.find("backup from an earlier run ended (process " + std::to_string(tool_.id) + ")"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace kelmot::e2e

#include "supervise/child_records.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixture.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "supervise/supervisor.h"

namespace kelmot::supervise {
namespace {

using std::chrono::seconds;
using testing::Child;
using testing::CountLogLines;
using testing::SuperviseTest;
using testing::WaitFor;

class ChildRecords : public SuperviseTest {
 protected:
  void TearDown() override {
    for (const auto& process : started_) {
      process->Kill();
      (void)process->Wait();
    }
    SuperviseTest::TearDown();
  }

  // Starts the test child (sleeping) as an earlier run would have started `name`; with
  // `pidfile` it first starts a grandchild that writes its id there.
  std::shared_ptr<platform::Process> StartAsEarlierRun(const std::string& name,
                                                       const std::string& pidfile = "") {
    platform::Command command;
    command.argv =
        pidfile.empty() ? Child({"sleep", "600000"}) : Child({"spawn", pidfile, "sleep", "600000"});
    command.env = platform::Environment();
    command.group = ChildGroupName(app::values.dataDir, name);
    auto process = platform::Process::Start(command, nullptr);
    EXPECT_TRUE(process.ok());
    if (!process) return nullptr;
    (*process)->Resume();
    started_.push_back(*process);
    return *process;
  }

  std::vector<std::shared_ptr<platform::Process>> started_;
};

long ReadId(const std::string& path) {
  auto text = platform::ReadFile(path);
  return text && !text->empty() ? std::stol(*text) : 0;
}

TEST(ChildGroupName, IsStablePerFolderAndChildAndDiffersBetweenFolders) {
  const std::string a = ChildGroupName("/home/ana/Kelmot Server", "box");
  EXPECT_EQ(a, ChildGroupName("/home/ana/Kelmot Server", "box"));
  EXPECT_NE(a, ChildGroupName("/home/ana/Kelmot Server", "caddy"));
  EXPECT_NE(a, ChildGroupName("/home/ben/Kelmot Server", "box"));
  EXPECT_EQ(a.rfind("kelmot-", 0), 0u);
  EXPECT_TRUE(a.ends_with("-box"));
  // A job name may hold no backslash, whatever the folder.
  EXPECT_EQ(ChildGroupName("C:\\Users\\Jiří\\AppData", "box").find('\\'), std::string::npos);
}

TEST_F(ChildRecords, EachStartedChildIsRecordedUntilStopEndsIt) {
  const std::string pidfile = platform::JoinPath({app::values.dataDir, "child.pid"});
  EXPECT_TRUE(run(program(), "recorded", {}, Child({"pidfile", pidfile, "sleep", "600000"})).ok());
  ASSERT_TRUE(WaitFor([&] { return ReadId(pidfile) != 0; }));
  const long pid = ReadId(pidfile);
  ASSERT_TRUE(WaitFor([&] { return ReadChildRecords(app::values.dataDir).size() == 1; }));
  const auto records = ReadChildRecords(app::values.dataDir);
  EXPECT_EQ(records[0].name, "recorded");
  EXPECT_EQ(records[0].group, ChildGroupName(app::values.dataDir, "recorded"));
  EXPECT_EQ(records[0].process.id, pid);
  EXPECT_EQ(platform::IdentifyProcess(pid), records[0].process);

  stopProc(program(), "recorded");
  EXPECT_TRUE(ReadChildRecords(app::values.dataDir).empty());
  EXPECT_TRUE(WaitForSupervisorsToEnd(program(), "recorded", seconds(10)));
}

TEST_F(ChildRecords, StartUpEndsTheEarlierRunsChildrenAndTheirTreesButNoStranger) {
  const std::string pidfile = platform::JoinPath({app::values.dataDir, "grandchild.pid"});
  auto box = StartAsEarlierRun("box", pidfile);
  auto caddy = StartAsEarlierRun("caddy");
  auto stranger = StartAsEarlierRun("stranger");
  ASSERT_TRUE(box && caddy && stranger);
  ASSERT_TRUE(WaitFor([&] { return ReadId(pidfile) != 0; }));
  const long grandchild = ReadId(pidfile);

  // A process that only has a recorded id: it started at another time than the one recorded.
  auto strangerIdentity = stranger->Identity();
  ASSERT_TRUE(strangerIdentity);
  strangerIdentity->started += "0";
  recordChild({"box", box->Identity().value(), ChildGroupName(app::values.dataDir, "box")});
  recordChild({"caddy", caddy->Identity().value(), ChildGroupName(app::values.dataDir, "caddy")});
  // No group name: on Windows the job's name alone would end its tree.
  recordChild({"reused", *strangerIdentity, ""});

  endEarlierChildren();

  EXPECT_TRUE(box->WaitFor(seconds(5)));
  EXPECT_TRUE(caddy->WaitFor(seconds(5)));
  EXPECT_TRUE(WaitFor([&] { return !platform::IdentifyProcess(grandchild); }));
  EXPECT_FALSE(stranger->WaitFor(std::chrono::milliseconds(0)));
  EXPECT_EQ(
      CountLogLines("box from an earlier run ended (process " + std::to_string(box->Id()) + ")"),
      1);
  EXPECT_EQ(CountLogLines("caddy from an earlier run ended (process " +
                          std::to_string(caddy->Id()) + ")"),
            1);
  EXPECT_EQ(CountLogLines("reused"), 0);
  EXPECT_TRUE(ReadChildRecords(app::values.dataDir).empty());
}

TEST_F(ChildRecords, RecordsThatCannotBeReadAsRecordsEndNothing) {
  auto sleeper = StartAsEarlierRun("box");
  ASSERT_TRUE(sleeper);
  const std::string path = platform::JoinPath({app::values.dataDir, "children.json"});
  const auto who = sleeper->Identity().value();
  nlohmann::json whole = {
      {"pid", who.id}, {"started", who.started}, {"executable", who.executable}};
  const std::string entry = whole.dump();
  const std::string texts[] = {
      "",
      "[" + entry + "]",
      "{\"box\": 3}",
      "{\"box\": " + entry.substr(0, entry.size() - 1),  // cut short
      "{\"box\": {\"pid\": \"" + std::to_string(who.id) + "\", \"started\": \"" + who.started +
          "\", \"executable\": " + nlohmann::json(who.executable).dump() + "}}",
      "{\"box\": {\"pid\": " + std::to_string(who.id) + "}}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(platform::WriteFile(path, text).ok());
    EXPECT_TRUE(EndRecordedChildren(app::values.dataDir).empty());
  }
  // The same entry, whole, is a record.
  ASSERT_TRUE(platform::WriteFile(path, "{\"box\": " + entry + "}").ok());
  ASSERT_EQ(ReadChildRecords(app::values.dataDir).size(), 1u);
  EXPECT_FALSE(sleeper->WaitFor(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace kelmot::supervise

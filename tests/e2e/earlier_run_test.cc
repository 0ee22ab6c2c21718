// A run that ended without stopping its service: the program killed hard (a crash, the task
// manager) while the box and Caddy run. The next start ends the old children before it
// starts its own, so it supervises what serves the phones. Also the stop signals, which end
// the program the way the console's Stop does.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/peer_account.h"
#include "platform/process.h"
#include "platform/process_identity.h"
#include "server_fixture.h"
#include "supervise/child_records.h"

namespace kelmot::e2e {
namespace {

using std::chrono::seconds;

Result<app::HttpAnswer> phones(const std::string& method, const std::string& target) {
  return app::sendHttpRequest(method, "127.0.0.1", "8082", target, {}, "", seconds(5));
}

bool phonesReachTheBox() {
  auto answer = phones("GET", "/api/server");
  return answer && answer->status == 200;
}

// The identities of the recorded children, by name.
std::map<std::string, platform::ProcessIdentity> childrenOf(const std::string& dataDir) {
  std::map<std::string, platform::ProcessIdentity> children;
  for (const auto& record : supervise::readChildRecords(dataDir)) {
    children[record.name] = record.process;
  }
  return children;
}

bool runs(const platform::ProcessIdentity& who) { return platform::identifyProcess(who.id) == who; }

// Sets up a fresh installation and waits until the phones reach the box through Caddy.
void setUpAndServe(ServerFixture& server) {
  ASSERT_TRUE(server.startAndSetUp());
  ASSERT_TRUE(kelmot::testing::waitFor(phonesReachTheBox, seconds(20))) << server.programLog();
}

TEST(EarlierRun, ChildrenOfAHardKilledRunAreEndedAndTheNewOnesServe) {
  ServerFixture server;
  setUpAndServe(server);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(kelmot::testing::waitFor([&] { return childrenOf(server.dataDir()).size() == 2; }));
  const auto old = childrenOf(server.dataDir());
  ASSERT_TRUE(runs(old.at("box")));
  ASSERT_TRUE(runs(old.at("caddy")));

  // Killed hard: no stop runs, the children run on.
  server.process()->kill();
  ASSERT_TRUE(server.waitForExit());
  EXPECT_TRUE(runs(old.at("box")));
  EXPECT_TRUE(runs(old.at("caddy")));

  ASSERT_TRUE(server.start({"--background"}));
  ASSERT_TRUE(server.waitUntilServing(seconds(40))) << server.output() << server.programLog();
  EXPECT_FALSE(runs(old.at("box")));
  EXPECT_FALSE(runs(old.at("caddy")));
  const std::string log = server.programLog();
  for (const char* name : {"box", "caddy"}) {
    EXPECT_NE(log.find(std::string(name) + " from an earlier run ended (process " +
                       std::to_string(old.at(name).id) + ")"),
              std::string::npos)
        << log;
  }

  // Caddy is put under supervision as the console begins to serve; its record follows its start.
  ASSERT_TRUE(kelmot::testing::waitFor([&] { return childrenOf(server.dataDir()).size() == 2; }));
  const auto fresh = childrenOf(server.dataDir());
  EXPECT_NE(fresh.at("box"), old.at("box"));
  EXPECT_NE(fresh.at("caddy"), old.at("caddy"));
  const nlohmann::json status = server.status();
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["problem"], "");
  EXPECT_TRUE(kelmot::testing::waitFor(phonesReachTheBox, seconds(20))) << server.programLog();

  // A settings change restarts the new Caddy, and the phones see it: with reports off Caddy
  // refuses /report itself; turned on, it passes the report on (to a desk that cannot be
  // reached here, so not with the refusal).
  auto refused = phones("POST", "/report");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto on = server.postWithToken("/api/set", R"({"reports": true})");
  ASSERT_TRUE(on);
  ASSERT_EQ(on->status, 200) << on->body;
  EXPECT_TRUE(kelmot::testing::waitFor(
      [] {
        auto answer = phones("POST", "/report");
        return answer && answer->status != 403;
      },
      seconds(20)))
      << server.programLog();

  // Stop leaves nothing.
  const auto last = childrenOf(server.dataDir());
  ASSERT_EQ(last.size(), 2u);
  auto quit = server.postWithToken("/api/quit", "");
  ASSERT_TRUE(quit);
  auto exit = server.waitForExit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0u);
  for (const auto& child : last) {
    EXPECT_TRUE(kelmot::testing::waitFor([&] { return !runs(child.second); }, seconds(5)))
        << child.first;
  }
  EXPECT_TRUE(childrenOf(server.dataDir()).empty());
}

TEST(EarlierRun, ARecordedIdNowUsedByAnotherProcessIsLeftAlone) {
  ServerFixture server;
  ASSERT_TRUE(platform::makeDirs(server.dataDir()));
  // Another program, running under an id that a record names, but not the process recorded.
  platform::Command other;
  other.argv = {KELMOT_TEST_CHILD, "sleep", "600000"};
  other.env = platform::environment();
  auto stranger = platform::Process::start(other, nullptr);
  ASSERT_TRUE(stranger);
  (*stranger)->resume();
  struct KillAtEnd {
    std::shared_ptr<platform::Process> p;
    ~KillAtEnd() { p->kill(); }
  } killAtEnd{*stranger};
  auto who = (*stranger)->identity();
  ASSERT_TRUE(who);
  nlohmann::json records = {
      {"box", {{"pid", who->id}, {"started", "1"}, {"boot", who->boot}, {"group", ""}}}};
  ASSERT_TRUE(platform::writeFile(server.dataDir() + "/children.json", records.dump()));

  ASSERT_TRUE(server.start({"--background"}));
  ASSERT_TRUE(server.waitUntilServing()) << server.output();
  EXPECT_FALSE((*stranger)->waitFor(std::chrono::milliseconds(0)));
  EXPECT_EQ(server.programLog().find("from an earlier run"), std::string::npos);
}

// The processes that listen on `port` now (the test runs in the program's network namespace).
std::vector<long> listenersOn(std::uint16_t port) {
  auto pids = platform::listeningProcesses(port);
  return pids ? *pids : std::vector<long>{};
}

// A run whose children.json could never be saved (the data folder full or read-only: here a
// folder in the place of its ".new" file), or that left a record in an older format: the
// next start finds the box and Caddy by what they are, on the box's port and the phones', ends
// them before its own start, and its own box and Caddy are what serve and what Stop ends.
TEST(EarlierRun, ChildrenNoRecordNamesAreFoundByWhatTheyAreAndEnded) {
  struct Case {
    const char* what;
    bool unsavable;
    const char* oldRecords;  // written in the killed run's place, when set
  };
  const Case cases[] = {
      {"children.json could not be saved", true, nullptr},
      {"a record in an older format", false, R"({"box": 12345, "caddy": "started"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerFixture server;
    ASSERT_TRUE(platform::makeDirs(server.dataDir()));
    const std::string records = server.dataDir() + "/children.json";
    if (c.unsavable) {
      ASSERT_TRUE(platform::makeDirs(records + ".new"));
    }
    setUpAndServe(server);
    if (::testing::Test::HasFatalFailure()) return;
    if (c.unsavable) {
      // The service runs all the same, unrecorded.
      EXPECT_FALSE(platform::exists(records));
      EXPECT_NE(server.programLog().find("children.json not saved"), std::string::npos);
    }
    const std::vector<long> oldBox = listenersOn(47882);
    const std::vector<long> oldCaddy = listenersOn(8082);
    ASSERT_FALSE(oldBox.empty());
    ASSERT_FALSE(oldCaddy.empty());
    std::vector<platform::ProcessIdentity> old;
    for (long pid : oldBox) old.push_back(platform::identifyProcess(pid).value());
    for (long pid : oldCaddy) old.push_back(platform::identifyProcess(pid).value());

    server.process()->kill();
    ASSERT_TRUE(server.waitForExit());
    if (c.oldRecords != nullptr) {
      ASSERT_TRUE(platform::writeFile(records, c.oldRecords));
    }
    for (const auto& who : old) ASSERT_TRUE(runs(who));

    ASSERT_TRUE(server.start({"--background"}));
    ASSERT_TRUE(server.waitUntilServing(seconds(40))) << server.output() << server.programLog();
    const std::string log = server.programLog();
    for (const auto& who : old) {
      EXPECT_TRUE(kelmot::testing::waitFor([&] { return !runs(who); }, seconds(5))) << who.id;
    }
    EXPECT_NE(log.find("box from an earlier run ended (process " + std::to_string(oldBox[0]) + ")"),
              std::string::npos)
        << log;
    EXPECT_NE(
        log.find("caddy from an earlier run ended (process " + std::to_string(oldCaddy[0]) + ")"),
        std::string::npos)
        << log;
    EXPECT_EQ(server.status()["problem"], "") << log;
    EXPECT_TRUE(kelmot::testing::waitFor(phonesReachTheBox, seconds(20))) << server.programLog();
    const std::vector<long> newBox = listenersOn(47882);
    ASSERT_FALSE(newBox.empty());
    for (long pid : newBox) {
      EXPECT_EQ(std::find(oldBox.begin(), oldBox.end(), pid), oldBox.end());
    }

    // Stop ends this run's own: nothing listens on the box's port or the phones' afterwards.
    auto quit = server.postWithToken("/api/quit", "");
    ASSERT_TRUE(quit);
    ASSERT_TRUE(server.waitForExit());
    EXPECT_TRUE(kelmot::testing::waitFor(
        [] { return listenersOn(47882).empty() && listenersOn(8082).empty(); }, seconds(10)));
  }
}

TEST(StopSignals, EndTheProgramAndItsServiceLikeTheConsolesStop) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    ServerFixture server;
    setUpAndServe(server);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(kelmot::testing::waitFor([&] { return childrenOf(server.dataDir()).size() == 2; }));
    const auto children = childrenOf(server.dataDir());
    ASSERT_EQ(::kill(static_cast<pid_t>(server.process()->id()), signal), 0);
    auto exit = server.waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0u);
    EXPECT_EQ(exit->signal, 0);
    for (const auto& child : children) {
      EXPECT_TRUE(kelmot::testing::waitFor([&] { return !runs(child.second); }, seconds(5)))
          << child.first;
    }
  }
}

}  // namespace
}  // namespace kelmot::e2e

// /api/set, /api/backup, /api/folder and /api/quit over fake services.
#include "console/action_endpoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "app/config.h"
#include "app/program_state.h"
#include "base/task_runner.h"
#include "wait_for.h"

namespace kelmot::console {
namespace {

using kelmot::testing::waitFor;

struct Calls {
  Mutex mu;
  std::vector<std::string> seen_ GUARDED_BY(mu);
  void add(const std::string& call) {
    MutexLock lock(mu);
    seen_.push_back(call);
  }
  std::vector<std::string> seen() {
    MutexLock lock(mu);
    return seen_;
  }
  int count(const std::string& call) {
    MutexLock lock(mu);
    return static_cast<int>(std::count(seen_.begin(), seen_.end(), call));
  }
};

// Outcomes a test may script; shared with tasks that may outlive the test's own frame.
struct Script {
  Status restart = ok();
  Status save = ok();
  backup::BackupOutcome backup{"box-20261215-2015.db", ok()};
};

class ActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = app::values;
    app::values.dataDir = "/data/folder";
    auto calls = calls_;
    auto script = script_;
    services_.restartCaddy = [calls, script] {
      calls->add("restartCaddy");
      return script->restart;
    };
    services_.keepAwake = [calls](bool on) {
      calls->add(std::string("keepAwake ") + (on ? "on" : "off"));
    };
    services_.setStartAtLogin = [calls](bool on) {
      calls->add(std::string("setStartAtLogin ") + (on ? "on" : "off"));
    };
    services_.saveConfig = [this, calls, script] {
      calls->add(std::string("saveConfig reports=") +
                 (state_.settings().Reports ? "true" : "false"));
      return script->save;
    };
    services_.backupNow = [calls, script] {
      calls->add("backupNow");
      return script->backup;
    };
    services_.openFolder = [calls](const std::string& folder) {
      calls->add("openFolder " + folder);
    };
    services_.stopAll = [calls] { calls->add("stopAll"); };
    services_.exit = [calls](int status) { calls->add("exit " + std::to_string(status)); };
    services_.startTask = [this](std::function<void()> task) {
      return tasks_.start("a task", std::move(task));
    };
  }
  void TearDown() override {
    tasks_.joinAll();
    app::values = saved_;
  }
  app::Config Config() { return state_.settings(); }
  Result<Json> set(const Json& body) {
    return setSettings(state_, {"POST", "/api/set"}, body, services_);
  }

  app::ProcessValues saved_;
  app::ProgramState state_;
  TaskRunner tasks_;
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  ActionServices services_;
};

TEST_F(ActionTest, OtherMethodsGetPostOnlyAndNothingHappens) {
  for (const char* method : {"GET", "post", "PUT", "HEAD", ""}) {
    SCOPED_TRACE(method);
    EndpointRequest request{method, "/api/x"};
    for (Result<Json> r : {setSettings(state_, request, {{"reports", false}}, services_),
                           backUpNow(request, services_), openDataFolder(request, services_),
                           quit(request, services_)}) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), kPostOnly);
    }
  }
  EXPECT_TRUE(calls_->seen().empty());
  EXPECT_EQ(Config(), app::Config{});
}

TEST_F(ActionTest, SetWithNothingUsableChangesNothingButSaves) {
  for (Json body : {Json::object(), Json{{"reports", "false"},
                                         {"keepAwake", 1},
                                         {"startAtLogin", nullptr},
                                         {"mode", "domain"},
                                         {"setupDone", true}}}) {
    SCOPED_TRACE(body.dump());
    Result<Json> r = set(body);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, Json({{"ok", true}}));
  }
  EXPECT_EQ(calls_->seen(),
            (std::vector<std::string>{"saveConfig reports=true", "saveConfig reports=true"}));
  EXPECT_EQ(Config(), app::Config{});
}

TEST_F(ActionTest, FrontProxyRestartsOnlyWhenReportsChanges) {
  ASSERT_TRUE(set({{"reports", true}}).ok());
  EXPECT_EQ(calls_->count("restartCaddy"), 0);

  ASSERT_TRUE(set({{"reports", false}}).ok());
  EXPECT_EQ(calls_->count("restartCaddy"), 1);
  EXPECT_FALSE(Config().Reports);

  ASSERT_TRUE(set({{"reports", false}}).ok());
  ASSERT_TRUE(set({{"reports", "true"}}).ok());
  ASSERT_TRUE(set({{"reports", 1}}).ok());
  EXPECT_EQ(calls_->count("restartCaddy"), 1);
  EXPECT_FALSE(Config().Reports);
  // The save always saw the value the request left.
  EXPECT_EQ(calls_->seen(),
            (std::vector<std::string>{"saveConfig reports=true", "restartCaddy",
                                      "saveConfig reports=false", "saveConfig reports=false",
                                      "saveConfig reports=false", "saveConfig reports=false"}));
}

TEST_F(ActionTest, SwitchesAreQueuedEvenWhenUnchanged) {
  ASSERT_TRUE(set({{"keepAwake", true}, {"startAtLogin", true}}).ok());
  ASSERT_TRUE(set({{"startAtLogin", true}}).ok());
  ASSERT_TRUE(set({{"keepAwake", false}, {"startAtLogin", false}}).ok());
  EXPECT_TRUE(waitFor([&] {
    return calls_->count("keepAwake on") == 1 && calls_->count("setStartAtLogin on") == 2 &&
           calls_->count("keepAwake off") == 1 && calls_->count("setStartAtLogin off") == 1;
  }));
  app::Config c = Config();
  EXPECT_FALSE(c.KeepAwake);
  EXPECT_FALSE(c.StartAtLogin);
  EXPECT_EQ(calls_->count("restartCaddy"), 0);
}

// Requests leave in the order in which the settings changed, so the last one queued is the one
// the settings hold, however the requests overlap.
TEST_F(ActionTest, OverlappingChangesQueueTheirRequestsInTheOrderOfTheChanges) {
  auto lastRequest = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<Mutex>();
  services_.keepAwake = [lastRequest, mu](bool on) {
    MutexLock lock(*mu);
    lastRequest->push_back(std::string("keepAwake ") + (on ? "on" : "off"));
  };
  services_.setStartAtLogin = [lastRequest, mu](bool on) {
    MutexLock lock(*mu);
    lastRequest->push_back(std::string("setStartAtLogin ") + (on ? "on" : "off"));
  };
  std::vector<std::thread> requests;
  for (int i = 0; i < 8; ++i) {
    requests.emplace_back([this, i] {
      for (int round = 0; round < 25; ++round) {
        const bool on = (i + round) % 2 == 0;
        EXPECT_TRUE(set({{"keepAwake", on}, {"startAtLogin", !on}}).ok());
      }
    });
  }
  for (auto& t : requests) t.join();
  const app::Config c = Config();
  MutexLock lock(*mu);
  ASSERT_GE(lastRequest->size(), 2u);
  EXPECT_EQ(lastRequest->at(lastRequest->size() - 2),
            std::string("keepAwake ") + (c.KeepAwake ? "on" : "off"));
  EXPECT_EQ(lastRequest->back(), std::string("setStartAtLogin ") + (c.StartAtLogin ? "on" : "off"));
}

TEST_F(ActionTest, FailedRestartIsTheAnswerAndStopsTheRest) {
  script_->restart = Error("The front proxy's settings couldn't be written.");
  Result<Json> r = set({{"startAtLogin", false}, {"keepAwake", false}, {"reports", false}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "The front proxy's settings couldn't be written.");
  app::Config c = Config();
  EXPECT_FALSE(c.Reports);  // kept in memory
  EXPECT_TRUE(c.KeepAwake);
  EXPECT_TRUE(c.StartAtLogin);
  EXPECT_EQ(calls_->seen(), std::vector<std::string>{"restartCaddy"});
}

TEST_F(ActionTest, FailedSaveIsTheAnswerWithTheValuesInForce) {
  script_->save = Error("The settings couldn't be saved.");
  Result<Json> r = set({{"reports", false}, {"keepAwake", false}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "The settings couldn't be saved.");
  EXPECT_FALSE(Config().Reports);
  EXPECT_FALSE(Config().KeepAwake);
  EXPECT_TRUE(waitFor([&] { return calls_->count("keepAwake off") == 1; }));
}

TEST_F(ActionTest, BackupAnswersTheFileOrTheScriptsReason) {
  Result<Json> ok = backUpNow({"POST", "/api/backup"}, services_);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, Json({{"file", "box-20261215-2015.db"}, {"ok", true}}));

  script_->backup = {"database is locked", Error("exit status 1")};
  Result<Json> failed = backUpNow({"POST", "/api/backup"}, services_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "The backup didn't work: database is locked");

  script_->backup = {"", Error("fork/exec /app/python/python.exe: no such file or directory")};
  Result<Json> missing = backUpNow({"POST", "/api/backup"}, services_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "The backup didn't work: ");
}

TEST_F(ActionTest, FolderOpensTheDataFolder) {
  Result<Json> r = openDataFolder({"POST", "/api/folder"}, services_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Json({{"ok", true}}));
  EXPECT_EQ(calls_->seen(), std::vector<std::string>{"openFolder /data/folder"});
}

TEST_F(ActionTest, QuitAnswersAtOnceThenStopsAndExitsWithZero) {
  services_.quitDelay = std::chrono::milliseconds(50);
  Result<Json> r = quit({"POST", "/api/quit"}, services_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Json({{"ok", true}}));
  ASSERT_TRUE(waitFor([&] { return calls_->count("exit 0") == 1; }));
  EXPECT_EQ(calls_->seen(), (std::vector<std::string>{"stopAll", "exit 0"}));
}

TEST_F(ActionTest, QuitThatCannotStartItsTaskSaysSoAndStopsNothing) {
  services_.startTask = [](std::function<void()>) -> Status {
    return Error("Kelmot Server couldn't start the stop", "Resource temporarily unavailable");
  };
  Result<Json> r = quit({"POST", "/api/quit"}, services_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Kelmot Server couldn't stop. Try again.");
  EXPECT_TRUE(calls_->seen().empty());
}

}  // namespace
}  // namespace kelmot::console

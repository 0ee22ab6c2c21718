// /api/set, /api/backup, /api/folder and /api/quit over fake services.
#include "console/action_endpoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "app/config.h"
#include "wait_for.h"

namespace kelmot::console {
namespace {

using kelmot::testing::WaitFor;

struct Calls {
  Mutex mu;
  std::vector<std::string> seen GUARDED_BY(mu);
  void Add(const std::string& call) {
    MutexLock lock(mu);
    seen.push_back(call);
  }
  std::vector<std::string> Seen() {
    MutexLock lock(mu);
    return seen;
  }
  int Count(const std::string& call) {
    MutexLock lock(mu);
    return static_cast<int>(std::count(seen.begin(), seen.end(), call));
  }
};

// Outcomes a test may script; shared with tasks that may outlive the test's own frame.
struct Script {
  Status restart = Ok();
  Status save = Ok();
  backup::BackupOutcome backup{"box-20261215-2015.db", Ok()};
};

class ActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = app::values;
    app::values.dataDir = "/data/folder";
    Reset();
    auto calls = calls_;
    auto script = script_;
    services_.restartCaddy = [calls, script] {
      calls->Add("restartCaddy");
      return script->restart;
    };
    services_.keepAwake = [calls](bool on) { calls->Add(std::string("keepAwake ") + (on ? "on" : "off")); };
    services_.setStartAtLogin = [calls](bool on) {
      calls->Add(std::string("setStartAtLogin ") + (on ? "on" : "off"));
    };
    services_.saveConfig = [calls, script] {
      MutexLock lock(app::stateLock);  // the real save copies cfg under the lock
      calls->Add(std::string("saveConfig reports=") + (app::cfg.Reports ? "true" : "false"));
      return script->save;
    };
    services_.backupNow = [calls, script] {
      calls->Add("backupNow");
      return script->backup;
    };
    services_.openFolder = [calls](const std::string& folder) { calls->Add("openFolder " + folder); };
    services_.stopAll = [calls] { calls->Add("stopAll"); };
    services_.exit = [calls](int status) { calls->Add("exit " + std::to_string(status)); };
  }
  void TearDown() override {
    Reset();
    app::values = saved_;
  }
  static void Reset() {
    MutexLock lock(app::stateLock);
    app::cfg = app::config{};
  }
  static app::config Config() {
    MutexLock lock(app::stateLock);
    return app::cfg;
  }
  Result<Json> Set(const Json& body) { return SetSettings({"POST", "/api/set"}, body, services_); }

  app::ProcessValues saved_;
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  ActionServices services_;
};

TEST_F(ActionTest, OtherMethodsGetPostOnlyAndNothingHappens) {
  for (const char* method : {"GET", "post", "PUT", "HEAD", ""}) {
    SCOPED_TRACE(method);
    EndpointRequest request{method, "/api/x"};
    for (Result<Json> r : {SetSettings(request, {{"reports", false}}, services_),
                           BackUpNow(request, services_), OpenDataFolder(request, services_),
                           Quit(request, services_)}) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), kPostOnly);
    }
  }
  EXPECT_TRUE(calls_->Seen().empty());
  EXPECT_EQ(Config(), app::config{});
}

TEST_F(ActionTest, SetWithNothingUsableChangesNothingButSaves) {
  for (Json body : {Json::object(), Json{{"reports", "false"}, {"keepAwake", 1}, {"startAtLogin", nullptr},
                                         {"mode", "domain"}, {"setupDone", true}}}) {
    SCOPED_TRACE(body.dump());
    Result<Json> r = Set(body);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, Json({{"ok", true}}));
  }
  EXPECT_EQ(calls_->Seen(), (std::vector<std::string>{"saveConfig reports=true", "saveConfig reports=true"}));
  EXPECT_EQ(Config(), app::config{});
}

TEST_F(ActionTest, FrontProxyRestartsOnlyWhenReportsChanges) {
  ASSERT_TRUE(Set({{"reports", true}}).ok());
  EXPECT_EQ(calls_->Count("restartCaddy"), 0);

  ASSERT_TRUE(Set({{"reports", false}}).ok());
  EXPECT_EQ(calls_->Count("restartCaddy"), 1);
  EXPECT_FALSE(Config().Reports);

  ASSERT_TRUE(Set({{"reports", false}}).ok());
  ASSERT_TRUE(Set({{"reports", "true"}}).ok());
  ASSERT_TRUE(Set({{"reports", 1}}).ok());
  EXPECT_EQ(calls_->Count("restartCaddy"), 1);
  EXPECT_FALSE(Config().Reports);
  // The save always saw the value the request left.
  EXPECT_EQ(calls_->Seen(),
            (std::vector<std::string>{"saveConfig reports=true", "restartCaddy",
                                      "saveConfig reports=false", "saveConfig reports=false",
                                      "saveConfig reports=false", "saveConfig reports=false"}));
}

TEST_F(ActionTest, SwitchesAreAppliedByTasksEvenWhenUnchanged) {
  ASSERT_TRUE(Set({{"keepAwake", true}, {"startAtLogin", true}}).ok());
  ASSERT_TRUE(Set({{"startAtLogin", true}}).ok());
  ASSERT_TRUE(Set({{"keepAwake", false}, {"startAtLogin", false}}).ok());
  EXPECT_TRUE(WaitFor([&] {
    return calls_->Count("keepAwake on") == 1 && calls_->Count("setStartAtLogin on") == 2 &&
           calls_->Count("keepAwake off") == 1 && calls_->Count("setStartAtLogin off") == 1;
  }));
  app::config c = Config();
  EXPECT_FALSE(c.KeepAwake);
  EXPECT_FALSE(c.StartAtLogin);
  EXPECT_EQ(calls_->Count("restartCaddy"), 0);
}

TEST_F(ActionTest, FailedRestartIsTheAnswerAndStopsTheRest) {
  script_->restart = Error("The front proxy's settings couldn't be written.");
  Result<Json> r = Set({{"startAtLogin", false}, {"keepAwake", false}, {"reports", false}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "The front proxy's settings couldn't be written.");
  app::config c = Config();
  EXPECT_FALSE(c.Reports);  // kept in memory
  EXPECT_TRUE(c.KeepAwake);
  EXPECT_TRUE(c.StartAtLogin);
  EXPECT_EQ(calls_->Seen(), std::vector<std::string>{"restartCaddy"});
}

TEST_F(ActionTest, FailedSaveIsTheAnswerWithTheValuesInForce) {
  script_->save = Error("The settings couldn't be saved.");
  Result<Json> r = Set({{"reports", false}, {"keepAwake", false}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "The settings couldn't be saved.");
  EXPECT_FALSE(Config().Reports);
  EXPECT_FALSE(Config().KeepAwake);
  EXPECT_TRUE(WaitFor([&] { return calls_->Count("keepAwake off") == 1; }));
}

TEST_F(ActionTest, BackupAnswersTheFileOrTheScriptsReason) {
  Result<Json> ok = BackUpNow({"POST", "/api/backup"}, services_);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, Json({{"file", "box-20261215-2015.db"}, {"ok", true}}));

  script_->backup = {"database is locked", Error("exit status 1")};
  Result<Json> failed = BackUpNow({"POST", "/api/backup"}, services_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "The backup didn't work: database is locked");

  script_->backup = {"", Error("fork/exec /app/python/python.exe: no such file or directory")};
  Result<Json> missing = BackUpNow({"POST", "/api/backup"}, services_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "The backup didn't work: ");
}

TEST_F(ActionTest, FolderOpensTheDataFolder) {
  Result<Json> r = OpenDataFolder({"POST", "/api/folder"}, services_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Json({{"ok", true}}));
  EXPECT_EQ(calls_->Seen(), std::vector<std::string>{"openFolder /data/folder"});
}

TEST_F(ActionTest, QuitAnswersAtOnceThenStopsAndExitsWithZero) {
  services_.quitDelay = std::chrono::milliseconds(50);
  Result<Json> r = Quit({"POST", "/api/quit"}, services_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Json({{"ok", true}}));
  ASSERT_TRUE(WaitFor([&] { return calls_->Count("exit 0") == 1; }));
  EXPECT_EQ(calls_->Seen(), (std::vector<std::string>{"stopAll", "exit 0"}));
}

}  // namespace
}  // namespace kelmot::console

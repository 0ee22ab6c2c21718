// /api/set, /api/backup, /api/folder and /api/quit over a Program with a fake world: the front
// proxy's restarts, the switches' requests, the save, the backup script's outcome, the file
// manager and the quit's path to the end of the process.
#include "console/action_endpoints.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/config.h"
#include "backup/backup.h"
#include "console/routes.h"
#include "log_capture.h"
#include "platform/files.h"
#include "platform/process.h"
#include "program_fixture.h"
#include "supervise/caddy.h"
#include "supervise/supervisor.h"
#include "wait_for.h"

namespace kelmot::console {
namespace {

using kelmot::testing::waitFor;

class ActionTest : public testing::EndpointTest {
 protected:
  // Calls the endpoint function itself with a body that is already JSON, so the route table is not
  // on this path; only the first test below goes through it.
  Result<Json> set(const Json& body) { return setEndpoint(program(), {"POST", "/api/set"}, body); }

  std::string configPath() { return dir_.join("config.json"); }
  std::string caddyfilePath() { return dir_.join("Caddyfile"); }

  // Whether the request just made restarted the front proxy: a restart writes the Caddyfile
  // afresh, so the test removes it before each request.
  bool restarted() {
    // Looks before it removes, so each call answers for the time since the last removal: a second
    // call with no restart in between gives false.
    const bool written = platform::exists(caddyfilePath());
    (void)platform::removeAll(caddyfilePath());
    return written;
  }

  // Puts the family server and Caddy under supervision, as a started service has them.
  void serve() {
    ASSERT_TRUE(supervise::run(program(), "box", {}, supervise::boxCommand(values())).ok());
    ASSERT_TRUE(supervise::startCaddy(program()).ok());
    // Both supervisors start their child on threads of their own.
    ASSERT_TRUE(waitFor([this] { return env_.started().size() == 2; }, std::chrono::seconds(10)));
    (void)restarted();
  }
};

// Through the console's real route table, over the real program.
TEST_F(ActionTest, OtherMethodsGetPostOnlyAndNothingHappens) {
  auto handler = routes(program());
  ASSERT_TRUE(handler) << handler.error().message();
  for (const char* path : {"/api/setup", "/api/set", "/api/backup", "/api/folder", "/api/quit"}) {
    // Lower-case "post" and an empty method are refused like any other, so the method has to match
    // "POST" exactly.
    for (const char* method : {"GET", "post", "PUT", "HEAD", ""}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      Request request;
      request.method = method;
      request.target = path;
      request.path = path;
      // Names the console's own address, the form the host guard admits, so that the answer is
      // about the method and not about the host.
      request.headers = {{"Host", "127.0.0.1:" + values().adminPort}};
      // A body that would turn reports off if it were acted on, so the comparison with the default
      // settings at the end would show a set that got through.
      request.bodyReader = [](std::size_t) { return std::string(R"({"reports":false})"); };
      const Response answer = (*handler)(request);
      EXPECT_EQ(answer.status, 400);
      EXPECT_EQ(answer.body, "{\"error\":\"POST only\"}\n");
    }
  }
  // Settles first, so that the empty lists below mean that nothing happened and not merely that
  // nothing has happened yet.
  settle();
  EXPECT_TRUE(env_.started().empty());
  EXPECT_TRUE(env_.awake().empty());
  EXPECT_TRUE(env_.signIn().empty());
  EXPECT_TRUE(env_.runs().empty());
  EXPECT_TRUE(env_.opened().empty());
  EXPECT_TRUE(env_.waits().empty());
  EXPECT_TRUE(env_.endings().empty());
  EXPECT_FALSE(saved().has_value());
  EXPECT_FALSE(platform::exists(caddyfilePath()));
  EXPECT_EQ(settings(), app::Config{});
}

// A value that is not a JSON boolean is passed over without an error: neither the text "false" nor
// the number 1 counts as a switch. The keys mode and setupDone change nothing through this
// endpoint, even with values of a plausible type.
TEST_F(ActionTest, SetWithNothingUsableChangesNothingButSaves) {
  for (Json body : {Json::object(), Json{{"reports", "false"},
                                         {"keepAwake", 1},
                                         {"startAtLogin", nullptr},
                                         {"mode", "domain"},
                                         {"setupDone", true}}}) {
    SCOPED_TRACE(body.dump());
    (void)platform::removeAll(configPath());
    Result<Json> r = set(body);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, Json({{"ok", true}}));
    // The file was removed just before the request, so a value here proves that this very request
    // saved, although it had nothing to change.
    EXPECT_EQ(saved(), std::optional<app::Config>(app::Config{}));
    EXPECT_FALSE(restarted());
  }
  settle();
  EXPECT_TRUE(env_.started().empty());
  EXPECT_TRUE(env_.awake().empty());
  EXPECT_TRUE(env_.signIn().empty());
  EXPECT_EQ(settings(), app::Config{});
}

TEST_F(ActionTest, FrontProxyRestartsOnlyWhenReportsChanges) {
  // Each request, and whether it restarts the front proxy. The save always sees the value the
  // request left.
  struct Step {
    Json reports;
    bool restarts;
    bool saved;
  };
  // Traced from the default, where reports is on: true changes nothing, false restarts, a second
  // false does not. The text "true" and the number 1 are ignored, so the setting stays false
  // through both, and the final true is a change again and restarts.
  const Step steps[] = {{true, false, true},    {false, true, false}, {false, false, false},
                        {"true", false, false}, {1, false, false},    {true, true, true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.reports.dump());
    ASSERT_TRUE(set({{"reports", step.reports}}).ok());
    EXPECT_EQ(restarted(), step.restarts);
    ASSERT_TRUE(saved().has_value());
    EXPECT_EQ(saved()->Reports, step.saved);
    EXPECT_EQ(settings().Reports, step.saved);
  }
  // Two restarts: each stopped the Caddy before and started a new one.
  EXPECT_TRUE(program().state.isRegistered("caddy"));
  // Nothing started Caddy before the steps, so both starts come from the two restarts. The wait is
  // needed because a start may show up only after the request has returned; the second check,
  // after settling, would catch a third one that came late.
  ASSERT_TRUE(waitFor([&] { return env_.starts("caddy") == 2; }));
  settle();
  EXPECT_EQ(env_.starts("caddy"), 2);
}

TEST_F(ActionTest, RestartWritesTheCaddyfileForTheNewSetting) {
  ASSERT_TRUE(set({{"reports", false}}).ok());
  auto text = platform::readFile(caddyfilePath());
  ASSERT_TRUE(text.ok());
  app::Config refused;
  refused.Reports = false;
  // The whole file is compared with the text made from a default configuration with reports off,
  // so the restart must have used the new value and not the one in force before the request.
  EXPECT_EQ(*text, supervise::caddyfileText(refused, values()));
}

TEST_F(ActionTest, SwitchesAreQueuedEvenWhenUnchanged) {
  serve();
  const std::vector<std::string> serving = env_.started();
  ASSERT_TRUE(set({{"keepAwake", true}, {"startAtLogin", true}}).ok());
  ASSERT_TRUE(set({{"startAtLogin", true}}).ok());
  ASSERT_TRUE(set({{"keepAwake", false}, {"startAtLogin", false}}).ok());
  program().drainWorkers();
  EXPECT_EQ(env_.awake(), (std::vector<bool>{true, false}));
  EXPECT_EQ(env_.signIn(), (std::vector<bool>{true, true, false}));
  app::Config c = settings();
  EXPECT_FALSE(c.KeepAwake);
  EXPECT_FALSE(c.StartAtLogin);
  EXPECT_FALSE(restarted());
  EXPECT_EQ(env_.started(), serving);
}

// Keep-awake switched on while the service does not run (before setup, or after a start that
// failed) is kept as the setting but holds nothing: the computer is held awake only while it
// serves the phones.
TEST_F(ActionTest, KeepAwakeHoldsTheComputerOnlyWhileTheServiceRuns) {
  ASSERT_TRUE(set({{"keepAwake", true}}).ok());
  program().drainWorkers();
  EXPECT_EQ(env_.awake(), (std::vector<bool>{false}));
  EXPECT_TRUE(settings().KeepAwake);
  serve();
  ASSERT_TRUE(set({{"keepAwake", true}}).ok());
  program().drainWorkers();
  EXPECT_EQ(env_.awake(), (std::vector<bool>{false, true}));
}

// Requests leave in the order in which the settings changed, so the last one applied is the
// one the settings hold, however the requests overlap.
TEST_F(ActionTest, OverlappingChangesQueueTheirRequestsInTheOrderOfTheChanges) {
  serve();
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
  program().drainWorkers();
  const app::Config c = settings();
  const std::vector<bool> awake = env_.awake();
  const std::vector<bool> signIn = env_.signIn();
  ASSERT_FALSE(awake.empty());
  ASSERT_FALSE(signIn.empty());
  EXPECT_EQ(awake.back(), c.KeepAwake);
  EXPECT_EQ(signIn.back(), c.StartAtLogin);
}

// The body lists both switches ahead of reports, yet they stay on: reports is handled first
// whatever the order of the keys, and the failed restart ends the request before the switches and
// the save are reached.
TEST_F(ActionTest, FailedRestartIsTheAnswerAndStopsTheRest) {
  blockSaving("Caddyfile");
  Result<Json> r = set({{"startAtLogin", false}, {"keepAwake", false}, {"reports", false}});
  ASSERT_FALSE(r.ok());
  // The answer is the Caddyfile's write error, as a write of it now gives it.
  Status write = supervise::writeCaddyfile(program());
  ASSERT_FALSE(write.ok());
  EXPECT_FALSE(r.error().message().empty());
  EXPECT_EQ(r.error().message(), write.error().message());
  app::Config c = settings();
  EXPECT_FALSE(c.Reports);  // kept in memory
  EXPECT_TRUE(c.KeepAwake);
  EXPECT_TRUE(c.StartAtLogin);
  // A failed write leaves no Caddy under supervision, and the new value of reports is in memory
  // but not on disk.
  EXPECT_FALSE(program().state.isRegistered("caddy"));
  settle();
  EXPECT_TRUE(env_.started().empty());
  EXPECT_TRUE(env_.awake().empty());
  EXPECT_TRUE(env_.signIn().empty());
  EXPECT_FALSE(saved().has_value());
}

// The save is the last step, so its failure undoes nothing: the restart has been made and the
// keep-awake request is applied, and only the file is missing. The sign-in list is empty because
// the body did not name startAtLogin.
TEST_F(ActionTest, FailedSaveIsTheAnswerWithTheValuesInForce) {
  blockSaving("config.json");
  Result<Json> r = set({{"reports", false}, {"keepAwake", false}});
  ASSERT_FALSE(r.ok());
  // The answer is the save's error, as a save now gives it.
  Status save = app::saveConfig(program());
  ASSERT_FALSE(save.ok());
  EXPECT_FALSE(r.error().message().empty());
  EXPECT_EQ(r.error().message(), save.error().message());
  EXPECT_FALSE(settings().Reports);
  EXPECT_FALSE(settings().KeepAwake);
  EXPECT_TRUE(restarted());
  program().drainWorkers();
  EXPECT_EQ(env_.awake(), std::vector<bool>{false});
  EXPECT_TRUE(env_.signIn().empty());
  EXPECT_FALSE(saved().has_value());
}

TEST_F(ActionTest, BackupAnswersTheFileOrTheScriptsReason) {
  struct Case {
    testing::ScriptedRun run;
    std::optional<std::string> file;  // the answer's file, or nullopt for the error below
    std::string error;
  };
  const Case cases[] = {
      {{" box-20261215-2015.db\n", {}}, "box-20261215-2015.db", ""},
      {{"database is locked\n", {1, 0, {}}},
       std::nullopt,
       "The backup didn't work: database is locked"},
      {{"", {0, 0, "fork/exec /app/python/python.exe: no such file or directory"}},
       std::nullopt,
       "The backup didn't work: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run.output);
    env_.scriptRun(c.run);
    Result<Json> r = backupEndpoint(program(), {"POST", "/api/backup"}, Json::object());
    if (c.file) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, Json({{"file", *c.file}, {"ok", true}}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  const std::vector<platform::Command> runs = env_.runs();
  ASSERT_EQ(runs.size(), 3u);
  for (const platform::Command& run : runs) {
    EXPECT_EQ(run.argv, backup::backupCommand(values()).argv);
  }
  // Only the success moved the last backup.
  EXPECT_TRUE(program().state.snapshot().lastBackup.set);
}

// A backup tool that hangs is ended at the run's limit; the page hears that the backup took
// too long, and the next request runs the tool again.
TEST_F(ActionTest, BackupPastItsLimitAnswersThatItTookTooLong) {
  useValues([](app::ProcessValues& v) { v.backupTimeLimit = std::chrono::milliseconds(200); });
  env_.scriptRun({"copying\n", {}, /*hangs=*/true});
  Result<Json> r = backupEndpoint(program(), {"POST", "/api/backup"}, Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "The backup took longer than 200 milliseconds, so Kelmot Server stopped it. Try Back "
            "up now again later.");
  ASSERT_TRUE(env_.hungRun());
  EXPECT_TRUE(env_.hungRun()->killed());
  EXPECT_FALSE(program().state.snapshot().lastBackup.set);

  env_.scriptRun({"box-20261215-2015.db\n", {}});
  Result<Json> next = backupEndpoint(program(), {"POST", "/api/backup"}, Json::object());
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(env_.runs().size(), 2u);
}

TEST_F(ActionTest, FailedBackupLeavesTheLastBackupAlone) {
  env_.scriptRun({"database is locked", {1, 0, {}}});
  ASSERT_FALSE(backupEndpoint(program(), {"POST", "/api/backup"}, Json::object()).ok());
  EXPECT_FALSE(program().state.snapshot().lastBackup.set);
}

TEST_F(ActionTest, FolderOpensTheDataFolder) {
  Result<Json> r = folderEndpoint(program(), {"POST", "/api/folder"}, Json::object());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Json({{"ok", true}}));
  EXPECT_EQ(env_.opened(), std::vector<std::string>{"folder " + dir_.path()});
}

// Runs in four stages: start two children, hold the quit task in its delay, check that everything
// still runs, then let it go on and look at what it had stopped by the time the process ended.
TEST_F(ActionTest, QuitAnswersAtOnceThenStopsAndExitsWithZero) {
  ASSERT_TRUE(supervise::startCaddy(program()).ok());
  ASSERT_TRUE(supervise::run(program(), "box", {}, supervise::boxCommand(values())).ok());
  ASSERT_TRUE(waitFor([&] { return env_.started().size() == 2; }));

  // What the world looks like as the process ends.
  Mutex mu;
  std::vector<std::string> registered;
  std::vector<std::chrono::milliseconds> waited;
  std::vector<bool> awake;
  // Takes its record at the moment of the ending, so what it sees was done before the end and not
  // after it.
  env_.whenEnding = [&] {
    MutexLock lock(mu);
    registered = program().state.registeredNames();
    waited = env_.waits();
    // The release of keep-awake goes through a worker, so it is drained before the list is read.
    program().drainWorkers();
    awake = env_.awake();
  };
  // Must come before the quit; otherwise the delay could be over before the checks that nothing
  // has stopped yet.
  env_.holdWaits(true);
  Result<Json> r = quitEndpoint(program(), {"POST", "/api/quit"}, Json::object());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Json({{"ok", true}}));
  // The answer came while the quit task still waits: nothing is stopped yet.
  ASSERT_TRUE(waitFor([&] { return env_.waits().size() == 1; }));
  EXPECT_TRUE(program().state.isRegistered("caddy"));
  EXPECT_TRUE(program().state.isRegistered("box"));
  EXPECT_TRUE(env_.endings().empty());
  env_.holdWaits(false);

  ASSERT_TRUE(waitFor([&] { return env_.endings().size() == 1; }));
  EXPECT_EQ(env_.endings(), std::vector<int>{0});
  MutexLock lock(mu);
  EXPECT_EQ(waited, std::vector<std::chrono::milliseconds>{kQuitDelay});
  EXPECT_EQ(kQuitDelay, std::chrono::milliseconds(300));
  // stopAll came before the end: both children off supervision, keep-awake released.
  EXPECT_TRUE(registered.empty());
  EXPECT_EQ(awake, std::vector<bool>{false});
}

TEST_F(ActionTest, QuitThatCannotStartItsTaskSaysSoAndStopsNothing) {
  ASSERT_TRUE(supervise::startCaddy(program()).ok());
  // Waits until Caddy has started before threads are refused, so that the refusal meets only the
  // quit's own task.
  ASSERT_TRUE(waitFor([&] { return env_.starts("caddy") == 1; }));
  env_.refuseThreads(true);
  testing::LogCapture log;
  Result<Json> r = quitEndpoint(program(), {"POST", "/api/quit"}, Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Kelmot Server couldn't stop. Try again.");
  // The person gets a plain message to try again, while the log names the task that could not
  // start.
  EXPECT_EQ(log.count("Kelmot Server couldn't start the stop"), 1) << log.text();
  env_.refuseThreads(false);
  program().drainWorkers();
  EXPECT_TRUE(program().state.isRegistered("caddy"));
  EXPECT_TRUE(env_.waits().empty());
  EXPECT_TRUE(env_.endings().empty());
  // Stopping would have released keep-awake, as the test above shows, so an empty list means that
  // the stop never began.
  EXPECT_TRUE(env_.awake().empty());
}

}  // namespace
}  // namespace kelmot::console

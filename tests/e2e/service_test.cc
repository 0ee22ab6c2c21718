// The family's whole road on the real binary with the demo family server and the system's
// Caddy: setup from the console, the phones' port, a restart of the program on a set-up
// installation, and the stop from the console.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "server_fixture.h"

namespace kelmot::e2e {
namespace {

using std::chrono::seconds;

// The organizer's address with blanks around it and capitals, which the setup takes off.
constexpr char kLooseEmailSetupBody[] =
    R"({"name": "Ana", "email": " Ana@Example.com ", "password": "correct horse",
        "mode": "home", "reports": false})";

// Whether something answers HTTP on 127.0.0.1:<port>.
bool answers(const std::string& port, const std::string& target) {
  auto answer = app::sendHttpRequest("GET", "127.0.0.1", port, target, {}, "", seconds(2));
  return answer.ok();
}

TEST(Service, SetupStartsTheFamilyServerBehindCaddyAndStopEndsIt) {
  ServerFixture server;
  ASSERT_TRUE(server.start({"--background"}));
  ASSERT_TRUE(server.waitUntilServing()) << server.output();

  auto setup = server.postSetup(kLooseEmailSetupBody);
  ASSERT_TRUE(setup);
  ASSERT_EQ(setup->status, 200) << setup->body << "\n" << server.programLog();
  EXPECT_EQ(nlohmann::json::parse(setup->body), nlohmann::json({{"ok", true}}));

  const nlohmann::json status = server.status();
  EXPECT_EQ(status["setupDone"], true);
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["organizer"], "ana@example.com");
  EXPECT_EQ(status["reports"], false);

  // The settings were saved, and the password went nowhere of ours.
  auto config = platform::readFile(server.dataDir() + "/config.json");
  ASSERT_TRUE(config);
  EXPECT_NE(config->find("\"organizer\": \"ana@example.com\""), std::string::npos) << *config;
  for (const char* file : {"/config.json", "/logs/kelmot-server.log", "/Caddyfile"}) {
    auto text = platform::readFile(server.dataDir() + file);
    if (text) {
      EXPECT_EQ(text->find("correct horse"), std::string::npos) << file;
    }
  }

  // The phones' port reaches the family server through Caddy.
  EXPECT_TRUE(kelmot::testing::waitFor([] { return answers("8082", "/api/server"); }, seconds(15)))
      << server.programLog();
  // The first backup made a copy.
  EXPECT_TRUE(
      kelmot::testing::waitFor([&] { return server.status()["backups"] == 1; }, seconds(15)));

  // A second setup is refused.
  auto again = server.postSetup(kLooseEmailSetupBody);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400);
  EXPECT_EQ(nlohmann::json::parse(again->body)["error"], "Kelmot Server is already set up");

  auto quit = server.postWithToken("/api/quit", "");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status, 200);
  auto exit = server.waitForExit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0u);
  // Nothing of the service is left running.
  EXPECT_TRUE(kelmot::testing::waitFor(
      [] { return !answers("8082", "/api/server") && !answers("47882", "/api/server"); },
      seconds(5)));
}

TEST(Service, SetUpInstallationStartsTheServiceAtLaunch) {
  ServerFixture server;
  ASSERT_TRUE(server.startAndSetUp({"--background"}, {}, kLooseEmailSetupBody));
  ASSERT_TRUE(server.postWithToken("/api/quit", ""));
  ASSERT_TRUE(server.waitForExit());
  ASSERT_TRUE(kelmot::testing::waitFor([] { return !answers("47882", "/api/server"); }));

  ServerFixture again;
  ASSERT_TRUE(again.start({"--background"}, {"KELMOT_DATA=" + server.dataDir()}));
  // The service starts before the console is served, so the first answer already shows it.
  ASSERT_TRUE(again.waitUntilServing(seconds(40))) << again.output() << server.programLog();
  const nlohmann::json status = again.status();
  EXPECT_EQ(status["setupDone"], true);
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["problem"], "");
  EXPECT_TRUE(answers("47882", "/api/server"));
  // Both runs wrote to the one log; the second cleared the problem line on its start.
  const std::string log = server.programLog();
  const auto second = log.rfind("starting (data");
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_NE(log.find(" problem: \n", second), std::string::npos) << log;
}

TEST(Service, FailedStartAtLaunchShowsTheProblemAndStillServes) {
  ServerFixture server;
  ASSERT_TRUE(platform::makeDirs(server.dataDir()));
  ASSERT_TRUE(platform::writeFile(server.dataDir() + "/config.json",
                                  R"({"setupDone": true, "mode": "home"})"));
  // An application folder without the family server, probed four times (2 s) rather than the
  // usual 60 (30 s): the start fails the same way, only sooner.
  kelmot::testing::TempDir emptyApp;
  ASSERT_TRUE(server.start({"--background"},
                           {"KELMOT_APP_DIR=" + emptyApp.path(), "KELMOT_BOX_PROBE_TRIES=4"}));
  ASSERT_TRUE(server.waitUntilServing(seconds(60))) << server.output();
  const nlohmann::json status = server.status();
  EXPECT_EQ(status["problem"], "Kelmot's server didn't start (see the logs folder)");
  const std::string log = server.programLog();
  const auto start = log.find("starting (data");
  const auto problem = log.find("problem: Kelmot's server didn't start (see the logs folder)");
  ASSERT_NE(start, std::string::npos) << log;
  ASSERT_NE(problem, std::string::npos) << log;
  EXPECT_LT(start, problem);
}

}  // namespace
}  // namespace kelmot::e2e

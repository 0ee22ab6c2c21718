// A second account of the same computer, as the real program meets it: a program of uid 65534
// cannot read the console page, and a listener of that uid on the box's port is never taken for
// the family server, so setup sends it nothing.
#include "other_account.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/files.h"
#include "server_fixture.h"

namespace kelmot::e2e {
namespace {

using kelmot::testing::OtherAccount;
using kelmot::testing::waitFor;

int countLines(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(OtherAccounts, ConsoleClosesTheirConnectionsUnreadAndServesOurs) {
  if (!OtherAccount::possible()) GTEST_SKIP() << OtherAccount::whyNot();
  ServerFixture server;
  ASSERT_TRUE(server.start({"--background"}));
  ASSERT_TRUE(server.waitUntilServing()) << server.output();
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + server.adminPort() + "\r\n\r\n";

  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    OtherAccount theirs({"connect", server.adminPort(), request});
    ASSERT_TRUE(theirs.ready()) << theirs.received();
    ASSERT_TRUE(waitFor([&] { return theirs.received() == "closed\n"; })) << theirs.received();
  }

  // The same program as our own uid reads the page.
  OtherAccount ours({"connect", server.adminPort(), request}, "0");
  ASSERT_TRUE(ours.ready()) << ours.received();
  EXPECT_TRUE(waitFor([&] { return ours.received().find("</html>") != std::string::npos; }))
      << ours.received();
  EXPECT_EQ(ours.received().rfind("HTTP/1.1 200 ", 0), 0u) << ours.received();

  const std::string log = server.programLog();
  EXPECT_EQ(
      countLines(log, " Refused a console connection from a program of another account (uid " +
                          std::string(OtherAccount::kUid) + ")\n"),
      1)
      << log;
}

TEST(OtherAccounts, SetupSendsNothingToTheirListenerOnTheBoxPort) {
  if (!OtherAccount::possible()) GTEST_SKIP() << OtherAccount::whyNot();
  const std::string boxPort = "47882";
  OtherAccount impostor({"listen", boxPort});
  ASSERT_TRUE(impostor.ready()) << impostor.received();

  ServerFixture server;
  // Four tries (2 s) rather than the usual 60 (30 s): each try finds their listener and refuses
  // it, as every one of the 60 would.
  ASSERT_TRUE(
      server.start({"--background"}, {"KELMOT_BOX_PORT=" + boxPort, "KELMOT_BOX_PROBE_TRIES=4"}));
  ASSERT_TRUE(server.waitUntilServing()) << server.output();
  // The box is probed four times, and never found.
  auto answer = server.postSetup(
      R"({"name":"Ann","email":"ann@example.com","password":"correct horse battery","mode":"home"})");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(nlohmann::json::parse(answer->body)["error"],
            "Kelmot's server didn't start (see the logs folder)");

  EXPECT_EQ(impostor.received(), "");
  const std::string log = server.programLog();
  EXPECT_EQ(countLines(log, " box port 47882 is held by another account's program\n"), 1) << log;
  auto status = server.get("/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(nlohmann::json::parse(status->body)["setupDone"], false);
}

TEST(OtherAccounts, TheirListenerOnTheConsolePortGetsNoBrowserAndTheCopyLeavesWithOne) {
  if (!OtherAccount::possible()) GTEST_SKIP() << OtherAccount::whyNot();
  ServerFixture server;
  OtherAccount stranger({"listen", server.adminPort()});
  ASSERT_TRUE(stranger.ready()) << stranger.received();

  // Started as a user would, so a copy of ours there would open its console.
  ASSERT_TRUE(server.start());
  const auto ended = server.waitForExit();
  ASSERT_TRUE(ended) << server.output();
  EXPECT_EQ(ended->code, 1u);
  EXPECT_TRUE(server.opened().empty());
  const std::string log = server.programLog();
  EXPECT_EQ(
      countLines(log, " console port " + server.adminPort() +
                          " is held by another account's program (uid " +
                          std::string(OtherAccount::kUid) + "); Kelmot Server is not started\n"),
      1)
      << log;
  // The person is told, by the account's name; on Linux the message goes to standard error.
  EXPECT_NE(server.output().find("Kelmot Server already runs for another account of this "
                                 "computer (nobody)"),
            std::string::npos)
      << server.output();
  EXPECT_EQ(stranger.received(), "");
}

TEST(OtherAccounts, SetupBesideTheirListenerOnThePhonesPortFinishesAndNamesThePort) {
  if (!OtherAccount::possible()) GTEST_SKIP() << OtherAccount::whyNot();
  const std::string httpPort = "47811";
  auto stranger = std::make_unique<OtherAccount>(std::vector<std::string>{"listen", httpPort});
  ASSERT_TRUE(stranger->ready()) << stranger->received();

  ServerFixture server;
  ASSERT_TRUE(server.start({"--background"}, {"KELMOT_HTTP_PORT=" + httpPort}));
  ASSERT_TRUE(server.waitUntilServing()) << server.output();
  auto answer = server.postSetup(
      R"({"name":"Ann","email":"ann@example.com","password":"correct horse battery","mode":"home"})");
  ASSERT_TRUE(answer) << answer.error().message();
  // The account is made, so the setup is finished and saved, with Caddy stopped.
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(nlohmann::json::parse(answer->body), nlohmann::json({{"ok", true}}));
  auto status = server.status();
  EXPECT_EQ(status["setupDone"], true) << status.dump();
  EXPECT_EQ(status["running"], false) << status.dump();
  auto config = platform::readFile(server.dataDir() + "/config.json");
  ASSERT_TRUE(config);
  EXPECT_NE(config->find("\"setupDone\": true"), std::string::npos) << *config;
  // The first backup was started, as after any finished setup.
  EXPECT_TRUE(waitFor([&] { return server.status()["backups"] == 1; }, std::chrono::seconds(15)))
      << server.programLog();
  const std::string log = server.programLog();
  EXPECT_EQ(countLines(log, " port " + httpPort + ", which the phones use, is held by uid " +
                                std::string(OtherAccount::kUid) + "; Caddy is not started\n"),
            1)
      << log;
  EXPECT_EQ(stranger->received(), "");

  // The health check names the port and offers the fix.
  auto health = server.get("/api/health");
  ASSERT_TRUE(health);
  const nlohmann::json phones = nlohmann::json::parse(health->body)["checks"][0];
  EXPECT_EQ(phones["id"], "phones-port");
  EXPECT_EQ(phones["ok"], false);
  EXPECT_NE(phones["text"].get<std::string>().find(
                "Port " + httpPort +
                ", which the phones need, is used by a program of another "
                "account on this computer (uid " +
                std::string(OtherAccount::kUid) + ")"),
            std::string::npos)
      << phones.dump();
  EXPECT_EQ(phones["fix"], "restart-caddy");

  // Once their program is gone, the fix starts Caddy.
  stranger.reset();
  auto fixed = server.postWithToken("/api/fix", R"({"id":"restart-caddy"})");
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->status, 200) << fixed->body;
  EXPECT_TRUE(waitFor([&] { return server.status()["running"] == true; }));
}

}  // namespace
}  // namespace kelmot::e2e

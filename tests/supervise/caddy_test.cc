/*
 * Checks the Caddyfile text byte for byte, the command and environment Caddy is started with, and
 * what a start or restart does when a port is already held. The expected text is put together from
 * kHead, then kForward or kRefuse, then kTail, then the site blocks. The plain TEST cases pass
 * hand-built settings and values to the text and launch functions. The TEST_F cases change the
 * settings or values of the fixture's program() first and then call writeCaddyfile, startCaddy or
 * restartCaddy on it. The cases under KELMOT_APP_DIR put a real Caddy in front of the box and ask
 * it over HTTP.
 */
#include "supervise/caddy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "app/config.h"
#include "app/http_client.h"
#include "fixture.h"
#include "other_account.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "supervise/box.h"
#include "supervise/supervisor.h"

namespace kelmot::supervise {
namespace {

using testing::SuperviseTest;
using testing::waitFor;

// Ends inside the open "handle @desk" block, so it makes a whole Caddyfile only with one of the
// two bodies below and kTail after it. The 1.0 is what a default ProcessValues gives, since the
// template test sets no version.
const std::string kHead =
    "# Kelmot Server 1.0 (written by Kelmot Server; changes here are replaced)\n"
    "{\n"
    "\tadmin off\n"
    "}\n"
    "\n"
    "(kelmot) {\n"
    "\t@desk path /report /stats\n"
    "\thandle @desk {\n";

// Body of the desk block with reports on. The rewrite puts a prefix before the path, so /report
// goes out as /cloud/desk/report. A leading minus deletes a header: without those lines the
// upstream would be told the phone's address and the host name it asked for.
const std::string kForward =
    "\t\trewrite * /cloud/desk{path}\n"
    "\t\treverse_proxy https://desk.example.org:8443 {\n"
    "\t\t\theader_up Host {upstream_hostport}\n"
    "\t\t\theader_up -X-Forwarded-For\n"
    "\t\t\theader_up -X-Forwarded-Host\n"
    "\t\t\theader_up -X-Real-Ip\n"
    "\t\t}\n";

// Takes the place of kForward with reports off. Caddy answers 403 by itself, so nothing is
// forwarded.
const std::string kRefuse =
    "\t\theader Content-Type \"text/plain; charset=utf-8\"\n"
    "\t\trespond \"This family's Kelmot server is set not to send bug reports to the Kelmot "
    "team.\" 403\n";

const std::string kTail =
    "\t}\n"
    "\thandle /api/* {\n"
    "\t\treverse_proxy 127.0.0.1:47882\n"
    "\t}\n"
    "\thandle {\n"
    "\t\theader Content-Type \"text/plain; charset=utf-8\"\n"
    "\t\trespond \"This is a Kelmot family server. In the Kelmot app, choose My own server and "
    "type this address.\" 200\n"
    "\t}\n"
    "}\n"
    "\n";

// Runs each row with reports on and off. Only the exact mode "domain" yields the domain as the
// site; every other mode in the table goes by the port, and only the exact port "8082" brings the
// second site on 8096.
TEST(CaddyfileText, IsExactlyTheTemplateForEachSiteCaseAndReportSetting) {
  struct Case {
    const char* name;
    std::string mode;
    std::string domain;
    std::string httpPort;
    std::string sites;
  };
  const Case cases[] = {
      {"home on the default port", "home", "", "8082",
       ":8082 {\n\timport kelmot\n}\n:8096 {\n\timport kelmot\n}\n"},
      {"home on another port", "home", "", "8083", ":8083 {\n\timport kelmot\n}\n"},
      {"not set up yet, default port", "", "", "8082",
       ":8082 {\n\timport kelmot\n}\n:8096 {\n\timport kelmot\n}\n"},
      {"a port that only starts like the default", "home", "", "80820",
       ":80820 {\n\timport kelmot\n}\n"},
      {"domain, whatever the port", "domain", "family.example.com", "8082",
       "family.example.com {\n\timport kelmot\n}\n"},
      {"Domain in capitals is not domain", "Domain", "family.example.com", "8083",
       ":8083 {\n\timport kelmot\n}\n"},
  };
  for (const Case& c : cases) {
    for (bool reports : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (reports ? ", reports on" : ", reports off"));
      app::Config settings;
      settings.Mode = c.mode;
      settings.Domain = c.domain;
      settings.Reports = reports;
      app::ProcessValues values;
      values.httpPort = c.httpPort;
      values.deskUpstream = "https://desk.example.org:8443";
      EXPECT_EQ(caddyfileText(settings, values),
                kHead + (reports ? kForward : kRefuse) + kTail + c.sites);
    }
  }
}

// Uses values that differ from the defaults, so a version or box port written as a constant in the
// template would be noticed. The last two checks keep carriage returns and spaces before a line
// end out of the file.
TEST(CaddyfileText, FillsInTheVersionAndTheBoxPort) {
  app::Config settings;
  app::ProcessValues values;
  values.version = "2.5";
  values.boxPort = "50001";
  const std::string text = caddyfileText(settings, values);
  EXPECT_TRUE(text.starts_with("# Kelmot Server 2.5 (written by Kelmot Server;")) << text;
  EXPECT_NE(text.find("\t\treverse_proxy 127.0.0.1:50001\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find(" \n"), std::string::npos);
}

TEST(CaddyLaunch, GivesCaddyItsOwnFolderAndTheCaddyfile) {
  app::ProcessValues values;
  values.appDir = "/opt/kelmot";
  values.dataDir = "/home/a/kelmot data";
  const std::string folder = platform::joinPath({values.dataDir, "caddy"});
  // All three variables name the same folder, because Caddy picks its data and configuration
  // places from them and would otherwise write to the user's home. Comparing whole vectors also
  // fixes the order and rules out extra entries.
  EXPECT_EQ(caddyEnvironment(values),
            (std::vector<std::string>{"XDG_DATA_HOME=" + folder, "XDG_CONFIG_HOME=" + folder,
                                      "HOME=" + folder}));
  // Each path is an argument of its own, so the space in "kelmot data" needs no quoting here.
  EXPECT_EQ(caddyCommand(values),
            (std::vector<std::string>{platform::joinPath({values.appDir, "caddy.exe"}), "run",
                                      "--config", platform::joinPath({values.dataDir, "Caddyfile"}),
                                      "--adapter", "caddyfile"}));
}

class Caddy : public SuperviseTest {
 protected:
  void SetUp() override {
    SuperviseTest::SetUp();
    savedCfg_ = program().state.settings();
  }
  void TearDown() override { SuperviseTest::TearDown(); }
  app::Config savedCfg_;
};

TEST_F(Caddy, WritesTheCaddyfileFromTheSettings) {
  {
    program().state.updateSettings([](app::Config& c) { c.Reports = false; });
    program().state.updateSettings([](app::Config& c) { c.Mode = "domain"; });
    program().state.updateSettings([](app::Config& c) { c.Domain = "home.example.net"; });
  }
  ASSERT_TRUE(writeCaddyfile(program()).ok());
  // Starts from a default Config and sets only the three changed fields, so the comparison also
  // requires that no other setting of the fixture shows in the file.
  app::Config expected;
  expected.Reports = false;
  expected.Mode = "domain";
  expected.Domain = "home.example.net";
  auto text = platform::readFile(platform::joinPath({values().dataDir, "Caddyfile"}));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, caddyfileText(expected, values()));
}

TEST_F(Caddy, StartsNothingWhenTheCaddyfileCannotBeWritten) {
  // A folder at the Caddyfile's own path makes the write fail. The start must give up there,
  // before "caddy" is registered, or Caddy would run without the settings' file.
  ASSERT_TRUE(platform::makeDirs(platform::joinPath({values().dataDir, "Caddyfile"})).ok());
  EXPECT_FALSE(startCaddy(program()).ok());
  EXPECT_FALSE(program().state.isRegistered("caddy"));
}

TEST_F(Caddy, LeavesOutOnlyTheSitesItIsTold) {
  useValues([](app::ProcessValues& v) { v.httpPort = "8082"; });
  app::Config home;
  home.Mode = "home";
  home.Reports = false;
  const std::string both = caddyfileText(home, values());
  EXPECT_TRUE(both.ends_with(":8082 {\n\timport kelmot\n}\n:8096 {\n\timport kelmot\n}\n")) << both;
  // The 8096 block is the last one, so cutting its length off the end gives the expected text and
  // shows that nothing else changes when the port is left out.
  EXPECT_EQ(caddyfileText(home, values(), {8096}),
            both.substr(0, both.size() - std::string(":8096 {\n\timport kelmot\n}\n").size()));
  // Another home port has one site, and a web address no port at all, whatever is left out.
  useValues([](app::ProcessValues& v) { v.httpPort = "8083"; });
  EXPECT_EQ(caddyfileText(home, values(), {8096}), caddyfileText(home, values()));
}

// Caddy serves all its sites or none: a program on 8096 (a home media server's port) would
// take 8082 down with it.
TEST_F(Caddy, AProgramOn8096LeavesItsSiteOutUntilItIsFree) {
  useValues([](app::ProcessValues& v) { v.httpPort = "8082"; });
  program().state.updateSettings([](app::Config& c) { c.Mode = "home"; });
  // The listener runs through a start of its own, not the fake launcher's.
  platform::Command command;
  // The child first listens on 8096 and then sleeps, so it holds the port until it is killed
  // below.
  command.argv = testing::testChild({"listen", "8096", "sleep", "600000"});
  command.env = platform::childEnvironment({});
  auto media = platform::Process::start(command, nullptr);
  ASSERT_TRUE(media.ok());
  (*media)->resume();
  // Starting Caddy before the listener shows in the system's table would find 8096 free and keep
  // its site, and the checks below would fail by chance.
  ASSERT_TRUE(waitFor([] {
    auto l = platform::portListeners(8096);
    return l.ok() && !l->empty();
  }));

  // The start succeeds although a port is held: 8096 is an extra site, unlike the home port, whose
  // loss stops Caddy altogether.
  ASSERT_TRUE(startCaddy(program()).ok());
  const std::string caddyfile = platform::joinPath({values().dataDir, "Caddyfile"});
  auto text = platform::readFile(caddyfile);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find(":8096 {"), std::string::npos) << *text;
  EXPECT_NE(text->find(":8082 {"), std::string::npos) << *text;
  EXPECT_EQ(testing::countLogLines("port 8096 is held by "), 1) << log_->text();
#if !defined(_WIN32)
  // Named by its program (Wine's table gives no owning process, so only here).
  EXPECT_EQ(testing::countLogLines("port 8096 is held by test-child (process "), 1) << log_->text();
#endif
  EXPECT_EQ(program().state.healthSnapshot().portsLeftOut, std::vector<std::uint16_t>{8096});

  (*media)->kill();
  (void)(*media)->wait();
  // The listener has been killed and waited for, so the port is free by now. The restart looks at
  // the ports again and writes the file anew, which brings the site back and empties portsLeftOut.
  ASSERT_TRUE(restartCaddy(program()).ok());
  text = platform::readFile(caddyfile);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find(":8096 {"), std::string::npos) << *text;
  EXPECT_TRUE(program().state.healthSnapshot().portsLeftOut.empty());
  stopProc(program(), "caddy");
}

TEST(PortTakenSentence, NamesThePortAndSaysAnotherProgramUsesIt) {
  // Spells the sentence out in full because the tests below compare error messages with
  // portTakenSentence itself and would not notice a change of wording.
  EXPECT_EQ(portTakenSentence(8096),
            "Another program on this computer uses port 8096, which the phones need. Close that "
            "program, then try again.");
}

#if !defined(_WIN32)

using kelmot::testing::OtherAccount;

// Caddy shares its ports (SO_REUSEPORT on Linux; a more specific address on Windows takes the
// connections meant for Caddy's), so a stranger there would answer the phones while the status
// said running.
TEST_F(Caddy, AnotherAccountOnThePhonesPortKeepsCaddyStoppedAndTheFamilyIsTold) {
  if (!OtherAccount::possible()) GTEST_SKIP() << OtherAccount::whyNot();
  OtherAccount stranger({"listen", values().httpPort});
  // The stranger has to be listening before startCaddy looks at the port.
  ASSERT_TRUE(stranger.ready()) << stranger.received();
  const auto port = static_cast<std::uint16_t>(std::stoi(values().httpPort));

  Status started = startCaddy(program());
  ASSERT_FALSE(started.ok());
  // The family gets a sentence without technical detail, while the account's uid goes to the log
  // only.
  EXPECT_EQ(started.error().message(), portTakenSentence(port));
  EXPECT_FALSE(program().state.isRegistered("caddy"));
  EXPECT_EQ(testing::countLogLines("port " + values().httpPort +
                                   ", which the phones use, is held by uid " + OtherAccount::kUid),
            1);
  // A restart for a settings change stops ours and says the same.
  Status restarted = restartCaddy(program());
  ASSERT_FALSE(restarted.ok());
  EXPECT_EQ(restarted.error().message(), portTakenSentence(port));
  EXPECT_FALSE(program().state.isRegistered("caddy"));
  EXPECT_EQ(stranger.received(), "");
}

#endif  // !defined(_WIN32)

#if defined(KELMOT_APP_DIR)

// Real Caddy, run from the demo application folder, in front of the demo box. The test runner
// keeps this in a network namespace that holds only loopback.
TEST_F(Caddy, ServesTheBoxInterfaceAndItsOwnPagesOnTheHomePort) {
  // caddyCommand joins appDir with caddy.exe, so this setting decides which Caddy is launched.
  useValues([](app::ProcessValues& v) { v.appDir = KELMOT_APP_DIR; });
  {
    program().state.updateSettings([](app::Config& c) { c.Reports = false; });
    program().state.updateSettings([](app::Config& c) { c.Mode = "home"; });
  }
  ASSERT_TRUE(startBox(program()).ok());
  ASSERT_TRUE(startCaddy(program()).ok());

  auto get = [this](const std::string& target) {
    return app::sendHttpRequest("GET", "127.0.0.1", values().httpPort, target, {}, {},
                                std::chrono::seconds(2));
  };
  // A successful start does not mean that Caddy answers yet, so the request is repeated for up to
  // 30 seconds, with at most two seconds for each try.
  ASSERT_TRUE(waitFor([&] { return get("/api/server").ok(); }, std::chrono::seconds(30)))
      << childLog("caddy");

  auto server = get("/api/server");
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(server->status, 200);
  EXPECT_NE(server->body.find("Kelmot family server"), std::string::npos) << server->body;

  auto page = get("/");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body,
            "This is a Kelmot family server. In the Kelmot app, choose My own server and type "
            "this address.");

  auto report = get("/report");
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->status, 403);
  EXPECT_EQ(report->body,
            "This family's Kelmot server is set not to send bug reports to the Kelmot team.");

  // Caddy keeps its state in its own folder, not in the user's home.
  EXPECT_TRUE(platform::exists(platform::joinPath({values().dataDir, "caddy"})));
}

TEST_F(Caddy, RestartsFromOverlappingRequestsLeaveOneCaddyServingTheNewSettings) {
  useValues([](app::ProcessValues& v) { v.appDir = KELMOT_APP_DIR; });
  ASSERT_TRUE(startBox(program()).ok());
  ASSERT_TRUE(startCaddy(program()).ok());
  auto report = [this] {
    return app::sendHttpRequest("GET", "127.0.0.1", values().httpPort, "/report", {}, {},
                                std::chrono::seconds(2));
  };
  // Any HTTP status will do here; the wait only makes sure that the first Caddy is serving before
  // the restarts begin.
  ASSERT_TRUE(waitFor([&] { return report().ok(); }, std::chrono::seconds(30)));

  {
    program().state.updateSettings([](app::Config& c) { c.Reports = false; });
  }
  std::vector<std::thread> requests;
  // The three restarts run at the same time on one program, and each must report success even when
  // another one has just replaced the Caddy it found.
  for (int i = 0; i < 3; ++i)
    requests.emplace_back([this] { EXPECT_TRUE(restartCaddy(program()).ok()); });
  for (auto& t : requests) t.join();
  // The 403 can only come from a Caddy that read the file written after Reports was turned off.
  ASSERT_TRUE(waitFor(
      [&] {
        auto r = report();
        return r.ok() && r->status == 403;
      },
      std::chrono::seconds(30)))
      << childLog("caddy");
  // A second Caddy fighting over the port would have ended and been restarted.
  EXPECT_EQ(testing::countLogLines("caddy stopped"), 0);
  EXPECT_TRUE(program().state.isRegistered("caddy"));
}

#endif  // KELMOT_APP_DIR

}  // namespace
}  // namespace kelmot::supervise

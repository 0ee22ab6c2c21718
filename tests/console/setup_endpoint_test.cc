// The setup endpoint step by step, over a Program with a fake world: what it starts and asks
// the box in which order, what each failure leaves behind, the data folder that held something
// before setup, and one setup at a time.
#include "console/setup_endpoint.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "app/config.h"
#include "backup/backup.h"
#include "console/earlier_data.h"
#include "console/json_endpoint.h"
#include "console/organizer.h"
#include "console/setup_form.h"
#include "log_capture.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "program_fixture.h"
#include "supervise/box.h"
#include "wait_for.h"

namespace kelmot::console {
namespace {

using kelmot::testing::waitFor;

// What the box is asked when the organizer's account, session and group are made, after the
// probes that found it answering.
const std::vector<std::string> kOrganizerRequests = {"POST /api/users", "POST /api/session",
                                                     "POST /api/groups"};

class SetupTest : public testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    data_ = dir_.join("data");
  }

  Result<Json> post(const Json& body, const std::string& method = "POST") {
    return setupEndpoint(program(), {method, "/api/setup"}, body);
  }

  // The setup behind the console's adapter, as the page reaches it: a POST with the token.
  Response postThroughTheAdapter(const Json& body) {
    static constexpr char kToken[] = "0123456789abcdef0123456789abcdef";
    Handler handler =
        jsonEndpoint([this](const EndpointRequest& request,
                            const Json& form) { return setupEndpoint(program(), request, form); },
                     kToken);
    Request request;
    request.method = "POST";
    request.path = "/api/setup";
    request.headers = {{"X-Kelmot-Token", kToken}};
    request.bodyReader = [text = body.dump()](std::size_t limit) { return text.substr(0, limit); };
    return handler(request);
  }

  // The box's requests after its probes: the probes (GET /api/server) come first, and nothing
  // else comes before them.
  std::vector<std::string> afterProbes() {
    std::vector<std::string> targets = boxTargets();
    std::size_t probes = 0;
    while (probes < targets.size() && targets[probes] == "GET /api/server") ++probes;
    EXPECT_GE(probes, 1u);
    return {targets.begin() + static_cast<std::ptrdiff_t>(probes), targets.end()};
  }

  static Json goodForm() {
    return {{"name", "Ann"}, {"email", "ann@example.com"}, {"password", "12345678"}};
  }

  std::string data_;
};

TEST_F(SetupTest, SucceedsStepByStepAndThenRefusesAnother) {
  Json body = {
      {"name", " Ann Lee "}, {"email", "  ANN@Example.COM "},           {"password", " secret pw "},
      {"mode", "domain"},    {"domain", "HTTPS://Kelmot.Example.COM/"}, {"reports", false}};
  Result<Json> answer = post(body);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(*answer, Json({{"ok", true}}));
  // The answer comes after the save: the file holds the setup.
  std::optional<app::Config> written = saved();
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(written->SetupDone);
  EXPECT_EQ(written->Organizer, "ann@example.com");
  ASSERT_TRUE(waitFor([&] { return env_.starts("box") == 1 && env_.starts("caddy") == 1; }));
  settle();

  // The box was put under supervision and probed before the account was made, with the name
  // and address cleaned up and the password exactly as typed.
  EXPECT_EQ(afterProbes(), kOrganizerRequests);
  const auto requests = box_.requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[requests.size() - 3].body,
            userJson("Ann Lee", "ann@example.com", " secret pw "));
  EXPECT_EQ(env_.starts("box"), 1);
  EXPECT_EQ(env_.starts("caddy"), 1);
  EXPECT_EQ(env_.starts("other"), 0);
  // The front proxy's file was written from the settings the setup made.
  auto caddyfile = platform::readFile(dir_.join("Caddyfile"));
  ASSERT_TRUE(caddyfile.ok());
  EXPECT_EQ(*caddyfile, supervise::caddyfileText(settings(), values()));
  // The switches as they stand, once each, and one first backup.
  EXPECT_EQ(env_.awake(), std::vector<bool>{true});
  EXPECT_EQ(env_.signIn(), std::vector<bool>{true});
  ASSERT_EQ(env_.runs().size(), 1u);
  EXPECT_EQ(env_.runs()[0].argv, backup::backupCommand(values()).argv);

  app::Config c = settings();
  EXPECT_TRUE(c.SetupDone);
  EXPECT_EQ(c.Mode, "domain");
  EXPECT_EQ(c.Domain, "kelmot.example.com");
  EXPECT_FALSE(c.Reports);
  EXPECT_EQ(c.Organizer, "ann@example.com");
  EXPECT_EQ(*written, c);

  const std::size_t asked = box_.requests().size();
  Result<Json> again = post(goodForm());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), kAlreadySetUp);
  Result<Json> junk = post(Json::object());
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().message(), kAlreadySetUp);
  settle();
  EXPECT_EQ(env_.starts("box"), 1);
  EXPECT_EQ(box_.requests().size(), asked);
}

TEST_F(SetupTest, AppliesTheSwitchesAsTheyStand) {
  program().state.updateSettings([](app::Config& c) { c.KeepAwake = false; });
  program().state.updateSettings([](app::Config& c) { c.StartAtLogin = false; });
  ASSERT_TRUE(post(goodForm()).ok());
  settle();
  EXPECT_EQ(env_.awake(), std::vector<bool>{false});
  EXPECT_EQ(env_.signIn(), std::vector<bool>{false});
}

TEST_F(SetupTest, AnythingButDomainIsHomeModeWithoutAddress) {
  for (Json mode : {Json("Domain"), Json("home"), Json("cloud"), Json(nullptr), Json(7)}) {
    SCOPED_TRACE(mode.dump());
    settle();
    program().state.setSettings(app::Config{});
    Json body = goodForm();
    body["mode"] = mode;
    body["domain"] = "not an address!";
    ASSERT_TRUE(post(body).ok());
    app::Config c = settings();
    EXPECT_EQ(c.Mode, "home");
    EXPECT_EQ(c.Domain, "");
    EXPECT_TRUE(c.Reports);
  }
}

TEST_F(SetupTest, RefusesBadFormsWithoutActing) {
  Json noName = goodForm();
  noName["name"] = "   ";
  noName["email"] = "wrong";
  Result<Json> bad = post(noName);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), kTypeYourName);

  Json badDomain = goodForm();
  badDomain["mode"] = "domain";
  badDomain["domain"] = "kelmot";
  Result<Json> domain = post(badDomain);
  ASSERT_FALSE(domain.ok());
  EXPECT_EQ(domain.error().message(), "Type the web address like kelmot.example.com.");

  settle();
  EXPECT_TRUE(env_.started().empty());
  EXPECT_TRUE(box_.requests().empty());
  EXPECT_TRUE(env_.awake().empty());
  EXPECT_TRUE(env_.signIn().empty());
  EXPECT_TRUE(env_.runs().empty());
  EXPECT_FALSE(saved().has_value());
  EXPECT_FALSE(platform::exists(data_));
  EXPECT_EQ(settings(), app::Config{});
}

TEST_F(SetupTest, FailedBoxStartKeepsTheChoicesInMemoryOnly) {
  // Nothing answers on the box's port: every probe finds nobody there.
  useValues([](app::ProcessValues& v) { v.boxPort = testing::freePort(); });
  Json body = goodForm();
  body["mode"] = "domain";
  body["domain"] = "a.example.com";
  body["reports"] = false;
  Result<Json> answer = post(body);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(), supervise::kBoxDidNotStart);
  // The whole probe ran out: a pause after each of its tries.
  EXPECT_EQ(env_.waits(),
            std::vector<std::chrono::milliseconds>(60, std::chrono::milliseconds(500)));
  // The box stays under supervision; nothing after it was done.
  EXPECT_TRUE(program().state.isRegistered("box"));
  EXPECT_FALSE(program().state.isRegistered("caddy"));
  ASSERT_TRUE(waitFor([&] { return env_.starts("box") == 1; }));
  settle();
  EXPECT_EQ(env_.starts("box"), 1);
  EXPECT_EQ(env_.starts("caddy"), 0);
  EXPECT_TRUE(box_.requests().empty());
  EXPECT_TRUE(env_.awake().empty());
  EXPECT_TRUE(env_.signIn().empty());
  EXPECT_TRUE(env_.runs().empty());
  EXPECT_FALSE(saved().has_value());
  EXPECT_FALSE(platform::exists(dir_.join("Caddyfile")));
  app::Config c = settings();
  EXPECT_FALSE(c.SetupDone);
  EXPECT_EQ(c.Mode, "domain");
  EXPECT_EQ(c.Domain, "a.example.com");
  EXPECT_FALSE(c.Reports);
  EXPECT_EQ(c.Organizer, "");
}

TEST_F(SetupTest, FailedAccountStopsTheBoxAndRemovesOnlyItsOwnData) {
  box_.script("/api/users", {.status = 201, .body = "created"});
  Result<Json> answer = post(goodForm());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(),
            "The organizer's account wasn't made (/api/users: created). Try again.");
  // The box is off supervision again, and nothing after the account was done.
  EXPECT_FALSE(program().state.isRegistered("box"));
  settle();
  EXPECT_EQ(afterProbes(), std::vector<std::string>{"POST /api/users"});
  EXPECT_EQ(env_.starts("caddy"), 0);
  EXPECT_TRUE(env_.awake().empty());
  EXPECT_TRUE(env_.signIn().empty());
  EXPECT_TRUE(env_.runs().empty());
  EXPECT_FALSE(saved().has_value());
  EXPECT_FALSE(platform::exists(data_));
  EXPECT_FALSE(settings().SetupDone);

  // The user may try again; the box then starts on an empty folder.
  box_.script("/api/users", {});
  ASSERT_TRUE(post(goodForm()).ok());
  EXPECT_TRUE(settings().SetupDone);
  EXPECT_EQ(boxTargets().back(), "POST /api/groups");
}

TEST_F(SetupTest, EarlierDataIsMovedAsideAndSurvivesFailedSetups) {
  ASSERT_TRUE(platform::makeDirs(data_).ok());
  ASSERT_TRUE(platform::writeFile(platform::joinPath({data_, "box.db"}), "old family").ok());
  box_.script("/api/users", {.status = 400, .body = "no"});
  ASSERT_FALSE(post(goodForm()).ok());
  ASSERT_FALSE(post(goodForm()).ok());
  settle();
  EXPECT_EQ(boxTargets().back(), "POST /api/users");

  auto names = platform::listDirectory(dir_.path());
  ASSERT_TRUE(names.ok());
  std::vector<std::string> kept;
  for (const std::string& name : *names) {
    if (name.rfind("data.before-setup-", 0) == 0) kept.push_back(name);
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].size(), std::string("data.before-setup-20261215-201500").size());
  auto old = platform::readFile(platform::joinPath({dir_.path(), kept[0], "box.db"}));
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(*old, "old family");
  EXPECT_FALSE(platform::exists(data_));
}

TEST_F(SetupTest, EmptyOrMissingDataFolderIsUsedAsItIs) {
  ASSERT_TRUE(platform::makeDirs(data_).ok());
  ASSERT_TRUE(post(goodForm()).ok());
  auto names = platform::listDirectory(dir_.path());
  ASSERT_TRUE(names.ok());
  for (const std::string& name : *names)
    EXPECT_EQ(name.rfind("data.before-setup-", 0), std::string::npos);
}

TEST_F(SetupTest, FailedFrontProxyLeavesTheInstallationSetUpButUnsaved) {
  blockSaving("Caddyfile");
  Result<Json> answer = post(goodForm());
  ASSERT_FALSE(answer.ok());
  // The answer is the Caddyfile's write error, as a write of it now gives it.
  Status write = supervise::writeCaddyfile(program());
  ASSERT_FALSE(write.ok());
  EXPECT_FALSE(answer.error().message().empty());
  EXPECT_EQ(answer.error().message(), write.error().message());
  EXPECT_TRUE(program().state.isRegistered("box"));
  EXPECT_FALSE(program().state.isRegistered("caddy"));
  settle();
  EXPECT_EQ(afterProbes(), kOrganizerRequests);
  EXPECT_EQ(env_.starts("caddy"), 0);
  EXPECT_TRUE(env_.awake().empty());
  EXPECT_TRUE(env_.signIn().empty());
  EXPECT_TRUE(env_.runs().empty());
  EXPECT_FALSE(saved().has_value());
  EXPECT_TRUE(settings().SetupDone);
  EXPECT_EQ(settings().Organizer, "ann@example.com");
  Result<Json> again = post(goodForm());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), kAlreadySetUp);
}

TEST_F(SetupTest, FailedSaveIsTheAnswerAfterEverythingElse) {
  blockSaving("config.json");
  Result<Json> answer = post(goodForm());
  ASSERT_FALSE(answer.ok());
  // The answer is the save's error, as a save now gives it.
  Status save = app::saveConfig(program());
  ASSERT_FALSE(save.ok());
  EXPECT_FALSE(answer.error().message().empty());
  EXPECT_EQ(answer.error().message(), save.error().message());
  ASSERT_TRUE(waitFor([&] { return env_.starts("box") == 1 && env_.starts("caddy") == 1; }));
  settle();
  EXPECT_EQ(afterProbes(), kOrganizerRequests);
  EXPECT_EQ(env_.starts("box"), 1);
  EXPECT_EQ(env_.starts("caddy"), 1);
  EXPECT_EQ(env_.awake(), std::vector<bool>{true});
  EXPECT_EQ(env_.signIn(), std::vector<bool>{true});
  EXPECT_EQ(env_.runs().size(), 1u);
  EXPECT_FALSE(saved().has_value());
  EXPECT_TRUE(settings().SetupDone);
}

TEST_F(SetupTest, OneSetupAtATime) {
  // The first probe finds the box not answering yet, and the first setup waits to probe again
  // until the test lets it.
  box_.scriptOnce("/api/server", {.raw = ""});
  env_.holdWaits(true);
  auto first = std::async(std::launch::async, [this] { return post(goodForm()); });
  ASSERT_TRUE(waitFor([&] { return env_.waits().size() == 1; }));
  auto second = std::async(std::launch::async, [this] { return post(goodForm()); });
  // While the first is busy with the box, the second must neither probe nor start one.
  EXPECT_FALSE(waitFor([&] { return box_.requests().size() > 1 || env_.waits().size() > 1; },
                       std::chrono::milliseconds(300)));
  env_.holdWaits(false);
  Result<Json> a = first.get();
  Result<Json> b = second.get();
  EXPECT_TRUE(a.ok());
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), kAlreadySetUp);
  ASSERT_TRUE(waitFor([&] { return env_.starts("box") == 1; }));
  settle();
  EXPECT_EQ(env_.starts("box"), 1);
  EXPECT_EQ(boxTargets(),
            (std::vector<std::string>{"GET /api/server", "GET /api/server", "POST /api/users",
                                      "POST /api/session", "POST /api/groups"}));
}

TEST_F(SetupTest, BoxThatRefusesTheAccountWithCreatedFailsSetup) {
  box_.script("/api/users", {.status = 201, .body = " made it \n"});
  Result<Json> answer = post(goodForm());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(),
            "The organizer's account wasn't made (/api/users: made it). Try again.");
  EXPECT_FALSE(program().state.isRegistered("box"));
  EXPECT_FALSE(platform::exists(data_));
}

// What the user reads is setup's sentence with the organizer's reason in it; the adapter logs
// only a reason that carries the system's detail, which the organizer's errors do not, and the
// password reaches neither.
TEST_F(SetupTest, AccountFailureAnswersTheSentenceWithTheReason) {
  // The box answers the account's request with bytes that are not HTTP.
  box_.script("/api/users", {.raw = "not HTTP at all"});
  testing::LogCapture log;
  const Response response = postThroughTheAdapter(goodForm());
  EXPECT_EQ(response.status, 400);
  const Json answer = Json::parse(response.body);
  ASSERT_TRUE(answer.contains("error")) << response.body;
  const std::string sentence = answer["error"].get<std::string>();
  EXPECT_EQ(sentence, "The organizer's account wasn't made (Post \"http://127.0.0.1:" +
                          box_.port() + "/api/users\": bad version). Try again.");
  EXPECT_EQ(log.lines(), std::vector<std::string>{}) << log.text();
  EXPECT_EQ(response.body.find("12345678"), std::string::npos) << response.body;
  EXPECT_FALSE(program().state.isRegistered("box"));
}

TEST_F(SetupTest, BoxThatRepeatsThePasswordHasItMaskedInTheAnswerAndTheLog) {
  box_.script("/api/users", {.status = 400, .body = "password 12345678 is too common"});
  testing::LogCapture log;
  const Response response = postThroughTheAdapter(goodForm());
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(Json::parse(response.body),
            (Json{{"error",
                   "The organizer's account wasn't made (/api/users: password ******** is too "
                   "common). Try again."}}));
  EXPECT_EQ(log.count("12345678"), 0) << log.text();
  // The password reached the box only in the account's body.
  const auto requests = box_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().target, "/api/users");
  EXPECT_NE(requests.back().body.find("12345678"), std::string::npos);
}

TEST_F(SetupTest, EarlierDataThatCannotBeMovedAsideStopsSetupAndTheLogSaysWhy) {
  ASSERT_TRUE(platform::makeDirs(data_).ok());
  ASSERT_TRUE(platform::writeFile(platform::joinPath({data_, "box.db"}), "old family").ok());
  // Every name the earlier data could be kept under, for the next twenty seconds, is taken.
  const auto now = std::chrono::system_clock::now();
  for (int second = -1; second <= 20; ++second) {
    const std::string base =
        platform::joinPath({dir_.path(), earlierDataName(now + std::chrono::seconds(second))});
    for (int n = 1; n <= 100; ++n) {
      // An empty file takes a name as well as a folder does, and is made and removed faster.
      std::ofstream taken(n == 1 ? base : base + "-" + std::to_string(n));
      ASSERT_TRUE(taken.good());
    }
  }
  testing::LogCapture log;
  const Response response = postThroughTheAdapter(goodForm());
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(Json::parse(response.body), (Json{{"error", kEarlierDataNotMoved}}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{std::string("/api/setup: ") +
                                                  kEarlierDataNotMoved + " (the folder " + data_ +
                                                  " could not be moved aside: No free name to "
                                                  "keep the earlier data folder under.)"})
      << log.text();
  settle();
  EXPECT_TRUE(env_.started().empty());
  EXPECT_TRUE(box_.requests().empty());
  auto old = platform::readFile(platform::joinPath({data_, "box.db"}));
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(*old, "old family");
}

}  // namespace
}  // namespace kelmot::console

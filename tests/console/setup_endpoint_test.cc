// The setup endpoint step by step: what it calls in which order, what each failure leaves
// behind, the data folder that held something before setup, and one setup at a time.
#include "console/setup_endpoint.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>

#include "app/config.h"
#include "console/earlier_data.h"
#include "console/json_endpoint.h"
#include "console/organizer.h"
#include "console/setup_form.h"
#include "fake_box.h"
#include "log_capture.h"
#include "platform/platform.h"
#include "wait_for.h"

namespace kelmot::console {
namespace {

using kelmot::testing::waitFor;

// Records every call the setup makes, in order, and lets a test script the outcomes.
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

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = app::values;
    app::values.dataDir = dir_.path();
    resetConfig();
    data_ = dir_.join("data");
    // By default every step succeeds; the box makes its data folder as the real one does.
    services_.startBox = [this] {
      calls_->add("startBox");
      (void)platform::makeDirs(data_);
      (void)platform::writeFile(platform::joinPath({data_, "box.db"}), "new family");
      return startBoxResult_;
    };
    services_.stopProc = [this](const std::string& name) { calls_->add("stopProc " + name); };
    services_.makeOrganizer = [this](const std::string& name, const std::string& email,
                                     const std::string& password) {
      calls_->add("makeOrganizer " + name + " " + email + " " + password);
      return organizerResult_;
    };
    services_.startCaddy = [this] {
      calls_->add("startCaddy");
      return caddyResult_;
    };
    services_.keepAwake = [this](bool on) {
      calls_->add(std::string("keepAwake ") + (on ? "on" : "off"));
    };
    services_.setStartAtLogin = [this](bool on) {
      calls_->add(std::string("setStartAtLogin ") + (on ? "on" : "off"));
    };
    services_.startFirstBackup = [this] { calls_->add("startFirstBackup"); };
    services_.saveConfig = [this] {
      calls_->add("saveConfig");
      return saveResult_;
    };
  }
  void TearDown() override {
    resetConfig();
    app::values = saved_;
  }

  void resetConfig() { state_.setSettings(app::Config{}); }
  app::Config Config() { return state_.settings(); }

  Result<Json> post(const Json& body, const std::string& method = "POST") {
    return runSetup(state_, {method, "/api/setup"}, body, services_);
  }

  // The setup behind the console's adapter, as the page reaches it: a POST with the token.
  Response postThroughTheAdapter(const Json& body) {
    static constexpr char kToken[] = "0123456789abcdef0123456789abcdef";
    Handler handler = jsonEndpoint(
        [this](const EndpointRequest& request, const Json& form) {
          return runSetup(state_, request, form, services_);
        },
        kToken);
    Request request;
    request.method = "POST";
    request.path = "/api/setup";
    request.headers = {{"X-Kelmot-Token", kToken}};
    request.bodyReader = [text = body.dump()](std::size_t limit) { return text.substr(0, limit); };
    return handler(request);
  }

  static Json goodForm() {
    return {{"name", "Ann"}, {"email", "ann@example.com"}, {"password", "12345678"}};
  }

  testing::TempDir dir_;
  app::ProgramState state_;
  std::string data_;
  app::ProcessValues saved_;
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
  SetupServices services_;
  Status startBoxResult_ = ok();
  Status organizerResult_ = ok();
  Status caddyResult_ = ok();
  Status saveResult_ = ok();
};

TEST_F(SetupTest, SucceedsStepByStepAndThenRefusesAnother) {
  Json body = {
      {"name", " Ann Lee "}, {"email", "  ANN@Example.COM "},           {"password", " secret pw "},
      {"mode", "domain"},    {"domain", "HTTPS://Kelmot.Example.COM/"}, {"reports", false}};
  Result<Json> answer = post(body);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(*answer, Json({{"ok", true}}));
  EXPECT_EQ(calls_->seen(),
            (std::vector<std::string>{
                "startBox", "makeOrganizer Ann Lee ann@example.com  secret pw ", "startCaddy",
                "keepAwake on", "setStartAtLogin on", "startFirstBackup", "saveConfig"}));
  app::Config c = Config();
  EXPECT_TRUE(c.SetupDone);
  EXPECT_EQ(c.Mode, "domain");
  EXPECT_EQ(c.Domain, "kelmot.example.com");
  EXPECT_FALSE(c.Reports);
  EXPECT_EQ(c.Organizer, "ann@example.com");

  Result<Json> again = post(goodForm());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), kAlreadySetUp);
  Result<Json> junk = post(Json::object());
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().message(), kAlreadySetUp);
  EXPECT_EQ(calls_->count("startBox"), 1);
}

TEST_F(SetupTest, AppliesTheSwitchesAsTheyStand) {
  {
    state_.updateSettings([](app::Config& c) { c.KeepAwake = false; });
    state_.updateSettings([](app::Config& c) { c.StartAtLogin = false; });
  }
  ASSERT_TRUE(post(goodForm()).ok());
  EXPECT_EQ(calls_->count("keepAwake off"), 1);
  EXPECT_EQ(calls_->count("setStartAtLogin off"), 1);
}

TEST_F(SetupTest, AnythingButDomainIsHomeModeWithoutAddress) {
  for (Json mode : {Json("Domain"), Json("home"), Json("cloud"), Json(nullptr), Json(7)}) {
    SCOPED_TRACE(mode.dump());
    resetConfig();
    Json body = goodForm();
    body["mode"] = mode;
    body["domain"] = "not an address!";
    ASSERT_TRUE(post(body).ok());
    app::Config c = Config();
    EXPECT_EQ(c.Mode, "home");
    EXPECT_EQ(c.Domain, "");
    EXPECT_TRUE(c.Reports);
  }
}

TEST_F(SetupTest, RefusesOtherMethodsAndBadFormsWithoutActing) {
  Result<Json> get = post(goodForm(), "GET");
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(get.error().message(), kPostOnly);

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

  EXPECT_TRUE(calls_->seen().empty());
  EXPECT_EQ(Config(), app::Config{});
}

TEST_F(SetupTest, FailedBoxStartKeepsTheChoicesInMemoryOnly) {
  startBoxResult_ = Error("Kelmot's server didn't start (see the logs folder)");
  Json body = goodForm();
  body["mode"] = "domain";
  body["domain"] = "a.example.com";
  body["reports"] = false;
  Result<Json> answer = post(body);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(), "Kelmot's server didn't start (see the logs folder)");
  EXPECT_EQ(calls_->seen(), std::vector<std::string>{"startBox"});
  app::Config c = Config();
  EXPECT_FALSE(c.SetupDone);
  EXPECT_EQ(c.Mode, "domain");
  EXPECT_EQ(c.Domain, "a.example.com");
  EXPECT_FALSE(c.Reports);
  EXPECT_EQ(c.Organizer, "");
}

TEST_F(SetupTest, FailedAccountStopsTheBoxAndRemovesOnlyItsOwnData) {
  organizerResult_ = Error("/api/users: created");
  Result<Json> answer = post(goodForm());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(),
            "The organizer's account wasn't made (/api/users: created). Try again.");
  EXPECT_EQ(calls_->seen(),
            (std::vector<std::string>{"startBox", "makeOrganizer Ann ann@example.com 12345678",
                                      "stopProc box"}));
  EXPECT_FALSE(platform::exists(data_));
  EXPECT_FALSE(Config().SetupDone);

  // The user may try again; the box then starts on an empty folder.
  organizerResult_ = ok();
  ASSERT_TRUE(post(goodForm()).ok());
  EXPECT_TRUE(Config().SetupDone);
}

TEST_F(SetupTest, EarlierDataIsMovedAsideAndSurvivesFailedSetups) {
  ASSERT_TRUE(platform::makeDirs(data_).ok());
  ASSERT_TRUE(platform::writeFile(platform::joinPath({data_, "box.db"}), "old family").ok());
  organizerResult_ = Error("/api/users: no");
  ASSERT_FALSE(post(goodForm()).ok());
  ASSERT_FALSE(post(goodForm()).ok());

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
  caddyResult_ = Error("The front proxy's settings couldn't be written.");
  Result<Json> answer = post(goodForm());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(), "The front proxy's settings couldn't be written.");
  EXPECT_EQ(calls_->seen(),
            (std::vector<std::string>{"startBox", "makeOrganizer Ann ann@example.com 12345678",
                                      "startCaddy"}));
  EXPECT_TRUE(Config().SetupDone);
  EXPECT_EQ(Config().Organizer, "ann@example.com");
  Result<Json> again = post(goodForm());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), kAlreadySetUp);
}

TEST_F(SetupTest, FailedSaveIsTheAnswerAfterEverythingElse) {
  saveResult_ = Error("The settings couldn't be saved.");
  Result<Json> answer = post(goodForm());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(), "The settings couldn't be saved.");
  EXPECT_EQ(calls_->seen().size(), 7u);
  EXPECT_TRUE(Config().SetupDone);
}

TEST_F(SetupTest, OneSetupAtATime) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  services_.startBox = [this, gate] {
    calls_->add("startBox");
    gate.wait();
    return ok();
  };
  auto first = std::async(std::launch::async, [this] { return post(goodForm()); });
  ASSERT_TRUE(waitFor([&] { return calls_->count("startBox") == 1; }));
  auto second = std::async(std::launch::async, [this] { return post(goodForm()); });
  // While the first is busy with the box, the second must not start one of its own.
  EXPECT_FALSE(
      waitFor([&] { return calls_->count("startBox") > 1; }, std::chrono::milliseconds(300)));
  release.set_value();
  Result<Json> a = first.get();
  Result<Json> b = second.get();
  EXPECT_TRUE(a.ok());
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), kAlreadySetUp);
  EXPECT_EQ(calls_->count("startBox"), 1);
  EXPECT_EQ(calls_->count("makeOrganizer Ann ann@example.com 12345678"), 1);
}

TEST_F(SetupTest, BoxThatRefusesTheAccountWithCreatedFailsSetup) {
  testing::FakeBox box;
  app::values.boxPort = box.port();
  box.script("/api/users", {201, {}, " made it \n"});
  services_.makeOrganizer = makeOrganizer;
  Result<Json> answer = post(goodForm());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(),
            "The organizer's account wasn't made (/api/users: made it). Try again.");
  EXPECT_EQ(calls_->count("stopProc box"), 1);
  EXPECT_FALSE(platform::exists(data_));
}

// What the user reads is setup's sentence with the reason in words; what the system said
// behind it goes to the log, once, and the password to neither.
TEST_F(SetupTest, AccountFailureAnswersTheSentenceAndLogsTheSystemsReason) {
  organizerResult_ =
      Error("the family server could not be reached", "connect: network is unreachable");
  testing::LogCapture log;
  const Response response = postThroughTheAdapter(goodForm());
  EXPECT_EQ(response.status, 400);
  const std::string sentence =
      "The organizer's account wasn't made (the family server could not be reached). Try again.";
  EXPECT_EQ(Json::parse(response.body), (Json{{"error", sentence}}));
  EXPECT_EQ(response.body.find("unreachable"), std::string::npos) << response.body;
  EXPECT_EQ(log.lines(), std::vector<std::string>{"/api/setup: " + sentence +
                                                  " (connect: network is unreachable)"})
      << log.text();
  EXPECT_EQ(log.count("12345678"), 0) << log.text();
}

TEST_F(SetupTest, BoxThatRepeatsThePasswordHasItMaskedInTheAnswerAndTheLog) {
  testing::FakeBox box;
  app::values.boxPort = box.port();
  box.script("/api/users", {400, {}, "password 12345678 is too common"});
  services_.makeOrganizer = makeOrganizer;
  testing::LogCapture log;
  const Response response = postThroughTheAdapter(goodForm());
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(Json::parse(response.body),
            (Json{{"error",
                   "The organizer's account wasn't made (/api/users: password ******** is too "
                   "common). Try again."}}));
  EXPECT_EQ(log.count("12345678"), 0) << log.text();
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
  EXPECT_TRUE(calls_->seen().empty());
  auto old = platform::readFile(platform::joinPath({data_, "box.db"}));
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(*old, "old family");
}

}  // namespace
}  // namespace kelmot::console

#include "supervise/service.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/config.h"
#include "base/mutex.h"
#include "fake_process.h"
#include "fixture.h"
#include "platform/append_file.h"
#include "platform/process.h"
#include "recording_env.h"
#include "supervise/box.h"
#include "supervise/caddy.h"
#include "supervise/supervisor.h"

namespace kelmot::supervise {
namespace {

using testing::logLines;
using testing::SuperviseTest;
using testing::waitFor;

class Service : public SuperviseTest {
 protected:
  void SetUp() override {
    SuperviseTest::SetUp();
    useEnv(env_);
  }
  std::vector<bool> requests() { return env_.awake(); }

  // Hides the fixture's pointer of the same name. useEnv sets that pointer to this object, so a
  // later useValues builds its Program over the recording Env too.
  kelmot::testing::RecordingEnv env_;
};

TEST_F(Service, ProblemLineIsSetAndLoggedUnchanged) {
  setProblem(program(), "Kelmot's server didn't start (see the logs folder)");
  setProblem(program(), "");
  { EXPECT_EQ(program().state.problem(), ""); }
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"problem: Kelmot's server didn't start (see the logs folder)",
                                      "problem: "}));
}

TEST_F(Service, FailedBoxStartReturnsItsErrorAndStartsNothingMore) {
  setProblem(program(), "earlier");
  // Short times, so that the box that does not start is given up quickly.
  const BoxProbe quick{3, std::chrono::milliseconds(20), std::chrono::milliseconds(200)};
  Status started = startAll(program(), quick);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), kBoxDidNotStart);
  {
    // The failed box stays registered, and teardown stops it. The earlier problem line is neither
    // cleared nor replaced; the caller has the error to act on.
    EXPECT_TRUE(program().state.isRegistered("box"));
    EXPECT_FALSE(program().state.isRegistered("caddy"));
    EXPECT_EQ(program().state.problem(), "earlier");
  }
  program().keepAwake(true);  // a marker: anything startAll sent would be applied before it
  ASSERT_TRUE(waitFor([this] { return !requests().empty(); }));
  EXPECT_EQ(requests(), std::vector<bool>{true});
}

TEST_F(Service, AStartAtLaunchCutByAStopSetsAndLogsNoProblem) {
  // The box never answers; the stop (Stop, a signal, the stop window) comes during its probe.
  const BoxProbe slow{60, std::chrono::milliseconds(500), std::chrono::milliseconds(200)};
  std::thread launch([this, slow] { startAtLaunch(program(), slow); });
  ASSERT_TRUE(waitFor([this] { return program().state.isRegistered("box"); }));
  stopAll(program());
  launch.join();
  EXPECT_EQ(program().state.problem(), "");
  EXPECT_EQ(testing::countLogLines("problem: "), 0);
}

TEST_F(Service, AStartAtLaunchThatFailsShowsWhy) {
  const BoxProbe quick{2, std::chrono::milliseconds(10), std::chrono::milliseconds(100)};
  startAtLaunch(program(), quick);
  EXPECT_EQ(program().state.problem(), kBoxDidNotStart);
  EXPECT_EQ(logLines().back(), std::string("problem: ") + kBoxDidNotStart);
}

TEST_F(Service, StopAllWithNothingSupervisedStillReleasesKeepAwake) {
  stopAll(program());
  ASSERT_TRUE(waitFor([this] { return !requests().empty(); }));
  EXPECT_EQ(requests(), std::vector<bool>{false});
}

TEST_F(Service, StopAllIsFinalNoStartOfAnyKindGetsPastIt) {
  stopAll(program());
  const std::vector<std::string> child = testing::testChild({"sleep", "600000"});
  // A settings change's restart, the setup's box, or any start behind the stop.
  Status started = run(program(), "caddy", {}, child);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), kStopping);
  EXPECT_FALSE(startCaddy(program()).ok());
  EXPECT_TRUE(program().state.registeredNames().empty());
  EXPECT_TRUE(program().ending.isSet());
  // A second stop (a signal racing the console's Stop) is harmless.
  stopAll(program());
}

// Children that are never made, the first of which, as it is ended, runs `onFirstKill`: the
// moment inside stopAll between the stop of Caddy and the stop of the box.
class StartsInsideTheStop : public kelmot::testing::RecordingEnv {
 public:
  class Child : public kelmot::testing::FakeProcess {
   public:
    explicit Child(std::function<void()> onKill) : onKill_(std::move(onKill)) {}
    void kill() override {
      if (auto once = std::exchange(onKill_, nullptr)) once();
      FakeProcess::kill();
    }

   private:
    std::function<void()> onKill_;
  };

  Result<std::shared_ptr<platform::Process>> startProcess(const platform::Command&,
                                                          const platform::AppendFile*) override {
    std::function<void()> hook;
    {
      MutexLock lock(mu_);
      hook = std::exchange(onFirstKill_, nullptr);
    }
    return std::shared_ptr<platform::Process>(std::make_shared<Child>(std::move(hook)));
  }
  // Set before anything starts.
  void onFirstKill(std::function<void()> hook) {
    MutexLock lock(mu_);
    onFirstKill_ = std::move(hook);
  }

 private:
  Mutex mu_;
  std::function<void()> onFirstKill_ GUARDED_BY(mu_);
};

class StopAll : public SuperviseTest {
 protected:
  void SetUp() override {
    SuperviseTest::SetUp();
    useEnv(env_);
  }

  StartsInsideTheStop env_;
};

// A settings change's restart of Caddy, or any start, that lands while stopAll is ending the
// children is refused: the stop would not see a child registered behind it.
TEST_F(StopAll, AStartThatLandsWhileItEndsTheChildrenIsRefused) {
  const std::vector<std::string> child = testing::testChild({"sleep", "600000"});
  std::optional<Status> inside;
  env_.onFirstKill([&] { inside = run(program(), "caddy", {}, child); });
  // Caddy's process is made first, so the start comes as stopAll ends Caddy.
  ASSERT_TRUE(run(program(), "caddy", {}, child).ok());
  ASSERT_TRUE(waitFor([&] { return program().state.process("caddy") != nullptr; }));
  ASSERT_TRUE(run(program(), "box", {}, child).ok());
  ASSERT_TRUE(waitFor([&] { return program().state.process("box") != nullptr; }));

  stopAll(program());
  ASSERT_TRUE(inside.has_value()) << "nothing was started inside the stop";
  ASSERT_FALSE(inside->ok());
  EXPECT_EQ(inside->error().message(), kStopping);
  EXPECT_TRUE(program().state.registeredNames().empty());
}

#if defined(KELMOT_APP_DIR)

TEST_F(Service, StartsBoxThenCaddyAppliesKeepAwakeAndStopsBoth) {
  useValues([](app::ProcessValues& v) { v.appDir = KELMOT_APP_DIR; });
  {
    // With the setting off, the request from startAll must be false: it passes on the setting and
    // not a fixed true.
    program().state.updateSettings([](app::Config& c) { c.KeepAwake = false; });
    program().state.setProblemLine("left from before");
  }
  ASSERT_TRUE(startAll(program()).ok()) << childLog("box");
  {
    EXPECT_TRUE(program().state.isRegistered("box"));
    EXPECT_TRUE(program().state.isRegistered("caddy"));
    EXPECT_EQ(program().state.problem(), "");
  }
  // The old line was put straight into the state; the one log line is startAll clearing it.
  EXPECT_EQ(testing::countLogLines("problem: "), 1);
  ASSERT_TRUE(waitFor([this] { return requests().size() == 1; }));
  EXPECT_EQ(requests(), std::vector<bool>{false});

  stopAll(program());
  {
    EXPECT_FALSE(program().state.isRegistered("box"));
    EXPECT_FALSE(program().state.isRegistered("caddy"));
  }
  ASSERT_TRUE(waitFor([this] { return requests().size() == 2; }));
  // The second false is the release sent by stopAll, sent although the first request was already
  // false.
  EXPECT_EQ(requests(), (std::vector<bool>{false, false}));
  EXPECT_TRUE(waitForSupervisorsToEnd(program(), "box", std::chrono::seconds(10)));
  EXPECT_TRUE(waitForSupervisorsToEnd(program(), "caddy", std::chrono::seconds(10)));
  EXPECT_EQ(testing::countLogLines(" stopped ("), 0);
}

#endif  // KELMOT_APP_DIR

}  // namespace
}  // namespace kelmot::supervise

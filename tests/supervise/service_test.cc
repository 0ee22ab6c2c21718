#include "supervise/service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config.h"
#include "fixture.h"
#include "supervise/box.h"
#include "supervise/keep_awake.h"
#include "supervise/supervisor.h"

namespace kelmot::supervise {
namespace {

using testing::LogLines;
using testing::SuperviseTest;
using testing::WaitFor;

Mutex requestsMu;
std::vector<bool> requests GUARDED_BY(requestsMu);

void RecordRequest(bool on) {
  MutexLock lock(requestsMu);
  requests.push_back(on);
}

std::vector<bool> Requests() {
  MutexLock lock(requestsMu);
  return requests;
}

class Service : public SuperviseTest {
 protected:
  void SetUp() override {
    SuperviseTest::SetUp();
    {
      MutexLock lock(requestsMu);
      requests.clear();
    }
    SetAwakeApplierForTesting(RecordRequest);
    MutexLock lock(app::stateLock);
    saved_cfg_ = app::cfg;
    problem.clear();
  }
  void TearDown() override {
    SuperviseTest::TearDown();
    SetAwakeApplierForTesting(nullptr);
    MutexLock lock(app::stateLock);
    app::cfg = saved_cfg_;
  }
  app::config saved_cfg_;
};

TEST_F(Service, ProblemLineIsSetAndLoggedUnchanged) {
  setProblem("Kelmot's server didn't start (see the logs folder)");
  setProblem("");
  {
    MutexLock lock(app::stateLock);
    EXPECT_EQ(problem, "");
  }
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "problem: Kelmot's server didn't start (see the logs folder)",
                            "problem: "}));
}

TEST_F(Service, FailedBoxStartReturnsItsErrorAndStartsNothingMore) {
  setProblem("earlier");
  const BoxProbe quick{3, std::chrono::milliseconds(20), std::chrono::milliseconds(200)};
  Status started = startAll(quick);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), kBoxDidNotStart);
  {
    MutexLock lock(app::stateLock);
    EXPECT_TRUE(IsRegistered("box"));
    EXPECT_FALSE(IsRegistered("caddy"));
    EXPECT_EQ(problem, "earlier");
  }
  StartAwakeWorker();
  keepAwake(true);  // a marker: anything startAll sent would be applied before it
  ASSERT_TRUE(WaitFor([] { return !Requests().empty(); }));
  EXPECT_EQ(Requests(), std::vector<bool>{true});
}

TEST_F(Service, StopAllWithNothingSupervisedStillReleasesKeepAwake) {
  stopAll();
  ASSERT_TRUE(WaitFor([] { return !Requests().empty(); }));
  EXPECT_EQ(Requests(), std::vector<bool>{false});
}

#if defined(KELMOT_APP_DIR)

TEST_F(Service, StartsBoxThenCaddyAppliesKeepAwakeAndStopsBoth) {
  app::values.appDir = KELMOT_APP_DIR;
  {
    MutexLock lock(app::stateLock);
    app::cfg.KeepAwake = false;
    problem = "left from before";
  }
  ASSERT_TRUE(startAll().ok()) << ChildLog("box");
  {
    MutexLock lock(app::stateLock);
    EXPECT_TRUE(IsRegistered("box"));
    EXPECT_TRUE(IsRegistered("caddy"));
    EXPECT_EQ(problem, "");
  }
  EXPECT_EQ(testing::CountLogLines("problem: "), 1);
  ASSERT_TRUE(WaitFor([] { return Requests().size() == 1; }));
  EXPECT_EQ(Requests(), std::vector<bool>{false});

  stopAll();
  {
    MutexLock lock(app::stateLock);
    EXPECT_FALSE(IsRegistered("box"));
    EXPECT_FALSE(IsRegistered("caddy"));
  }
  ASSERT_TRUE(WaitFor([] { return Requests().size() == 2; }));
  EXPECT_EQ(Requests(), (std::vector<bool>{false, false}));
  EXPECT_TRUE(WaitForSupervisorsToEnd("box", std::chrono::seconds(10)));
  EXPECT_TRUE(WaitForSupervisorsToEnd("caddy", std::chrono::seconds(10)));
  EXPECT_EQ(testing::CountLogLines(" stopped ("), 0);
}

#endif  // KELMOT_APP_DIR

}  // namespace
}  // namespace kelmot::supervise

// Helpers for the supervise suite.
#include "fixture.h"

#include "app/log.h"
#include "platform/append_file.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "test_values.h"

namespace kelmot::supervise::testing {

namespace {

// The log of the test that runs now.
kelmot::testing::LogCapture* currentLog = nullptr;

}  // namespace

// Usable only between SetUp and TearDown: currentLog is null outside that span.
std::vector<std::string> logLines() { return currentLog->lines(); }

int countLogLines(const std::string& text) { return currentLog->count(text); }

void SuperviseTest::SetUp() {
  log_ = std::make_unique<kelmot::testing::LogCapture>();
  currentLog = log_.get();
  dir_ = std::make_unique<kelmot::testing::TempDir>();
  app::ProcessValues values = kelmot::testing::valuesIn(dir_->join("data dir"), dir_->join("app"));
  values.boxPort = freePort();
  values.httpPort = freePort();
  ASSERT_TRUE(platform::makeDirs(platform::joinPath({values.dataDir, "logs"})).ok());
  program_ = std::make_unique<app::Program>(systemEnv_, std::move(values));
}

void SuperviseTest::useEnv(app::Env& env) {
  // Copied out first, because the values live in the program that the next line destroys. The old
  // program goes before the new one is made, so two never share the data folder.
  app::ProcessValues values = program_->values;
  program_.reset();
  env_ = &env;
  program_ = std::make_unique<app::Program>(env, std::move(values));
}

void SuperviseTest::useValues(const std::function<void(app::ProcessValues&)>& change) {
  app::ProcessValues values = program_->values;
  change(values);
  program_.reset();
  program_ = std::make_unique<app::Program>(*env_, std::move(values));
}

void SuperviseTest::TearDown() {
  // Taken as a copy before the first stop, since stopProc removes a name from the register. All
  // children are stopped before the first wait, so their supervisors wind down side by side and
  // not one after another.
  const std::vector<std::string> names = program_->state.registeredNames();
  for (const auto& name : names) stopProc(*program_, name);
  for (const auto& name : names) {
    EXPECT_TRUE(waitForSupervisorsToEnd(*program_, name, std::chrono::seconds(10))) << name;
  }
  program_.reset();
  currentLog = nullptr;
  log_.reset();
  dir_.reset();
}

std::string SuperviseTest::logPath(const std::string& name) const {
  return platform::joinPath({values().dataDir, "logs", name + ".log"});
}

std::string SuperviseTest::childLog(const std::string& name) const {
  auto text = platform::readFile(logPath(name));
  return text ? *text : std::string();
}

std::chrono::steady_clock::time_point FakeEnv::now() {
  MutexLock lock(mu_);
  return now_;
}

// The count includes the present delay, so holdAfter = 1 already holds the first one. The lock is
// let go before the hold, or waits() and now() would block for as long as it lasts. The hold runs
// on the real clock, up to an hour; a delay that isn't held returns at once and says whether the
// stop is already set.
bool FakeEnv::waitOrStop(Event& stop, std::chrono::steady_clock::duration wait) {
  bool hold = false;
  {
    MutexLock lock(mu_);
    waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait));
    now_ += wait;
    hold = waits_.size() >= holdAfter;
  }
  if (hold) return stop.waitUntil(std::chrono::steady_clock::now() + std::chrono::hours(1));
  return stop.isSet();
}

Result<std::shared_ptr<platform::Process>> FakeEnv::startProcess(
    const platform::Command& command, const platform::AppendFile* output) {
  {
    MutexLock lock(mu_);
    ++starts_;
    if (!runs.empty()) {
      now_ += runs.front();
      runs.pop_front();
    }
  }
  // A fake launch isn't given `output`, so a test that reads the child's log needs the real
  // launch.
  if (start) return start(command);
  return platform::Process::start(command, output);
}

void FakeEnv::beforeStart() {
  if (preparing) preparing();
}

void FakeEnv::step(std::chrono::steady_clock::duration by) {
  MutexLock lock(mu_);
  now_ += by;
}

std::vector<std::chrono::seconds> FakeEnv::waits() {
  MutexLock lock(mu_);
  return waits_;
}

int FakeEnv::starts() {
  MutexLock lock(mu_);
  return starts_;
}

std::vector<std::string> testChild(const std::vector<std::string>& commands) {
  std::vector<std::string> argv{KELMOT_TEST_CHILD};
  argv.insert(argv.end(), commands.begin(), commands.end());
  return argv;
}

}  // namespace kelmot::supervise::testing

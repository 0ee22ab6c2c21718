// Helpers for the supervise suite: a fixture that gives each test its own data folder, its own
// Program and a captured program log; a fake Env for the supervisor's clock and launcher (its
// fake children are tests/support's FakeProcess); and free ports.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/env.h"
#include "app/program.h"
#include "app/state.h"
#include "base/mutex.h"
#include "fake_process.h"
#include "files.h"
#include "free_port.h"
#include "log_capture.h"
#include "platform/append_file.h"
#include "platform/process.h"
#include "supervise/supervisor.h"
#include "wait_for.h"

namespace kelmot::supervise::testing {

using kelmot::testing::waitFor;
using kelmot::testing::windowsBuild;

using kelmot::testing::freePort;

// The lines of the program log since the fixture started, each without its date and time.
std::vector<std::string> logLines();
// How many log lines contain `text`.
int countLogLines(const std::string& text);

// Gives each test a fresh data folder (with its logs folder), fresh ports, a captured program
// log and a Program with those values over the system (or, after useEnv, over a fake); at the
// end stops every child the test left registered and waits for their supervisors.
class SuperviseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Makes the program anew over `env`, with the same values; call before the test starts
  // anything.
  void useEnv(app::Env& env);
  // Makes the program anew with the fixture's values as `change` leaves them (same Env); call
  // before the test starts anything.
  void useValues(const std::function<void(app::ProcessValues&)>& change);
  app::Program& program() { return *program_; }
  const app::ProcessValues& values() const { return program_->values; }

  // The text of the child's log file, or empty.
  std::string childLog(const std::string& name) const;
  std::string logPath(const std::string& name) const;

  std::unique_ptr<kelmot::testing::TempDir> dir_;
  std::unique_ptr<kelmot::testing::LogCapture> log_;
  app::SystemEnv systemEnv_;
  app::Env* env_ = &systemEnv_;
  std::unique_ptr<app::Program> program_;
};

using kelmot::testing::FakeProcess;

// The supervisor's clock, delays and launcher, under the test's control (the rest of the Env is
// the system's). The clock moves only when the test or the program moves it: each start moves
// it on by the next of `runs` (zero once they are used up), so that a run read on the clock
// before its start and after its end lasts that long; `step` moves it by hand. Delays pass at once
// and are recorded, until `holdAfter` of them have been seen: from then on a delay lasts until the
// child is stopped. `start`, when set, replaces the real launch; `preparing`, when set, runs inside
// each start.
class FakeEnv : public app::SystemEnv {
 public:
  std::chrono::steady_clock::time_point now() override EXCLUDES(mu_);
  bool waitOrStop(Event& stop, std::chrono::steady_clock::duration wait) override EXCLUDES(mu_);
  Result<std::shared_ptr<platform::Process>> startProcess(
      const platform::Command& command, const platform::AppendFile* output) override EXCLUDES(mu_);
  void beforeStart() override;

  // Moves the clock on by `by`.
  void step(std::chrono::steady_clock::duration by) EXCLUDES(mu_);
  std::vector<std::chrono::seconds> waits() EXCLUDES(mu_);
  int starts() EXCLUDES(mu_);

  std::deque<std::chrono::seconds> runs;
  std::size_t holdAfter = 1000;
  std::function<Result<std::shared_ptr<platform::Process>>(const platform::Command&)> start;
  // Runs inside every start, after the stop test and before the process is made.
  std::function<void()> preparing;

 private:
  Mutex mu_;
  std::chrono::steady_clock::time_point now_ GUARDED_BY(mu_){std::chrono::hours(1)};
  std::vector<std::chrono::seconds> waits_ GUARDED_BY(mu_);
  int starts_ GUARDED_BY(mu_) = 0;
};

// The test-child program with these commands.
std::vector<std::string> testChild(const std::vector<std::string>& commands);

}  // namespace kelmot::supervise::testing

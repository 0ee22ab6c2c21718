// A child process that is never made: it does nothing but wait to be ended, and tells whether
// it was resumed and whether it was ended. Tests' Envs hand it out from startProcess.
#pragma once

#include <chrono>
#include <optional>

#include "base/mutex.h"
#include "platform/process.h"

namespace kelmot::testing {

class FakeProcess : public platform::Process {
 public:
  void resume() override EXCLUDES(mu_);
  platform::ExitStatus wait() override EXCLUDES(mu_);
  bool waitFor(std::chrono::milliseconds timeout) override EXCLUDES(mu_);
  void kill() override EXCLUDES(mu_);
  long id() const override { return 4242; }
  // A fake has no system identity, so no record is kept of it.
  std::optional<platform::ProcessIdentity> identity() override { return std::nullopt; }

  bool resumed() EXCLUDES(mu_);
  bool killed() EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  bool resumed_ GUARDED_BY(mu_) = false;
  bool killed_ GUARDED_BY(mu_) = false;
};

}  // namespace kelmot::testing

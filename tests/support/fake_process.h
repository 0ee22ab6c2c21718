// A child process that is never made: it does nothing but wait to be ended, and tells whether
// it was resumed and whether it was ended. Tests' Envs hand it out from startProcess.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "base/event.h"
#include "platform/process.h"
#include "platform/process_identity.h"

namespace kelmot::testing {

class FakeProcess : public platform::Process {
 public:
  void resume() override { resumed_.set(); }
  platform::ExitStatus wait() override;
  bool waitFor(std::chrono::milliseconds timeout) override;
  void kill() override { killed_.set(); }
  long id() const override { return 4242; }
  // A fake child's server is served by the test itself (a FakeBox): the test's own process
  // counts as the child's tree.
  bool holds(long pid) override;
  // A fake has no system identity, so no record is kept of it.
  std::optional<platform::ProcessIdentity> identity() override { return std::nullopt; }

  bool resumed() { return resumed_.isSet(); }
  bool killed() { return killed_.isSet(); }

 private:
  Event resumed_;
  Event killed_;
};

// A child that is never made and has already ended, with `status`: a scripted run that is
// over as soon as it is resumed.
class EndedProcess : public platform::Process {
 public:
  explicit EndedProcess(platform::ExitStatus status) : status_(std::move(status)) {}
  void resume() override {}
  platform::ExitStatus wait() override { return status_; }
  bool waitFor(std::chrono::milliseconds /*timeout*/) override { return true; }
  void kill() override {}
  long id() const override { return 4243; }
  std::optional<platform::ProcessIdentity> identity() override { return std::nullopt; }
  // An ended child holds nothing.
  bool holds(long /*pid*/) override { return false; }

 private:
  const platform::ExitStatus status_;
};

}  // namespace kelmot::testing

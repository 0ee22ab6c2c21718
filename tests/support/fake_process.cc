#include "fake_process.h"

namespace kelmot::testing {

void FakeProcess::resume() {
  MutexLock lock(mu_);
  resumed_ = true;
}

platform::ExitStatus FakeProcess::wait() {
  MutexLock lock(mu_);
  cv_.wait(mu_, [this]() REQUIRES(mu_) { return killed_; });
  return platform::ExitStatus{1, 0};
}

bool FakeProcess::waitFor(std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  return cv_.waitUntil(mu_, std::chrono::steady_clock::now() + timeout,
                       [this]() REQUIRES(mu_) { return killed_; });
}

void FakeProcess::kill() {
  MutexLock lock(mu_);
  killed_ = true;
  cv_.notifyAll();
}

bool FakeProcess::resumed() {
  MutexLock lock(mu_);
  return resumed_;
}

bool FakeProcess::killed() {
  MutexLock lock(mu_);
  return killed_;
}

}  // namespace kelmot::testing

#include "base/event.h"

namespace kelmot {

void Event::Set() {
  MutexLock lock(mu_);
  set_ = true;
  cv_.NotifyAll();
}

bool Event::IsSet() {
  MutexLock lock(mu_);
  return set_;
}

bool Event::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  return cv_.WaitUntil(mu_, deadline, [this]() REQUIRES(mu_) { return set_; });
}

void Event::Wait() {
  MutexLock lock(mu_);
  cv_.Wait(mu_, [this]() REQUIRES(mu_) { return set_; });
}

}  // namespace kelmot

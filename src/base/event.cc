/*
 * Each operation takes the event's mutex, and waiters test the flag under it, so a set just before
 * a wait isn't lost.
 */
#include "base/event.h"

namespace kelmot {

void Event::set() {
  MutexLock lock(mu_);
  set_ = true;
  cv_.notifyAll();
}

bool Event::isSet() {
  MutexLock lock(mu_);
  return set_;
}

bool Event::waitUntil(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  return cv_.waitUntil(mu_, deadline, [this]() REQUIRES(mu_) { return set_; });
}

void Event::wait() {
  MutexLock lock(mu_);
  cv_.wait(mu_, [this]() REQUIRES(mu_) { return set_; });
}

}  // namespace kelmot

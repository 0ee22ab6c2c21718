// A one-shot event: set once, never reset. Setting it wakes every thread that waits on it; it
// can also be tested without waiting. Any thread may use it.
//
//   Event stop;
//   worker: while (!stop.waitUntil(next)) { ... }
//   owner:  stop.set();
#pragma once

#include <chrono>

#include "base/mutex.h"

namespace kelmot {

class Event {
 public:
  void set() EXCLUDES(mu_);
  bool isSet() EXCLUDES(mu_);
  // Waits until the event is set or `deadline` passes on the monotonic clock; returns whether
  // it is set.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);
  // Waits until the event is set.
  void wait() EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  bool set_ GUARDED_BY(mu_) = false;
};

}  // namespace kelmot

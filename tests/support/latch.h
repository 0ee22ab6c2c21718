// A gate a test holds a thread at: closed when made, opened once, never closed again. Opening
// it lets every thread that waits on it go on, and every later wait passes at once. Any thread
// may use it.
//
//   Latch entered, released;
//   hook (another thread): entered.open(); released.wait();
//   test:                  ASSERT_TRUE(entered.waitFor(5s)); ... released.open();
//
// std::latch would count, but it has no wait with a time limit, which a test needs so that a
// fault shows as a failure rather than a hang.
#pragma once

#include <chrono>

#include "base/event.h"

namespace kelmot::testing {

class Latch {
 public:
  // Lets every waiter go on, now and later.
  void open() { opened_.set(); }
  bool isOpen() { return opened_.isSet(); }
  // Waits until the latch is open.
  void wait() { opened_.wait(); }
  // Waits until the latch is open or `timeout` passes; returns whether it is open.
  bool waitFor(std::chrono::steady_clock::duration timeout) {
    return opened_.waitUntil(std::chrono::steady_clock::now() + timeout);
  }

 private:
  Event opened_;
};

}  // namespace kelmot::testing

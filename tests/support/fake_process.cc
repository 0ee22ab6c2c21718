/*
 * Both waits block on the event that kill() sets, so an unkilled fake never exits.
 */
#include "fake_process.h"

namespace kelmot::testing {

platform::ExitStatus FakeProcess::wait() {
  killed_.wait();
  return platform::ExitStatus{1, 0, {}};
}

bool FakeProcess::waitFor(std::chrono::milliseconds timeout) {
  return killed_.waitUntil(std::chrono::steady_clock::now() + timeout);
}

}  // namespace kelmot::testing

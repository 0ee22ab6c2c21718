/*
 * Both waits block on the event that kill() sets, so wait() returns only once a test has ended the
 * fake.
 */
#include "fake_process.h"
#include "platform/process.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kelmot::testing {

platform::ExitStatus FakeProcess::wait() {
  killed_.wait();
  return platform::ExitStatus{1, 0, {}};
}

bool FakeProcess::waitFor(std::chrono::milliseconds timeout) {
  return killed_.waitUntil(std::chrono::steady_clock::now() + timeout);
}

bool FakeProcess::holds(long pid) {
  // Once killed, it holds nothing, not even this process's own id.
  if (killed_.isSet()) return false;
#if defined(_WIN32)
  return pid == static_cast<long>(GetCurrentProcessId());
#else
  return pid == static_cast<long>(getpid());
#endif
}

}  // namespace kelmot::testing

// Writing and removing the sign-in entry.
#include "supervise/start_at_login.h"

#include <atomic>
#include <string>

#include "app/log.h"
#include "platform/mutex.h"

namespace kelmot::supervise {

namespace {

// Overlapping calls run their system commands one after another, so that the entry ends as
// the call that came last asks.
Mutex signInLock;

std::atomic<platform::SignInOutcome (*)(bool)> testWriter{nullptr};

}  // namespace

void setStartAtLogin(bool on) {
  MutexLock lock(signInLock);
  auto* write = testWriter.load();
  platform::SignInOutcome outcome = write ? write(on) : platform::WriteSignInEntry(on);
  if (!outcome.status && on) {
    app::Log("start at sign-in: " + outcome.status.error().message() + " " + outcome.output);
  }
}

void SetSignInWriterForTesting(platform::SignInOutcome (*write)(bool on)) {
  testWriter.store(write);
}

}  // namespace kelmot::supervise

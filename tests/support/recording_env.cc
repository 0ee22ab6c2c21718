/*
 * Appends the argument of each desktop call to a list for its kind, in call order, and hands tests
 * copies of those lists. One mutex guards all four lists.
 */
#include "recording_env.h"
#include "platform/sign_in_entry.h"

namespace kelmot::testing {

void RecordingEnv::setKeepAwake(bool on) {
  MutexLock lock(mu_);
  awake_.push_back(on);
}

platform::SignInOutcome RecordingEnv::writeSignInEntry(bool on) {
  MutexLock lock(mu_);
  signIn_.push_back(on);
  // Success for on and off alike, so a caller never takes its failure path here.
  return platform::SignInOutcome{ok(), ""};
}

void RecordingEnv::openBrowser(const std::string& url) {
  MutexLock lock(mu_);
  // Shares one list with openFolder, so the prefix tells them apart and their relative order is
  // kept: "browser u", then "folder d".
  opened_.push_back("browser " + url);
}

void RecordingEnv::openFolder(const std::string& folder) {
  MutexLock lock(mu_);
  opened_.push_back("folder " + folder);
}

void RecordingEnv::showMessage(const std::string& text) {
  MutexLock lock(mu_);
  messages_.push_back(text);
}

std::vector<std::string> RecordingEnv::messages() {
  MutexLock lock(mu_);
  // The copy is made before the lock is released, so later calls don't change what the test holds.
  return messages_;
}

std::vector<bool> RecordingEnv::awake() {
  MutexLock lock(mu_);
  return awake_;
}

std::vector<bool> RecordingEnv::signIn() {
  MutexLock lock(mu_);
  return signIn_;
}

std::vector<std::string> RecordingEnv::opened() {
  MutexLock lock(mu_);
  return opened_;
}

}  // namespace kelmot::testing

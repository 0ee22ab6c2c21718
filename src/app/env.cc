#include "app/env.h"

namespace kelmot::app {

std::chrono::steady_clock::time_point SystemEnv::now() { return std::chrono::steady_clock::now(); }

bool SystemEnv::waitOrStop(Event& stop, std::chrono::steady_clock::duration wait) {
  return stop.waitUntil(std::chrono::steady_clock::now() + wait);
}

Result<std::shared_ptr<platform::Process>> SystemEnv::startProcess(
    const platform::Command& command, const platform::AppendFile* output) {
  return platform::Process::start(command, output);
}

platform::Captured SystemEnv::runAndCapture(const platform::Command& command) {
  return platform::runAndCapture(command);
}

void SystemEnv::setKeepAwake(bool on) { platform::setThreadKeepAwake(on); }

platform::SignInOutcome SystemEnv::writeSignInEntry(bool on) {
  return platform::writeSignInEntry(on);
}

void SystemEnv::openBrowser(const std::string& url) { platform::openBrowser(url); }

void SystemEnv::openFolder(const std::string& folder) { platform::openFolder(folder); }

}  // namespace kelmot::app

#include "app/env.h"

namespace kelmot::app {

std::chrono::steady_clock::time_point SystemEnv::now() { return std::chrono::steady_clock::now(); }

bool SystemEnv::waitOrStop(Event& stop, std::chrono::steady_clock::duration wait) {
  return stop.WaitUntil(std::chrono::steady_clock::now() + wait);
}

Result<std::shared_ptr<platform::Process>> SystemEnv::startProcess(
    const platform::Command& command, const platform::AppendFile* output) {
  return platform::Process::Start(command, output);
}

platform::Captured SystemEnv::runAndCapture(const platform::Command& command) {
  return platform::RunAndCapture(command);
}

void SystemEnv::setKeepAwake(bool on) { platform::SetThreadKeepAwake(on); }

platform::SignInOutcome SystemEnv::writeSignInEntry(bool on) {
  return platform::WriteSignInEntry(on);
}

void SystemEnv::openBrowser(const std::string& url) { platform::OpenBrowser(url); }

void SystemEnv::openFolder(const std::string& folder) { platform::OpenFolder(folder); }

}  // namespace kelmot::app

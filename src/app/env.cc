#include "app/env.h"

#include <cstdlib>
#include <utility>

#include "platform/peer_account.h"

namespace kelmot::app {

std::chrono::steady_clock::time_point SystemEnv::now() { return std::chrono::steady_clock::now(); }

bool SystemEnv::waitOrStop(Event& stop, std::chrono::steady_clock::duration wait) {
  return stop.waitUntil(std::chrono::steady_clock::now() + wait);
}

std::thread SystemEnv::makeThread(std::function<void()> body) {
  return std::thread(std::move(body));
}

Result<std::shared_ptr<platform::Process>> SystemEnv::startProcess(
    const platform::Command& command, const platform::AppendFile* output) {
  return platform::Process::start(command, output);
}

Status SystemEnv::writeFileDurably(const std::string& path, std::string_view data) {
  return platform::writeFileDurably(path, data);
}

Status SystemEnv::replaceFile(const std::string& from, const std::string& to) {
  return platform::replaceFile(from, to);
}

Status SystemEnv::syncFolder(const std::string& folder) { return platform::syncFolder(folder); }

Result<platform::PeerAccount> SystemEnv::connectionPeer(std::uintptr_t socket) {
  return platform::connectionPeer(socket);
}

void SystemEnv::setKeepAwake(bool on) { platform::setThreadKeepAwake(on); }

platform::SignInOutcome SystemEnv::writeSignInEntry(bool on) {
  return platform::writeSignInEntry(on);
}

void SystemEnv::openBrowser(const std::string& url) { platform::openBrowser(url); }

void SystemEnv::openFolder(const std::string& folder) { platform::openFolder(folder); }

void SystemEnv::showMessage(const std::string& text) { platform::showMessage(text); }

void SystemEnv::endProcess(int status) { std::_Exit(status); }

}  // namespace kelmot::app

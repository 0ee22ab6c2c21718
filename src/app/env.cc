/*
 * Carries the program's requests to the operating system, mostly by handing the arguments to one
 * platform or standard library call and returning its result unchanged. Keep-awake is the
 * exception, since it has state: the first setKeepAwake call tries to make a power request, and
 * later calls reuse that request or, after a refusal, the thread's execution state.
 */
#include "app/env.h"

#include <cstdlib>
#include <utility>

#include "app/log.h"
#include "platform/append_file.h"
#include "platform/elevated.h"
#include "platform/files.h"
#include "platform/keep_awake.h"
#include "platform/network.h"
#include "platform/peer_account.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/sign_in_entry.h"

namespace kelmot::app {

std::chrono::steady_clock::time_point SystemEnv::now() { return std::chrono::steady_clock::now(); }

bool SystemEnv::waitOrStop(Event& stop, std::chrono::steady_clock::duration wait) {
  return stop.waitUntil(std::chrono::steady_clock::now() + wait);
}

// The caller must join or detach the thread before its object is destroyed, or std::terminate ends
// the program.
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

void SystemEnv::setKeepAwake(bool on) {
  // Entered until the request is made or refused once, even if the first call is for off. The flag
  // stops later calls from asking again and logging the same refusal each time.
  if (!awake_ && !awakeRequestRefused_) {
    auto made = platform::PowerRequest::create(kAwakeReason);
    if (made) {
      awake_ = std::move(*made);
    } else {
      // Older ways still hold the computer awake; the log says why the request has no reason.
      awakeRequestRefused_ = true;
      log("keep-awake: " + made.error().forLog());
    }
  }
  // The execution state belongs to the calling thread, so on and off must come from the same
  // thread.
  if (!awake_) {
    platform::setThreadKeepAwake(on);
    return;
  }
  // A failure goes unnoticed, as a failing execution state always did: the next request
  // tries again.
  (void)(on ? awake_->hold() : awake_->release());
}

platform::SignInOutcome SystemEnv::writeSignInEntry(bool on) {
  return platform::writeSignInEntry(on);
}

void SystemEnv::openBrowser(const std::string& url) { platform::openBrowser(url); }

void SystemEnv::openFolder(const std::string& folder) { platform::openFolder(folder); }

void SystemEnv::showMessage(const std::string& text) { platform::showMessage(text); }

std::vector<platform::NetInterface> SystemEnv::listInterfaces() {
  return platform::listInterfaces();
}

std::optional<platform::FirewallState> SystemEnv::readFirewall() {
  return platform::readFirewall();
}

// Keeps three answers apart: nullopt, an error when asking failed, and a list, which may be empty.
std::optional<Result<std::vector<platform::ConnectedNetwork>>> SystemEnv::connectedNetworks() {
  return platform::connectedNetworks();
}

std::optional<Result<platform::SignInState>> SystemEnv::readSignInState() {
  return platform::readSignInState();
}

std::optional<platform::PowerState> SystemEnv::readPowerState() {
  return platform::readPowerState();
}

Status SystemEnv::runElevated(const std::string& program, const std::string& parameters) {
  return platform::runElevated(program, parameters);
}

Status SystemEnv::openSystemPage(const std::string& uri) { return platform::openSystemPage(uri); }

// Other threads may still be running, and std::exit would destroy static objects they use. Whether
// buffered output is flushed here depends on the implementation, so flush what matters first.
void SystemEnv::endProcess(int status) { std::_Exit(status); }

}  // namespace kelmot::app

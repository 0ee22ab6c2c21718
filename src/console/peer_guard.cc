#include "console/peer_guard.h"

#include "app/log.h"

namespace kelmot::console {

namespace {

// A program that keeps connecting gets a line a minute, enough to be seen in the log.
constexpr std::chrono::minutes kLogEvery{1};

}  // namespace

bool PeerGuard::admit(std::uintptr_t socket) {
  auto peer = env_.connectionPeer(socket);
  if (peer && peer->ours) return true;
  if (!peer) {
    // Without an owner there is no account to name; all such refusals share one line a minute.
    if (shouldLog("")) {
      app::log("Refused a console connection whose account could not be found (" +
               peer.error().message() + ")");
    }
    return false;
  }
  if (shouldLog(peer->account)) {
    app::log("Refused a console connection from a program of another account (" + peer->account +
             ")");
  }
  return false;
}

bool PeerGuard::shouldLog(const std::string& account) {
  const auto now = env_.now();
  MutexLock lock(mu_);
  auto [at, fresh] = lastLogged_.emplace(account, now);
  if (fresh) return true;
  if (now - at->second < kLogEvery) return false;
  at->second = now;
  return true;
}

}  // namespace kelmot::console

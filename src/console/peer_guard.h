// The console serves only the account that runs this program. Every account of the computer
// can reach 127.0.0.1, and the page carries the console token, so a connection from a program
// of another account (a child's, a guest's) is closed as soon as it is accepted, before a byte
// of it is read. The host guard and the token stay as they are; this check comes first.
//
//   // at the accept point of the console server:
//   if (!console::peerAllowed(socket.native_handle())) { socket.close(); continue; }
//
// Each refusal is logged, one line per refused account at most once a minute, so a program
// that keeps knocking cannot fill the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "platform/peer_account.h"

namespace kelmot::console {

// Decides on accepted connections and logs refusals. Thread-safe.
class PeerGuard {
 public:
  // Who owns the other end of a connected socket (platform::connectionPeer, or a fake).
  using Lookup = std::function<Result<platform::PeerAccount>(std::uintptr_t socket)>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  PeerGuard(Lookup lookup, Now now) : lookup_(std::move(lookup)), now_(std::move(now)) {}

  // Whether the connection `socket` may be served: only when its other end belongs to the
  // account running this program. A connection whose owner cannot be found is refused too.
  // A refusal writes one program-log line unless the same account was logged less than a
  // minute ago. Any thread; the look-up runs without the guard's lock.
  bool admit(std::uintptr_t socket) EXCLUDES(mu_);

 private:
  // Whether a refusal of `account` should be logged now; records it when so.
  bool shouldLog(const std::string& account) EXCLUDES(mu_);

  const Lookup lookup_;
  const Now now_;
  Mutex mu_;
  // When each refused account was last logged.
  std::map<std::string, std::chrono::steady_clock::time_point> lastLogged_ GUARDED_BY(mu_);
};

// The process's guard over the system's tables and the steady clock: true when the console may
// serve the accepted connection `socket` (a native descriptor or SOCKET). The caller closes a
// refused connection without reading from it. Any thread.
bool peerAllowed(std::uintptr_t socket);

}  // namespace kelmot::console

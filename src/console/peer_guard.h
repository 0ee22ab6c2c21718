// The console serves only the account that runs this program. Every account of the computer
// can reach 127.0.0.1, and the page carries the console token, so a connection from a program
// of another account (a child's, a guest's) is closed as soon as it is accepted, before a byte
// of it is read. The host guard and the token stay as they are; this check comes first.
//
//   PeerGuard guard(program.env);  // one per console server
//   // at its accept point:
//   if (!guard.admit(socket.native_handle())) { socket.close(); continue; }
//
// Each refusal is logged, one line per refused account at most once a minute, so a program
// that keeps knocking cannot fill the log. The owner is looked up and the minute measured
// through the Env (connectionPeer, now), which is where tests put their made-up owners and
// clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "app/env.h"
#include "base/mutex.h"

namespace kelmot::console {

// Decides on accepted connections and logs refusals. Thread-safe.
class PeerGuard {
 public:
  // Asks `env` who owns a connection and what time it is; `env` must outlive the guard.
  explicit PeerGuard(app::Env& env) : env_(env) {}

  // Whether the connection `socket` may be served: only when its other end belongs to the
  // account running this program. A connection whose owner cannot be found is refused too.
  // A refusal writes one program-log line unless the same account was logged less than a
  // minute ago. Any thread; the look-up runs without the guard's lock.
  bool admit(std::uintptr_t socket) EXCLUDES(mu_);

 private:
  // Whether a refusal of `account` should be logged now; records it when so.
  bool shouldLog(const std::string& account) EXCLUDES(mu_);

  app::Env& env_;
  Mutex mu_;
  // When each refused account was last logged.
  std::map<std::string, std::chrono::steady_clock::time_point> lastLogged_ GUARDED_BY(mu_);
};

}  // namespace kelmot::console

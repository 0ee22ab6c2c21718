// The console server: the listening socket on 127.0.0.1 at the console port, and the loop that
// serves it. Holding the socket is also how the program knows it is the only copy running.
//
//   auto listener = ConsoleListener::Claim(values.adminPort);
//   if (!listener) { /* another copy (or program) holds the port */ }
//   Error ended = Serve(std::move(*listener), handler, std::chrono::seconds(10));
//
// Each connection is served on a thread of its own, its requests one after another. The
// request body is handed to the handler unread (Request::read_body), so a handler reads only
// what it wants; what it leaves is discarded without being kept.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "console/http.h"
#include "platform/error.h"

namespace kelmot::console {

// The console's listening socket on 127.0.0.1:<port>: exclusive (no address sharing:
// SO_EXCLUSIVEADDRUSE on Windows, never SO_REUSEPORT; SO_REUSEADDR is not set), not inherited
// by child processes. Move-only.
class ConsoleListener {
 public:
  // Listens on 127.0.0.1:`port` (IPv4 loopback only). `port` is decimal digits; "0" lets the
  // system choose (tests). Fails when the port is not a valid number or cannot be claimed,
  // which means another copy (or program) holds it; the message is the system's reason, e.g.
  // "listen tcp 127.0.0.1:47820: bind: Address already in use".
  static Result<ConsoleListener> Claim(const std::string& port);

  ConsoleListener(ConsoleListener&&) noexcept;
  ConsoleListener& operator=(ConsoleListener&&) noexcept;
  ConsoleListener(const ConsoleListener&) = delete;
  ConsoleListener& operator=(const ConsoleListener&) = delete;
  ~ConsoleListener();

  // The port actually listened on, as decimal text.
  std::string port() const;

  // A function that closes the listener from any thread, also while Serve runs on it (Serve
  // then returns). Meant for tests; the program itself never stops serving.
  std::function<void()> Closer() const;

  struct State;

 private:
  friend Error Serve(ConsoleListener listener, Handler handler, std::chrono::seconds headerLimit);
  explicit ConsoleListener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Serves `listener` until accepting fails for good and returns that error (its message is the
// line the program log gets). Temporary accept failures (too many open files, a connection
// aborted before it was taken) are logged and retried after a short growing pause.
// `headerLimit` bounds the time from the start of a request's header to the end of reading its
// body: a client that has not sent that much by then is disconnected. Writing answers has no
// time limit. Runs on the calling thread; `handler` is called on the connections' threads.
Error Serve(ConsoleListener listener, Handler handler, std::chrono::seconds headerLimit);

}  // namespace kelmot::console

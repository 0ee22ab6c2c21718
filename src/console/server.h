// The console server: the listening socket on 127.0.0.1 at the console port, and the loop that
// serves it. Holding the socket is also how the program knows it is the only copy running.
//
//   auto listener = ConsoleListener::claim(values.adminPort);
//   if (!listener) { /* another copy (or program) holds the port */ }
//   Error ended = serve(std::move(*listener), program.env, handler, std::chrono::seconds(10));
//
// One thread does all the reading and writing: each connection is a task (a coroutine) on it,
// its requests one after another, so a connection that only waits costs its socket and a few
// hundred bytes, never a thread. The server reads a request's header and its whole body,
// keeping the first kRequestBodyLimit bytes and dropping the rest, then runs the handler on a
// worker thread (a handler may block: a setup waits for the box, a backup runs a script), or
// at once for a request the caller marks as quick, and writes the answer back on the
// connection's task. A request is handled only once it has arrived whole: one whose body is
// cut short (the time limit passes, the client closes) is closed without an answer. After a
// body that ran more than 256 KiB past what was kept, the connection is closed once the answer
// is written.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "app/env.h"
#include "base/error.h"
#include "console/http.h"

namespace kelmot::console {

// The most connections served at once. A new connection is always taken: at the cap, the
// connection that has waited longest without completing a request (and is not running a
// handler) is closed to make room, so clients that open connections and send nothing cannot
// lock anyone out, nor use up the descriptors the rest of the program needs.
inline constexpr std::size_t kMaxConnections = 256;

// The console's listening socket on 127.0.0.1:<port>: exclusive (no address sharing:
// SO_EXCLUSIVEADDRUSE on Windows, never SO_REUSEPORT), not inherited by child processes.
// Move-only.
class ConsoleListener {
 public:
  // Listens on 127.0.0.1:`port` (IPv4 loopback only). `port` is decimal digits; "0" lets the
  // system choose (tests). Fails when the port is not a valid number or cannot be claimed,
  // which means another copy (or program) holds it; the message is the system's reason, e.g.
  // "listen tcp 127.0.0.1:47820: bind: Address already in use".
  static Result<ConsoleListener> claim(const std::string& port);

  ConsoleListener(ConsoleListener&&) noexcept;
  ConsoleListener& operator=(ConsoleListener&&) noexcept;
  ConsoleListener(const ConsoleListener&) = delete;
  ConsoleListener& operator=(const ConsoleListener&) = delete;
  ~ConsoleListener();

  // The port actually listened on, as decimal text.
  std::string port() const;

  // A function that closes the listener from any thread, also while serve runs on it (serve
  // then ends every open connection and returns). Meant for tests; the program itself never
  // stops serving.
  std::function<void()> closer() const;

  struct State;

 private:
  friend Error serve(ConsoleListener listener, app::Env& env, Handler handler,
                     std::chrono::seconds headerLimit, std::size_t maxConnections,
                     std::function<bool(const Request&)> quick);
  explicit ConsoleListener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Serves `listener` until accepting fails for good and returns that error (its message is the
// line the program log gets). Each accepted connection is first put to a console::PeerGuard
// over `env` (console/peer_guard.h): one of another account is closed before a byte of it is
// read. `env` must outlive the call. Temporary accept failures (too many open files, a connection
// aborted before it was taken) are logged and retried after a short growing pause.
// `headerLimit` bounds the time from the start of a request's header to the end of reading its
// body: a client that has not sent that much by then is disconnected abortively, without an
// answer, and its handler is never called. Writing answers and running handlers have no time limit.
// At most `maxConnections` connections are open at once (see kMaxConnections). Runs on the calling
// thread; `handler` is called on worker threads, one request of a connection at a time, except
// for requests that `quick` (when given) says it answers at once without waiting on anything:
// those are answered on the serving thread itself, which spares them two thread switches.
Error serve(ConsoleListener listener, app::Env& env, Handler handler,
            std::chrono::seconds headerLimit, std::size_t maxConnections = kMaxConnections,
            std::function<bool(const Request&)> quick = nullptr);

// Ends every open connection of every console server in this process abortively, so that none
// of them leaves the console port in TIME_WAIT, and closes the listeners: a copy of the program
// started right after this one exits can then claim the port. For the exit after a stop from
// the console; answers already written have long reached the browser by then. Serve does not
// return afterwards (the caller is about to end the process); in tests the listener's closer
// lets it return. Returns once done, or after about a second if a server does not respond.
// Any thread may call it (a handler too, since handlers run on worker threads).
void abortConsoleConnections();

}  // namespace kelmot::console

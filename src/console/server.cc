// The one place that speaks HTTP on the wire. One io_context, run by the thread that calls
// Serve, carries the listener and every connection; each connection is a coroutine that reads
// top to bottom, request after request. A connection waiting for its client holds only its
// socket, a timer entry (timers share the io_context's one timer queue) and its frame. A request
// is served in steps: its head, the guard over the head, its body, the handler, the answer.
// Handlers run on the threads of console/workers, since some of them block for a long time. The
// bytes read become requests in console/request_reader, which knows nothing of sockets.
#include "console/server.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <future>
#include <list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "app/log.h"
#include "base/mutex.h"
#include "base/port.h"
#include "console/peer_guard.h"
#include "console/request_reader.h"
#include "console/workers.h"
#include "platform/network.h"

namespace kelmot::console {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct ConsoleListener::State {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::string port;
  // Set when the connections were reset for the program's exit: serving has stopped, but serve
  // must not return, or the program would take it for a failure and exit with status 1 first.
  // Only Closer (tests) lets go of it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> heldForExit;
};

namespace {

// What is left of a body beyond what the handler is given is read and dropped before the
// handler runs; past this much of it the connection is closed after the answer instead of
// being kept.
constexpr std::size_t kDrainBytes = 256 * 1024;
constexpr std::size_t kChunk = 16 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";

std::string describe(const beast::error_code& ec) { return ec.message(); }

bool isTemporaryAcceptError(const beast::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::interrupted ||
         ec == asio::error::try_again || ec == asio::error::would_block ||
         ec == asio::error::timed_out ||
         ec == errc::make_error_condition(errc::too_many_files_open_in_system) ||
         ec == errc::make_error_condition(errc::protocol_error);
}

// What a handler run gave back.
struct Outcome {
  Response response;
  std::optional<std::string> panic;  // set when the handler threw: what it threw
};

Outcome call(const Handler& handler, const Request& request) {
  Outcome outcome;
  try {
    outcome.response = handler(request);
  } catch (const std::exception& e) {
    outcome.panic = e.what();
  } catch (...) {
    outcome.panic = "unknown exception";
  }
  return outcome;
}

class Connection;

// The serving loop's own state. Everything here but `workers` belongs to the serving thread.
class Server {
 public:
  Server(std::shared_ptr<ConsoleListener::State> state, app::Env& env, Handler handler,
         Clock::duration limit, std::size_t maxConnections,
         std::function<bool(const Request&)> quick);
  ~Server();

  Error run();
  // Closes the listener and ends every connection abortively (serving thread only).
  void abortAll();
  // The same for the program's exit: Run does not return afterwards.
  void abortAllForExit();

  asio::io_context& io() { return state_->io; }
  Clock::duration limit() const { return limit_; }
  const Handler& handler() const { return handler_; }
  bool quick(const Request& request) const { return quick_ && quick_(request); }
  HandlerWorkers& workers() { return workers_; }

  // The open connections, the one that has waited longest for its client first.
  std::list<Connection*> open;

 private:
  void acceptNext();
  void retryLater(const std::string& why);
  void accepted(tcp::socket socket);
  void makeRoom();

  std::shared_ptr<ConsoleListener::State> state_;
  const Handler handler_;
  const std::function<bool(const Request&)> quick_;
  const Clock::duration limit_;
  const std::size_t maxConnections_;
  const std::string where_;
  asio::steady_timer retry_;
  std::chrono::milliseconds pause_{0};
  std::optional<Error> ended_;
  // Asked about every accepted connection before a byte of it is read.
  PeerGuard peers_;
  HandlerWorkers workers_;
};

// One client connection: its requests one after another, on the serving thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), timer_(server.io()) {}

  // Puts the connection in the server's list (at the back) and starts its task.
  static void start(Server& server, tcp::socket socket) {
    auto connection = std::make_shared<Connection>(server, std::move(socket));
    server.open.push_back(connection.get());
    connection->place_ = std::prev(server.open.end());
    connection->listed_ = true;
    asio::co_spawn(server.io(), connection->run(), [connection](const std::exception_ptr& failed) {
      if (failed) app::log("http: a connection ended on an unexpected error");
      connection->unlist();
      if (!connection->aborted_) {
        beast::error_code ignored;
        connection->socket_.close(ignored);
      }
      connection->stopWatch();
    });
  }

  // Ends the connection at once with a reset: no answer is owed, and a reset leaves no
  // TIME_WAIT on the console port. Its task then ends on the aborted operation.
  void abort() {
    if (aborted_) return;
    aborted_ = true;
    unlist();
    stopWatch();
    beast::error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
  }

  // Whether a handler is running for it; such a connection is not closed to make room.
  bool busy() const { return busy_; }

 private:
  asio::awaitable<void> run() {
    {
      beast::error_code ec;
      const tcp::endpoint peer = socket_.remote_endpoint(ec);
      if (!ec) peer_ = peer.address().to_string() + ":" + std::to_string(peer.port());
    }
    bool first = true;
    for (;;) {
      // A kept-alive connection may idle as long as the client likes; the limit runs from the
      // first byte of the next request (for the first request, from the connection's start).
      if (!first && buffer_.size() == 0) {
        buffer_.shrink_to_fit();
        beast::error_code ec;
        const std::size_t got = co_await socket_.async_read_some(
            buffer_.prepare(512), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || aborted_) co_return;
        buffer_.commit(got);
      }
      first = false;
      if (!co_await serveOneRequest()) co_return;
    }
  }

  // Serves one request, step by step; false when the connection is to be closed. The
  // request's deadline runs from here to the end of its body; the handler and the answer are
  // not timed.
  asio::awaitable<bool> serveOneRequest() {
    deadline_ = Clock::now() + server_.limit();
    inputEnded_ = false;
    RequestReader reader;
    arm();
    const RequestReader::Head head = co_await readHead(reader);
    if (!co_await guardHead(head)) co_return false;
    const std::optional<bool> keepAfterBody = co_await receiveBody(reader);
    if (!keepAfterBody) co_return false;
    disarm();
    Request& request = reader.request();
    Outcome outcome = co_await runHandler(request);
    request.bodyReader = nullptr;
    if (outcome.panic) {
      app::log("http: panic serving " + peer_ + ": " + *outcome.panic);
      co_return false;
    }
    if (aborted_) co_return false;
    co_return co_await answer(outcome.response, reader, *keepAfterBody);
  }

  // The head: what is already buffered first (a client may send requests back to back), then
  // as much as it takes. kNeedMore when the connection ended first (the client closed or failed,
  // or its time ran out, and then the connection is reset).
  asio::awaitable<RequestReader::Head> readHead(RequestReader& reader) {
    for (;;) {
      std::size_t used = 0;
      const RequestReader::Head head = reader.feedHead(buffered(), used);
      buffer_.consume(used);
      if (head != RequestReader::Head::kNeedMore) co_return head;
      if (!co_await readMore()) {
        if (timedOut_) abort();
        co_return RequestReader::Head::kNeedMore;
      }
    }
  }

  // The guard over the head: a head the reader refused is answered with its error and ends the
  // connection; a connection that ended during the head is owed nothing. True when the request
  // goes on to its body.
  asio::awaitable<bool> guardHead(RequestReader::Head head) {
    switch (head) {
      case RequestReader::Head::kDone: co_return true;
      case RequestReader::Head::kNeedMore: co_return false;
      case RequestReader::Head::kTooLarge:
        disarm();
        co_await writeRaw(kHeaderTooLarge);
        co_return false;
      case RequestReader::Head::kBadRequest:
        disarm();
        co_await writeRaw(kBadRequest);
        co_return false;
      case RequestReader::Head::kBadFraming:
        co_await writeRaw(kBadRequest);
        if (!aborted_) co_await discardUntilClosed();
        co_return false;
    }
    co_return false;
  }

  // The body, whole, before the handler runs: the rest of a body longer than the handler is
  // given is read and dropped first. A request cut short (by the deadline, by the client
  // closing, or by a broken chunk) never reaches the handler, since an endpoint given part of a
  // body would act on a request nobody made: "{}" read from "{}" cut off, say. Gives whether the
  // connection may be kept after the answer (not past kDrainBytes dropped: such a client is no
  // page of ours), or nothing when it is to be closed now.
  asio::awaitable<std::optional<bool>> receiveBody(RequestReader& reader) {
    if (reader.bodyDone()) co_return true;
    if (reader.expectsContinue()) {
      // The client waits for our word before it sends the body.
      co_await writeRaw(kContinue);
      if (aborted_) co_return std::nullopt;
    }
    auto body = std::make_shared<std::string>();
    co_await readBody(reader, kRequestBodyLimit, *body);
    const bool keepAfterBody = co_await dropRest(reader) <= kDrainBytes;
    if (aborted_) co_return std::nullopt;
    if (!reader.bodyDone()) {
      if (timedOut_) {
        // Nothing is owed to a client whose time ran out: closed without an answer, and with a
        // reset, as a stalled header is.
        abort();
      } else if (!inputEnded_) {
        // The body broke its framing (a chunk size that is no number, say).
        disarm();
        co_await writeRaw(kBadRequest);
        if (!aborted_) co_await discardUntilClosed();
      }
      co_return std::nullopt;
    }
    reader.request().bodyReader = [body, offset = std::size_t{0}](std::size_t limit) mutable {
      std::string part = body->substr(offset, limit);
      offset += part.size();
      return part;
    };
    co_return keepAfterBody;
  }

  // The handler: a quick one here on the serving thread, any other on a worker, the connection
  // counting as busy meanwhile (so it is not closed to make room).
  asio::awaitable<Outcome> runHandler(const Request& request) {
    if (server_.quick(request)) co_return call(server_.handler(), request);
    busy_ = true;
    // Only plain pointers go into the awaited expression: gcc 12 may destroy a temporary there
    // twice, which an owning copy would not survive.
    const Request* const asked = &request;
    Outcome outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Outcome)>(
        [this, asked](auto completion) { startHandler(asked, std::move(completion)); },
        asio::use_awaitable);
    busy_ = false;
    co_return outcome;
  }

  // The answer; then the connection waits for its client afresh. True when it is kept.
  asio::awaitable<bool> answer(Response& response, const RequestReader& reader,
                               bool keepAfterBody) {
    const bool keepAlive = reader.keepAlive() && keepAfterBody;
    if (!co_await writeResponse(response, reader.isHead(), keepAlive)) co_return false;
    relist();
    co_return keepAlive;
  }

  // Starts the handler on a worker; `resume` is then called on the serving thread with what
  // it gave back. `request` must live until then.
  template <class Completion>
  void startHandler(const Request* request, Completion&& resume) {
    Server& server = server_;
    auto work = asio::make_work_guard(server.io());
    auto pending = std::make_shared<std::decay_t<Completion>>(std::forward<Completion>(resume));
    server.workers().run([&server, request, pending, work]() mutable -> std::function<void()> {
      auto outcome = std::make_shared<Outcome>(call(server.handler(), *request));
      return [&server, pending, work, outcome]() mutable {
        auto executor = asio::get_associated_executor(*pending, server.io().get_executor());
        // The completion resumes the connection's task, so it is taken out of the shared
        // holder and run, and ends, on the serving thread; the worker keeps no live part of it.
        asio::post(executor, [pending, outcome]() mutable {
          auto completion = std::move(*pending);
          pending.reset();
          std::move(completion)(std::move(*outcome));
        });
        work.reset();
      };
    });
  }

  // What has arrived and is not yet read.
  std::string_view buffered() const {
    const auto data = buffer_.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  // Reads what the client sends next onto the end of buffer_; false when the connection has
  // ended, failed or been cancelled (timedOut_ says whether by the deadline).
  asio::awaitable<bool> readMore() {
    const std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) co_return false;
    const std::size_t want = std::min(
        room,
        std::max<std::size_t>(512, std::min(buffer_.capacity() - buffer_.size(), 4 * kChunk)));
    beast::error_code ec;
    const std::size_t got = co_await socket_.async_read_some(
        buffer_.prepare(want), asio::redirect_error(asio::use_awaitable, ec));
    buffer_.commit(got);
    co_return !ec && !aborted_;
  }

  // Reads up to `limit` bytes of the body into `out`, within the request's deadline. When
  // the input ends first (the client closed or failed, the deadline passed, the connection
  // was aborted), the body has failed and inputEnded_ says so.
  asio::awaitable<void> readBody(RequestReader& reader, std::size_t limit, std::string& out) {
    while (out.size() < limit && !reader.bodyDone() && !reader.bodyFailed()) {
      const std::size_t used = reader.feedBody(buffered(), out, limit);
      buffer_.consume(used);
      if (used > 0) continue;
      if (!co_await readMore()) {
        inputEnded_ = true;
        reader.endOfInput();
      }
    }
  }

  // Reads and drops what is left of the body, until its end or until it fails; gives the
  // number of bytes dropped. Nothing is kept, however long the body.
  asio::awaitable<std::size_t> dropRest(RequestReader& reader) {
    std::string scratch;
    std::size_t dropped = 0;
    while (!reader.bodyDone() && !reader.bodyFailed()) {
      scratch.clear();
      co_await readBody(reader, kChunk, scratch);
      dropped += scratch.size();
    }
    co_return dropped;
  }

  // After an answer that ends the connection while the client may still be sending: close our
  // side for writing, so the client reads the whole answer, and drop what still comes until
  // the client closes or the request's deadline passes. Closing at once could reset the
  // connection and destroy the answer before the client has read it.
  asio::awaitable<void> discardUntilClosed() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    arm();
    std::string scratch(kChunk, '\0');
    for (;;) {
      beast::error_code ec;
      co_await socket_.async_read_some(asio::buffer(scratch),
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    if (timedOut_) abort();
  }

  asio::awaitable<bool> writeResponse(Response& response, bool head, bool keepAlive) {
    http::response<http::string_body> out;
    out.version(11);
    out.result(static_cast<unsigned>(response.status));
    for (auto& [name, value] : response.headers) {
      // The framing is the server's business.
      if (headerNameEquals(name, "Content-Length") || headerNameEquals(name, "Transfer-Encoding") ||
          headerNameEquals(name, "Connection")) {
        continue;
      }
      out.insert(name, value);
    }
    if (head) {
      out.content_length(response.body.size());
    } else {
      out.body() = std::move(response.body);
      out.prepare_payload();
    }
    out.keep_alive(keepAlive);
    // Most answers fit in the socket's send buffer: written at once, they spare a round
    // through the io_context. Whatever does not fit (the socket never blocks) is written as
    // the client takes it. A failed write (the client went away) just ends the connection.
    http::serializer<false, http::string_body> serializer(out);
    beast::error_code ec;
    http::write(socket_, serializer, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      co_await http::async_write(socket_, serializer,
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return !ec && !aborted_;
  }

  asio::awaitable<void> writeRaw(std::string_view bytes) {
    beast::error_code ignored;
    co_await asio::async_write(socket_, asio::buffer(bytes),
                               asio::redirect_error(asio::use_awaitable, ignored));
  }

  // Starts the watch over the request's deadline: when it passes, every pending read or write
  // of the connection is cancelled and timedOut_ says why. The timer is not reset for every
  // request (each reset costs a system call and a cancelled wait): a wait already pending
  // ends no later than the new deadline, since deadlines only move forward, and then waits
  // again for whatever deadline holds by then.
  void arm() {
    timedOut_ = false;
    watching_ = true;
    if (!waiting_) wait();
  }

  // Ends the watch; a pending wait is left to run out.
  void disarm() { watching_ = false; }

  // Ends the watch and the pending wait with it, which holds the connection alive.
  void stopWatch() {
    watching_ = false;
    timer_.cancel();
  }

  void wait() {
    waiting_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
      self->waiting_ = false;
      if (ec || !self->watching_ || self->aborted_) return;
      if (Clock::now() < self->deadline_) {
        self->wait();
        return;
      }
      self->timedOut_ = true;
      beast::error_code ignored;
      self->socket_.cancel(ignored);
    });
  }

  void unlist() {
    if (!listed_) return;
    server_.open.erase(place_);
    listed_ = false;
  }

  // Moves the connection to the back of the server's list: it waits for its client from now.
  void relist() {
    if (!listed_) return;
    server_.open.splice(server_.open.end(), server_.open, place_);
  }

  Server& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_{kHeaderBytes + 2 * kChunk};
  std::string peer_ = "unknown peer";
  Clock::time_point deadline_;
  std::list<Connection*>::iterator place_;
  bool listed_ = false;
  bool busy_ = false;
  bool aborted_ = false;
  bool timedOut_ = false;
  bool inputEnded_ = false;  // this request's input ended before its body did
  bool watching_ = false;    // a deadline applies now
  bool waiting_ = false;     // the timer has a wait pending
};

// The servers running in this process, for abortConsoleConnections. Process-wide because that
// runs on the way out of the process, from the stop-signal handler, which has no server in hand.
Mutex serversMu;
std::vector<Server*>& runningServers() REQUIRES(serversMu) {
  static auto* servers = new std::vector<Server*>();
  return *servers;
}

Server::Server(std::shared_ptr<ConsoleListener::State> state, app::Env& env, Handler handler,
               Clock::duration limit, std::size_t maxConnections,
               std::function<bool(const Request&)> quick)
    : state_(std::move(state)),
      handler_(std::move(handler)),
      quick_(std::move(quick)),
      limit_(limit),
      maxConnections_(std::max<std::size_t>(maxConnections, 1)),
      where_("accept tcp 127.0.0.1:" + state_->port + ": "),
      retry_(state_->io),
      peers_(env) {
  MutexLock lock(serversMu);
  runningServers().push_back(this);
}

Server::~Server() {
  MutexLock lock(serversMu);
  std::erase(runningServers(), this);
}

Error Server::run() {
  acceptNext();
  state_->io.run();
  if (!ended_) ended_.emplace(where_ + "the console stopped accepting connections");
  return *ended_;
}

void Server::abortAllForExit() {
  if (!state_->heldForExit) state_->heldForExit.emplace(state_->io.get_executor());
  abortAll();
}

void Server::abortAll() {
  beast::error_code ignored;
  state_->acceptor.close(ignored);
  retry_.cancel();
  while (!open.empty()) open.front()->abort();
}

// Waits a little, longer each time in a row, then tries again.
void Server::retryLater(const std::string& why) {
  pause_ = pause_.count() == 0 ? std::chrono::milliseconds(5)
                               : std::min(pause_ * 2, std::chrono::milliseconds(1000));
  app::log("http: Accept error: " + where_ + why + "; retrying in " +
           std::to_string(pause_.count()) + "ms");
  retry_.expires_after(pause_);
  retry_.async_wait([this](const beast::error_code& ec) {
    if (!ec && state_->acceptor.is_open()) acceptNext();
  });
}

void Server::acceptNext() {
  state_->acceptor.async_accept([this](const beast::error_code& ec, tcp::socket socket) {
    if (!ec) {
      pause_ = std::chrono::milliseconds(0);
      accepted(std::move(socket));
      acceptNext();
      return;
    }
    if (state_->acceptor.is_open() && isTemporaryAcceptError(ec)) {
      retryLater(describe(ec));
      return;
    }
    if (state_->heldForExit) return;
    ended_.emplace(where_ + describe(ec));
    // Serving is over: the connections go with it, so that run returns.
    abortAll();
  });
}

// Every connection starts here, before a byte of it is read; `socket.local_endpoint()` and
// `socket.remote_endpoint()` name its two ends.
void Server::accepted(tcp::socket socket) {
  // Only this account's programs are served; others are closed before a byte is read.
  if (!peers_.admit(static_cast<std::uintptr_t>(socket.native_handle()))) {
    beast::error_code ignored;
    socket.close(ignored);
    return;
  }
  platform::makeSocketPrivate(static_cast<std::uintptr_t>(socket.native_handle()));
  // Answers are written straight away where the socket takes them (see writeResponse): in
  // non-blocking mode such a write can never hold up the serving thread.
  beast::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) {
    socket.close(ec);
    return;
  }
  makeRoom();
  Connection::start(*this, std::move(socket));
}

// At the cap, closes the connection that has waited longest for its client, unless every one
// is running a handler (then the cap is passed for a while: a new client is always served).
void Server::makeRoom() {
  if (open.size() < maxConnections_) return;
  for (Connection* connection : open) {
    if (!connection->busy()) {
      connection->abort();
      return;
    }
  }
}

}  // namespace

Result<ConsoleListener> ConsoleListener::claim(const std::string& port) {
  const std::string where = "listen tcp 127.0.0.1:" + port + ": ";
  const std::optional<std::uint16_t> number = base::parsePort(port);
  if (!number) return Error(where + "invalid port");
  std::shared_ptr<State> state;
  try {
    state = std::make_shared<State>();
  } catch (const std::exception& e) {
    return Error(where + "socket: " + e.what());
  }
  beast::error_code ec;
  state->acceptor.open(tcp::v4(), ec);
  if (ec) return Error(where + "socket: " + describe(ec));
  const auto native = static_cast<std::uintptr_t>(state->acceptor.native_handle());
  platform::makeSocketPrivate(native);
  platform::makeSocketExclusive(native);
  state->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), *number), ec);
  if (ec) return Error(where + "bind: " + describe(ec));
  state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(where + "listen: " + describe(ec));
  const tcp::endpoint local = state->acceptor.local_endpoint(ec);
  if (ec) return Error(where + "getsockname: " + describe(ec));
  state->port = std::to_string(local.port());
  return ConsoleListener(std::move(state));
}

ConsoleListener::ConsoleListener(ConsoleListener&&) noexcept = default;
ConsoleListener& ConsoleListener::operator=(ConsoleListener&&) noexcept = default;
ConsoleListener::~ConsoleListener() = default;

std::string ConsoleListener::port() const { return state_ ? state_->port : std::string(); }

std::function<void()> ConsoleListener::closer() const {
  return [weak = std::weak_ptr<State>(state_)] {
    auto state = weak.lock();
    if (!state) return;
    // The acceptor belongs to the serving thread: close it there.
    asio::post(state->io, [weak] {
      if (auto s = weak.lock()) {
        beast::error_code ignored;
        s->acceptor.close(ignored);
        s->heldForExit.reset();
      }
    });
  };
}

Error serve(ConsoleListener listener, app::Env& env, Handler handler,
            std::chrono::seconds headerLimit, std::size_t maxConnections,
            std::function<bool(const Request&)> quick) {
  const std::shared_ptr<ConsoleListener::State> state = listener.state_;
  if (!state) return Error("the console listener is gone");
  Server server(state, env, std::move(handler), headerLimit, maxConnections, std::move(quick));
  return server.run();
}

void abortConsoleConnections() {
  MutexLock lock(serversMu);
  std::vector<std::future<void>> done;
  for (Server* server : runningServers()) {
    if (server->io().get_executor().running_in_this_thread()) {
      server->abortAllForExit();
      continue;
    }
    auto finished = std::make_shared<std::promise<void>>();
    done.push_back(finished->get_future());
    asio::post(server->io(), [server, finished] {
      server->abortAllForExit();
      finished->set_value();
    });
  }
  // A server whose thread has stopped never runs the job; the wait is bounded for that.
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  for (auto& f : done) (void)f.wait_until(deadline);
}

}  // namespace kelmot::console

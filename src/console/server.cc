// The one place that speaks HTTP on the wire. Every blocking step of a connection is an
// asynchronous operation run to completion on the connection's own io_context, so the stream's
// expiry time can cut a stalled client off while the code still reads top to bottom.
#include "console/server.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "app/log.h"
#include "console/peer_guard.h"
#include "platform/platform.h"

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
};

namespace {

// The most a request's header may take, as most HTTP servers allow.
constexpr std::size_t kHeaderBytes = 1 << 20;
// What is left of a body the handler did not read is discarded up to this much before the
// answer; past it the connection is closed after the answer instead of being kept.
constexpr std::size_t kDrainBytes = 256 * 1024;
constexpr std::size_t kChunk = 16 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string Describe(const beast::error_code& ec) { return ec.message(); }

// Splits the request target into its path (query cut off, nothing decoded) and, for the
// absolute form "scheme://host:port/path", the host it names.
void SplitTarget(std::string_view target, Request& request) {
  std::string_view rest = target;
  if (!target.empty() && target[0] != '/') {
    const std::size_t schemeEnd = target.find("://");
    const bool isScheme =
        schemeEnd != std::string_view::npos && schemeEnd > 0 &&
        std::all_of(target.begin(), target.begin() + static_cast<long>(schemeEnd), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '-' || c == '.';
        });
    if (isScheme) {
      request.absolute_form = true;
      const std::size_t hostStart = schemeEnd + 3;
      const std::size_t hostEnd = target.find_first_of("/?#", hostStart);
      request.target_host = std::string(target.substr(hostStart, hostEnd - hostStart));
      rest = hostEnd == std::string_view::npos ? std::string_view() : target.substr(hostEnd);
      if (rest.empty() || rest[0] != '/') rest = std::string_view("/");
    }
  }
  request.path = std::string(rest.substr(0, rest.find('?')));
}

bool IsTemporaryAcceptError(const beast::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::interrupted ||
         ec == asio::error::try_again || ec == asio::error::would_block ||
         ec == asio::error::timed_out ||
         ec == errc::make_error_condition(errc::too_many_files_open_in_system) ||
         ec == errc::make_error_condition(errc::protocol_error);
}

// One client connection, served on its own thread from start to end.
class Connection {
 public:
  Connection(asio::io_context& io, tcp::socket socket, const Handler& handler, Clock::duration limit)
      : io_(io), stream_(std::move(socket)), buffer_(kHeaderBytes + 2 * kChunk), handler_(handler), limit_(limit) {
    beast::error_code ec;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = peer.address().to_string() + ":" + std::to_string(peer.port());
  }

  void Run() {
    bool first = true;
    for (;;) {
      // A kept-alive connection may idle as long as the client likes; the limit runs from the
      // first byte of the next request (for the first request, from the connection's start).
      if (!first && buffer_.size() == 0) {
        stream_.expires_never();
        auto space = buffer_.prepare(kChunk);
        std::size_t got = 0;
        const beast::error_code ec = Await([&](auto done) {
          stream_.async_read_some(space, [&got, done](const beast::error_code& e, std::size_t n) mutable {
            got = n;
            done(e, n);
          });
        });
        buffer_.commit(got);
        if (ec) return;
      }
      first = false;
      if (!ServeOneRequest()) return;
    }
  }

 private:
  // Runs the operation started by `start` on this connection's io_context until it is done.
  template <class Start>
  beast::error_code Await(Start&& start) {
    beast::error_code result;
    start([&result](const beast::error_code& ec, std::size_t) { result = ec; });
    io_.restart();
    io_.run();
    return result;
  }

  // Serves one request; false when the connection is to be closed.
  bool ServeOneRequest() {
    deadline_ = Clock::now() + limit_;
    bodyFailed_ = false;
    continued_ = false;
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderBytes);
    // The body is read through the handler's own limit, never stored whole, so the parser
    // itself sets none.
    parser.body_limit(boost::none);
    stream_.expires_at(deadline_);
    const beast::error_code ec = Await([&](auto done) { http::async_read_header(stream_, buffer_, parser, done); });
    if (ec) {
      RefuseUnreadable(ec);
      return false;
    }

    const auto& message = parser.get();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    SplitTarget(request.target, request);
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    expectContinue_ = beast::iequals(message[http::field::expect], "100-continue");
    if (!parser.is_done()) {
      request.read_body = [this, &parser](std::size_t limit) { return ReadBody(parser, limit); };
    }

    Response response;
    try {
      response = handler_(request);
    } catch (const std::exception& e) {
      app::Log("http: panic serving " + peer_ + ": " + e.what());
      return false;
    } catch (...) {
      app::Log("http: panic serving " + peer_);
      return false;
    }

    bool keepAlive = message.keep_alive();
    bool linger = false;
    if (!parser.is_done() && !bodyFailed_) {
      if (expectContinue_ && !continued_) {
        // The client waits for our word before it sends the body: no body will come.
        keepAlive = false;
      } else if (!Discard(parser, kDrainBytes)) {
        keepAlive = false;
        linger = !bodyFailed_;
      }
    }
    if (bodyFailed_) keepAlive = false;

    if (!WriteResponse(std::move(response), request.method == "HEAD", keepAlive)) return false;
    if (linger) DiscardUntilClosed();
    return keepAlive;
  }

  // Reads up to `limit` bytes of the body, within the request's deadline.
  std::string ReadBody(http::request_parser<http::buffer_body>& parser, std::size_t limit) {
    std::string out;
    if (expectContinue_ && !continued_) {
      continued_ = true;
      stream_.expires_never();
      const beast::error_code ec = Await([&](auto done) { asio::async_write(stream_, asio::buffer(kContinue), done); });
      if (ec) {
        bodyFailed_ = true;
        return out;
      }
    }
    while (out.size() < limit && !parser.is_done() && !bodyFailed_) {
      const std::size_t want = std::min(chunk_.size(), limit - out.size());
      auto& body = parser.get().body();
      body.data = chunk_.data();
      body.size = want;
      stream_.expires_at(deadline_);
      beast::error_code ec = Await([&](auto done) { http::async_read(stream_, buffer_, parser, done); });
      if (ec == http::error::need_buffer) ec = {};
      out.append(chunk_.data(), want - body.size);
      if (ec) bodyFailed_ = true;
    }
    return out;
  }

  // Reads and drops up to `most` bytes of what is left of the body; true when it has ended.
  bool Discard(http::request_parser<http::buffer_body>& parser, std::size_t most) {
    std::size_t dropped = 0;
    while (!parser.is_done() && !bodyFailed_ && dropped <= most) {
      dropped += ReadBody(parser, chunk_.size()).size();
    }
    return parser.is_done();
  }

  // After an answer that ends the connection while the client may still be sending: close our
  // side for writing, so the client reads the whole answer, and drop what still comes until
  // the client closes or the request's deadline passes. Closing at once could reset the
  // connection and destroy the answer before the client has read it.
  void DiscardUntilClosed() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_at(deadline_);
    for (;;) {
      const beast::error_code ec =
          Await([&](auto done) { stream_.async_read_some(asio::buffer(chunk_), done); });
      if (ec) return;
    }
  }

  bool WriteResponse(Response response, bool head, bool keepAlive) {
    http::response<http::string_body> out;
    out.version(11);
    out.result(static_cast<unsigned>(response.status));
    for (auto& [name, value] : response.headers) {
      // The framing is the server's business.
      if (HeaderNameEquals(name, "Content-Length") || HeaderNameEquals(name, "Transfer-Encoding") ||
          HeaderNameEquals(name, "Connection")) {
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
    stream_.expires_never();
    // A failed write (the client went away) just ends the connection.
    return !Await([&](auto done) { http::async_write(stream_, out, done); });
  }

  // Answers a request whose header could not be read, where an answer makes sense.
  void RefuseUnreadable(const beast::error_code& ec) {
    std::string_view answer;
    if (ec == http::error::header_limit) {
      answer =
          "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Connection: close\r\n\r\n431 Request Header Fields Too Large";
    } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      answer =
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Connection: close\r\n\r\n400 Bad Request";
    }
    if (answer.empty()) return;
    stream_.expires_never();
    (void)Await([&](auto done) { asio::async_write(stream_, asio::buffer(answer), done); });
  }

  asio::io_context& io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  const Handler& handler_;
  const Clock::duration limit_;
  std::string peer_ = "unknown peer";
  std::array<char, kChunk> chunk_{};
  Clock::time_point deadline_;
  bool expectContinue_ = false;
  bool continued_ = false;
  bool bodyFailed_ = false;
};

void StartConnection(std::shared_ptr<asio::io_context> io, tcp::socket socket,
                     std::shared_ptr<const Handler> handler, Clock::duration limit) {
  platform::MakeSocketPrivate(static_cast<std::uintptr_t>(socket.native_handle()));
  try {
    std::thread([io, socket = std::move(socket), handler, limit]() mutable {
      Connection(*io, std::move(socket), *handler, limit).Run();
    }).detach();
  } catch (const std::system_error& e) {
    app::Log(std::string("http: cannot serve a connection: ") + e.what());
  }
}

}  // namespace

Result<ConsoleListener> ConsoleListener::Claim(const std::string& port) {
  const std::string where = "listen tcp 127.0.0.1:" + port + ": ";
  unsigned long number = 0;
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (number = std::stoul(port)) > 65535) {
    return Error(where + "invalid port");
  }
  std::shared_ptr<State> state;
  try {
    state = std::make_shared<State>();
  } catch (const std::exception& e) {
    return Error(where + "socket: " + e.what());
  }
  beast::error_code ec;
  state->acceptor.open(tcp::v4(), ec);
  if (ec) return Error(where + "socket: " + Describe(ec));
  const auto native = static_cast<std::uintptr_t>(state->acceptor.native_handle());
  platform::MakeSocketPrivate(native);
  platform::MakeSocketExclusive(native);
  state->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(number)), ec);
  if (ec) return Error(where + "bind: " + Describe(ec));
  state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(where + "listen: " + Describe(ec));
  const tcp::endpoint local = state->acceptor.local_endpoint(ec);
  if (ec) return Error(where + "getsockname: " + Describe(ec));
  state->port = std::to_string(local.port());
  return ConsoleListener(std::move(state));
}

ConsoleListener::ConsoleListener(ConsoleListener&&) noexcept = default;
ConsoleListener& ConsoleListener::operator=(ConsoleListener&&) noexcept = default;
ConsoleListener::~ConsoleListener() = default;

std::string ConsoleListener::port() const { return state_ ? state_->port : std::string(); }

std::function<void()> ConsoleListener::Closer() const {
  return [weak = std::weak_ptr<State>(state_)] {
    auto state = weak.lock();
    if (!state) return;
    // The acceptor belongs to the serving thread: close it there.
    asio::post(state->io, [weak] {
      if (auto s = weak.lock()) {
        beast::error_code ignored;
        s->acceptor.close(ignored);
      }
    });
  };
}

Error Serve(ConsoleListener listener, Handler handler, std::chrono::seconds headerLimit) {
  const std::shared_ptr<ConsoleListener::State> state = listener.state_;
  if (!state) return Error("the console listener is gone");
  const auto shared = std::make_shared<const Handler>(std::move(handler));
  const std::string where = "accept tcp 127.0.0.1:" + state->port + ": ";
  std::optional<Error> ended;
  std::chrono::milliseconds pause{0};
  asio::steady_timer retry(state->io);

  std::function<void()> acceptNext;
  // Waits a little, longer each time in a row, then tries again.
  auto retryLater = [&](const std::string& why) {
    pause = pause.count() == 0 ? std::chrono::milliseconds(5) : std::min(pause * 2, std::chrono::milliseconds(1000));
    app::Log("http: Accept error: " + where + why + "; retrying in " + std::to_string(pause.count()) + "ms");
    retry.expires_after(pause);
    retry.async_wait([&](const beast::error_code&) { acceptNext(); });
  };
  acceptNext = [&] {
    // Each connection gets an io_context of its own, run by its own thread. Making one takes
    // descriptors of its own, so running out of them is one more passing accept failure.
    std::shared_ptr<asio::io_context> io;
    std::shared_ptr<tcp::socket> peer;
    try {
      io = std::make_shared<asio::io_context>(1);
      peer = std::make_shared<tcp::socket>(*io);
    } catch (const std::exception& e) {
      retryLater(e.what());
      return;
    }
    state->acceptor.async_accept(*peer, [&, io, peer](const beast::error_code& ec) {
      if (!ec) {
        pause = std::chrono::milliseconds(0);
        // Only this account's programs are served; others are closed before a byte is read.
        if (peerAllowed(static_cast<std::uintptr_t>(peer->native_handle()))) {
          StartConnection(io, std::move(*peer), shared, headerLimit);
        } else {
          beast::error_code ignored;
          peer->close(ignored);
        }
        acceptNext();
        return;
      }
      if (state->acceptor.is_open() && IsTemporaryAcceptError(ec)) {
        retryLater(Describe(ec));
        return;
      }
      ended.emplace(where + Describe(ec));
    });
  };
  acceptNext();
  state->io.run();
  if (!ended) ended.emplace(where + "the console stopped accepting connections");
  return *ended;
}

}  // namespace kelmot::console

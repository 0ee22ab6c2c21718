// The client side of HTTP, used only towards the family server on loopback. Each step is an
// asynchronous operation run to completion on a private io_context, so one expiry time on the
// stream bounds connecting, sending and receiving together.
#include "app/http_client.h"

#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "base/port.h"

namespace kelmot::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// "POST" -> "Post": how error texts name the request.
std::string methodWord(const std::string& method) {
  std::string word = method;
  // Starts at the second letter, so the first keeps its case and an empty method stays empty. The
  // unsigned char cast matters because tolower is undefined for negative values.
  for (std::size_t i = 1; i < word.size(); ++i) {
    word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
  }
  return word;
}

// The system's wording, in the lower case the rest of the sentence uses.
std::string wording(const beast::error_code& ec) {
  // The first error means the peer closed before any byte of the answer, the second that it closed
  // partway through.
  if (ec == http::error::end_of_stream) return "EOF";
  if (ec == http::error::partial_message) return "unexpected EOF";
  // The same words on every system for the failures people meet most.
  if (ec == asio::error::connection_refused) return "connection refused";
  if (ec == asio::error::connection_reset) return "connection reset by peer";
  if (ec == asio::error::timed_out) return "i/o timeout";
  std::string text = ec.message();
  // Lowers the first letter only when the second isn't a capital: "Broken pipe" becomes "broken
  // pipe", while a text opening with an acronym keeps it.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// Starts one operation and blocks until its handler has run, which is why the handler may hold
// `result` by reference. The trailing pack swallows extra results such as an endpoint or byte
// count. Without restart(), a context that ran out of work earlier would return from run() at
// once, leaving `result` at its initial success.
template <class Start>
beast::error_code await(asio::io_context& io, Start&& start) {
  beast::error_code result;
  start([&result](const beast::error_code& ec, auto&&...) { result = ec; });
  io.restart();
  io.run();
  return result;
}

}  // namespace

// An absent header and one with an empty value look the same here; hasHeader tells them apart.
std::string HttpAnswer::header(const std::string& name) const {
  return base::findHeader(headers, name).value_or(std::string());
}

bool HttpAnswer::hasHeader(const std::string& name) const {
  return base::findHeader(headers, name).has_value();
}

Result<HttpAnswer> sendHttpRequest(const std::string& method, const std::string& host,
                                   const std::string& port, const std::string& target,
                                   const base::HeaderList& headers, const std::string& body,
                                   std::chrono::milliseconds timeout, const BodyChoice& choice) {
  const std::string hostPort = host + ":" + port;
  // Built before the try block so that the catch at the end can prefix its message too.
  const std::string what = methodWord(method) + " \"http://" + hostPort + target + "\": ";
  // A zero or negative timeout sets no expiry at all.
  const bool timed = timeout.count() > 0;
  try {
    asio::io_context io(1);
    beast::error_code ec;

    std::vector<tcp::endpoint> endpoints;
    // An error here only means that `host` isn't a numeric address; it is then looked up as a
    // name, and resolve() overwrites `ec`. The lookup blocks and comes before the expiry is set,
    // so its time isn't counted.
    const asio::ip::address address = asio::ip::make_address(host, ec);
    if (!ec) {
      const std::optional<std::uint16_t> number = base::parsePort(port);
      if (!number) return Error(what + "invalid port \":" + port + "\" after host");
      endpoints.emplace_back(address, *number);
    } else {
      tcp::resolver resolver(io);
      auto found = resolver.resolve(host, port, ec);
      if (ec) return Error(what + "dial tcp: lookup " + host + ": " + wording(ec));
      for (const auto& entry : found) endpoints.push_back(entry.endpoint());
    }

    beast::tcp_stream stream(io);
    // Set once and never renewed, so the later steps share what is left: with 5000 ms, a connect
    // taking 2000 ms leaves 3000 ms for sending and receiving.
    if (timed) stream.expires_after(timeout);
    // The endpoints are tried in turn until one accepts.
    ec = await(io, [&](auto done) { stream.async_connect(endpoints, done); });
    if (ec == beast::error::timeout) return Error(what + "dial tcp " + hostPort + ": i/o timeout");
    if (ec) return Error(what + "dial tcp " + hostPort + ": connect: " + wording(ec));

    http::request<http::string_body> request;
    request.version(11);
    request.method_string(method);
    request.target(target);
    request.set(http::field::host, hostPort);
    // insert() keeps repeated names as separate fields, where set() would replace the earlier one.
    for (const auto& [name, value] : headers) request.insert(name, value);
    request.body() = body;
    // Derives the length header from the body, so it must follow the body's assignment.
    request.prepare_payload();
    // One request per connection: nothing is kept for later.
    request.keep_alive(false);
    ec = await(io, [&](auto done) { http::async_write(stream, request, done); });
    if (ec == beast::error::timeout) {
      return Error(what +
                   "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    }
    if (ec) return Error(what + "write tcp " + hostPort + ": " + wording(ec));

    // The header read may take in the first body bytes as well. They stay in this buffer, so the
    // body read must use the same buffer and parser.
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Lifts the parser's default size limit, which would otherwise fail a large body.
    parser.body_limit(boost::none);
    // An answer to HEAD may announce a length yet carry no body; without this the parser would
    // wait for bytes that never come.
    if (method == "HEAD") parser.skip(true);
    ec = await(io, [&](auto done) { http::async_read_header(stream, buffer, parser, done); });
    if (ec == beast::error::timeout) {
      return Error(what +
                   "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    }
    if (ec) return Error(what + wording(ec));
    const int status = static_cast<int>(parser.get().result_int());
    // `choice` runs on the calling thread, once the headers have been read and before the body is.
    const BodyReading reading = choice ? choice(status) : BodyReading::kWhole;
    // The parser is already done when no body follows, as after HEAD or a 204 status.
    if (reading != BodyReading::kUnread && !parser.is_done()) {
      ec = await(io, [&](auto done) { http::async_read(stream, buffer, parser, done); });
      // What a caller reading "what comes" keeps is the body as far as it arrived.
      if (ec && reading == BodyReading::kWhole) {
        if (ec == beast::error::timeout) {
          return Error(what +
                       "context deadline exceeded (Client.Timeout or context cancellation while "
                       "reading body)");
        }
        return Error(what + wording(ec));
      }
    }

    HttpAnswer answer;
    const auto& message = parser.get();
    answer.status = static_cast<int>(message.result_int());
    // Names and values are copied because the parser's views end with this call. Repeated fields
    // stay separate entries.
    for (const auto& field : message) {
      answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // Body bytes that came along with the headers are left out too, so `body` stays empty for
    // kUnread.
    if (reading != BodyReading::kUnread) answer.body = message.body();
    // Closing the connection is what leaves an unread body unread: nothing more is taken in.
    beast::error_code ignored;
    // A failure doesn't matter now that the answer is built; the peer may already have closed. The
    // socket itself closes when `stream` is destroyed.
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return answer;
  } catch (const std::exception& e) {
    // Library calls without an error code can still throw, and so can `choice`; such exceptions
    // become an ordinary Error.
    return Error(what + e.what());
  }
}

}  // namespace kelmot::app

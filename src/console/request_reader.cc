#include "console/request_reader.h"

#include <algorithm>
#include <stdexcept>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

namespace kelmot::console {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Plain chunked coding is the one framing besides Content-Length a request may use.
template <class Fields>
bool transferEncodingAcceptable(const Fields& fields) {
  std::size_t count = 0;
  bool chunked = false;
  for (const auto& field : fields) {
    if (field.name() != http::field::transfer_encoding) continue;
    ++count;
    chunked = beast::iequals(field.value(), "chunked");
  }
  return count == 0 || (count == 1 && chunked);
}

}  // namespace

void splitTarget(std::string_view target, Request& request) {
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
      request.absoluteForm = true;
      const std::size_t hostStart = schemeEnd + 3;
      const std::size_t hostEnd = target.find_first_of("/?#", hostStart);
      request.targetHost = std::string(target.substr(hostStart, hostEnd - hostStart));
      rest = hostEnd == std::string_view::npos ? std::string_view() : target.substr(hostEnd);
      if (rest.empty() || rest[0] != '/') rest = std::string_view("/");
    }
  }
  request.path = std::string(rest.substr(0, rest.find('?')));
}

RequestReader::RequestReader() {
  parser_.header_limit(kHeaderBytes);
  // The body is read through the caller's limit, never stored whole, so the parser sets none.
  parser_.body_limit(boost::none);
}

RequestReader::Head RequestReader::feedHead(std::string_view bytes, std::size_t& used) {
  used = 0;
  if (bytes.empty()) return Head::kNeedMore;
  beast::error_code ec;
  try {
    used = parser_.put(asio::buffer(bytes.data(), bytes.size()), ec);
  } catch (const std::length_error&) {
    // A field name or value longer than kFieldBytes: the parser's field list cannot hold it
    // and throws where other limits set an error code.
    used = 0;
    return Head::kTooLarge;
  }
  if (ec == http::error::need_more) return Head::kNeedMore;
  if (ec == http::error::header_limit) return Head::kTooLarge;
  if (ec) return Head::kBadRequest;
  if (!parser_.is_header_done()) return Head::kNeedMore;

  const auto& message = parser_.get();
  if (!transferEncodingAcceptable(message)) return Head::kBadFraming;
  request_.method = std::string(message.method_string());
  request_.target = std::string(message.target());
  splitTarget(request_.target, request_);
  request_.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
  for (const auto& field : message) {
    request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return Head::kDone;
}

bool RequestReader::expectsContinue() const {
  return beast::iequals(parser_.get()[http::field::expect], "100-continue");
}

bool RequestReader::isHead() const { return parser_.get().method() == http::verb::head; }

std::size_t RequestReader::feedBody(std::string_view bytes, std::string& out, std::size_t limit) {
  // Once the parser has asked for more, it resumes only on more bytes than it saw, and in a
  // chunked body on no fewer than its shortest end ("0\r\n\r\n"): Beast's chunk parser takes
  // that for granted (an assertion in its debug builds), and a client can send a body byte
  // by byte. Fewer bytes could not finish the body anyway.
  constexpr std::size_t kShortestChunkedEnd = 5;
  if (tooShort_ > 0 &&
      (bytes.size() <= tooShort_ || (parser_.chunked() && bytes.size() < kShortestChunkedEnd))) {
    return 0;
  }
  tooShort_ = 0;
  std::size_t taken = 0;
  auto& body = parser_.get().body();
  while (!bodyFailed_ && !parser_.is_done() && out.size() < limit && taken < bytes.size()) {
    // The body cannot hold more than the input left, so `out` grows by no more than that.
    const std::size_t have = out.size();
    const std::size_t room = std::min(limit - have, bytes.size() - taken);
    out.resize(have + room);
    body.data = out.data() + have;
    body.size = room;
    beast::error_code ec;
    std::size_t n = 0;
    try {
      n = parser_.put(asio::buffer(bytes.data() + taken, bytes.size() - taken), ec);
    } catch (const std::length_error&) {
      // A trailer field longer than kFieldBytes, as in feedHead.
      ec = http::error::header_limit;
    }
    out.resize(have + room - body.size);
    body.data = nullptr;
    body.size = 0;
    taken += n;
    if (ec == http::error::need_more) {
      tooShort_ = bytes.size() - taken;
      break;
    }
    if (ec && ec != http::error::need_buffer) {
      bodyFailed_ = true;
      break;
    }
    if (n == 0 && out.size() == have) break;
  }
  return taken;
}

void RequestReader::endOfInput() {
  if (parser_.is_done()) return;
  beast::error_code ec;
  parser_.put_eof(ec);
  if (ec || !parser_.is_done()) bodyFailed_ = true;
}

}  // namespace kelmot::console

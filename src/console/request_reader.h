// The step from the bytes a connection received to a Request, with no socket in it: the
// header read under the server's limit, the framing rule a request must pass, the target split
// into path and host, and the body read up to what a handler may be given. The server feeds it
// what arrives; the request fuzz target feeds it arbitrary bytes, so both run the same code.
//
//   RequestReader reader;
//   std::size_t used = 0;
//   switch (reader.feedHead(received, used)) { ... }  // drop `used` bytes, feed the rest again
//   if (!reader.bodyDone()) used = reader.feedBody(rest, body, kRequestBodyLimit);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "console/http.h"

namespace kelmot::console {

// The most a request's header may take, as most HTTP servers allow; a longer one is answered
// 431.
inline constexpr std::size_t kHeaderBytes = 1 << 20;
// The longest name or value one header field may have: the parser keeps a field's offsets in
// 16 bits. A header with a longer field is answered 431 as well, even within kHeaderBytes.
inline constexpr std::size_t kFieldBytes = 65533;

// Reads one request, fed from its first byte on. Each call takes what it can of the bytes
// given and says how many; the rest must be given again, with whatever arrives after them.
class RequestReader {
 public:
  RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  enum class Head {
    kNeedMore,    // the header is not complete: feed more
    kDone,        // request() holds the request
    kBadRequest,  // not HTTP: answer 400 and close
    kTooLarge,    // the header passed kHeaderBytes, or one of its fields kFieldBytes: answer
                  // 431 and close
    kBadFraming,  // a body framed by anything but plain chunked coding ("identity",
                  // "chunked, gzip"): it cannot be delimited, so read as no body it would be
                  // taken for the next request; answer 400 and close
  };
  Head feedHead(std::string_view bytes, std::size_t& used);

  // Once feedHead gave kDone: the request, with no body reader yet.
  Request& request() { return request_; }
  // Whether the client asks to keep the connection after the answer.
  bool keepAlive() const { return parser_.get().keep_alive(); }
  // Whether the client waits for "100 Continue" before it sends the body.
  bool expectsContinue() const;
  bool isHead() const;

  // Whether the body has been read to its end (also when there is none).
  bool bodyDone() const { return parser_.is_done(); }
  // Appends to `out` what `bytes` holds of the body, while `out` is shorter than `limit`;
  // returns the bytes of input taken. A body that breaks its framing makes bodyFailed() true,
  // after which nothing more is read (so does a trailer field longer than kFieldBytes).
  // `bytes` starts where the last call's taken bytes ended;
  // a call that takes nothing means that more input is needed, and the same bytes may be
  // offered again any number of times.
  std::size_t feedBody(std::string_view bytes, std::string& out, std::size_t limit);
  // The client has closed its side: a body not complete by now has failed.
  void endOfInput();
  bool bodyFailed() const { return bodyFailed_; }

 private:
  boost::beast::http::request_parser<boost::beast::http::buffer_body> parser_;
  Request request_;
  bool bodyFailed_ = false;
  // The input the parser last looked at and found too short, when that was its last answer:
  // it may look again only at more than that (see feedBody).
  std::size_t tooShort_ = 0;
};

// Splits a request target into its path (query cut off, nothing decoded) and, for the absolute
// form "scheme://host:port/path", the host it names; sets those fields of `request`.
void splitTarget(std::string_view target, Request& request);

}  // namespace kelmot::console

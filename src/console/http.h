// The console's view of HTTP: a request as the server received it and the response a handler
// gives back. These types hold no library objects, so every handler is a plain function that
// tests call without a socket:
//
//   Request request;
//   request.method = "GET";
//   request.path = "/api/status";
//   request.headers = {{"Host", "127.0.0.1:47820"}};
//   Response response = handler(request);
//
// The server keeps at most kRequestBodyLimit bytes of a request's body for the handler; a
// handler takes what it wants of them with readBody, and the rest of a longer body is read and
// dropped, never kept, before the handler runs.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/header_list.h"

namespace kelmot::console {

// The most of a request body the server reads for the handler (the JSON endpoints take this
// much). What follows in a longer body is read and dropped, never kept.
inline constexpr std::size_t kRequestBodyLimit = 64 * 1024;

// Header fields in the order received (or set), and how their names compare: the program's
// one header list, shared with its HTTP client.
using base::HeaderList;
using base::headerNameEquals;

struct Request {
  std::string method;  // as sent, case kept: "GET", "POST", ...
  std::string target;  // the request target as sent
  std::string path;    // the target's path without the query, undecoded
  // For a target written in absolute form ("http://host:port/path"): its host and port as
  // written; empty otherwise.
  std::string targetHost;
  bool absoluteForm = false;
  HeaderList headers;
  // Hands out at most `limit` further bytes of the body; fewer only at its end or at
  // kRequestBodyLimit (the server calls a handler only on a body that arrived whole, the rest
  // of a longer one dropped). Set by the server; null
  // means the request has no body to read. Callable only while the handler runs, on the
  // handler's thread.
  std::function<std::string(std::size_t limit)> bodyReader;

  // The first value of the header `name`, or nullopt when it is absent.
  std::optional<std::string> header(std::string_view name) const;
  // How many times the header `name` occurs.
  std::size_t headerCount(std::string_view name) const;
  // bodyReader(limit), or the empty text when there is no body.
  std::string readBody(std::size_t limit) const;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;

  // Replaces every header `name` with one holding `value`.
  void set(std::string_view name, std::string value);
  // Removes every header `name`.
  void remove(std::string_view name);
  // The first value of the header `name`, or nullopt.
  std::optional<std::string> get(std::string_view name) const;
};

// The console's handlers: called on a worker thread, for several connections at once, so a
// handler must be safe to call concurrently. A handler may block; its connection waits.
using Handler = std::function<Response(const Request&)>;

// `response` turned into a plain-text error: any Content-Length dropped, Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff", the status set, and the body
// `text` followed by one line feed. Other headers already set stay.
Response plainTextError(Response response, std::string_view text, int status);

}  // namespace kelmot::console

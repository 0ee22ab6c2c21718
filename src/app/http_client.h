// The program's plain HTTP client, for talking to the family server on loopback: no cookies
// kept, no credentials, no redirects followed, one request per connection.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/header_list.h"

namespace kelmot::app {

struct HttpAnswer {
  int status = 0;
  base::HeaderList headers;  // in the order received
  std::string body;
  // The first header of that name (compared without regard to case), or empty.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

// How much of an answer's body the caller wants, chosen once the status line is in.
enum class BodyReading {
  kWhole,      // all of it; a failure while reading it fails the request
  kUnread,     // none: the answer ends with its headers and the body is closed unread
  kWhatComes,  // all of it, but a failure while reading it only ends the body where it stopped
};

// Picks the reading for an answer of this status.
using BodyChoice = std::function<BodyReading(int status)>;

// Sends one request to http://<host>:<port><target> and reads the answer's status line and
// headers, then as much of its body as `choice` asks for (all of it when `choice` is null).
// `timeout` bounds the whole exchange (connect, send, receive). The error's message is the
// transport's own words, e.g. "Post \"http://127.0.0.1:47882/api/users\": connection refused";
// the console's setup shows it to the user inside its own sentence, so it names the method, the
// address and the reason only, never a header or the body (which may hold a password).
Result<HttpAnswer> sendHttpRequest(const std::string& method, const std::string& host,
                                   const std::string& port, const std::string& target,
                                   const base::HeaderList& headers, const std::string& body,
                                   std::chrono::milliseconds timeout,
                                   const BodyChoice& choice = nullptr);

}  // namespace kelmot::app

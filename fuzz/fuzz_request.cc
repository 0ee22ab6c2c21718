// A raw HTTP request as the console receives it: the bytes go through the server's own reading
// step (console/request_reader.h, with the server's limits), and the request it gives is sent
// through the host guard, a route table of the console's own (with stand-in endpoints that echo
// what they get) and the endpoint adapter with its body reader and decoder. The answers are
// checked against the console's rules: who is refused, which headers every admitted answer
// carries, that the token is checked before the body is read, that the body is read through
// the limit and that the page gets back, as JSON, exactly what the endpoint returned; the
// request itself against the reading rules (framing, path).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/host_guard.h"
#include "console/http.h"
#include "console/json_endpoint.h"
#include "console/request_reader.h"
#include "console/routes.h"

namespace kelmot::resources {
extern const std::string_view kUiHtml;
}  // namespace kelmot::resources

namespace {

using kelmot::console::Json;
using Head = kelmot::console::RequestReader::Head;

constexpr char kPort[] = "47820";
constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

void check(bool ok) {
  if (!ok) std::abort();
}

// What the echo endpoint saw on its last call.
struct Seen {
  bool called = false;
  Json body;
};
Seen seen;

std::size_t depth(const Json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    auto [v, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    if (v->is_array() || v->is_object()) {
      for (const auto& child : *v) pending.push_back({&child, depth + 1});
    }
  }
  return deepest;
}

// Returns what it was given, or the error it was asked for.
kelmot::Result<Json> echo(const kelmot::console::EndpointRequest& request, const Json& body) {
  seen.called = true;
  seen.body = body;
  check(body.is_object());
  auto fail = body.find("fail");
  if (fail != body.end() && fail->is_string()) return kelmot::Error(fail->get<std::string>());
  Json out = Json::object();
  out["method"] = request.method;
  out["path"] = request.path;
  // Endpoints answer with small objects of their own; only a shallow body is echoed.
  if (depth(body) <= 64) out["body"] = body;
  return out;
}

// The program's own table, each endpoint replaced by the echo.
kelmot::console::Handler routes() {
  std::vector<kelmot::console::BoundRoute> bound;
  for (const kelmot::console::Route& route : kelmot::console::consoleRoutes()) {
    bound.push_back({route.path, route.methods, echo});
  }
  auto handler = kelmot::console::buildConsoleHandler(kelmot::resources::kUiHtml, bound,
                                                      {kPort, kToken, "1.0"});
  check(handler.ok());
  return *handler;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kelmot::console::Handler handler = routes();

  // The bytes go through the server's own reading step, in pieces as a connection may
  // deliver them (the size of a piece follows from the input's length, so the seeds keep
  // their meaning as plain requests).
  kelmot::console::RequestReader reader;
  const std::size_t piece = size % 3 == 0 ? std::max<std::size_t>(size, 1) : 1 + size % 61;
  std::string pending;
  std::size_t next = 0;
  auto arrive = [&] {
    const std::size_t take = std::min(piece, size - next);
    pending.append(reinterpret_cast<const char*>(data) + next, take);
    next += take;
  };
  Head head = Head::kNeedMore;
  while (head == Head::kNeedMore) {
    if (next == size) return 0;  // the client closed before its header was complete
    arrive();
    std::size_t used = 0;
    head = reader.feedHead(pending, used);
    check(used <= pending.size());
    pending.erase(0, used);
  }
  // Refused before any handler runs; a header or a field that long cannot come from -max_len
  // inputs.
  if (head != Head::kDone) {
    check(head != Head::kTooLarge || size > kelmot::console::kFieldBytes);
    return 0;
  }
  kelmot::console::Request& request = reader.request();

  // A request that gets through carries no framing but a length or plain chunked coding.
  std::size_t codings = 0;
  bool chunked = false;
  for (const auto& [name, value] : request.headers) {
    if (kelmot::console::headerNameEquals(name, "Transfer-Encoding")) {
      ++codings;
      chunked = value.size() == 7 && startsWithNoCase(value, "chunked");
    }
  }
  check(codings == 0 || (codings == 1 && chunked));
  // The path is the target's, without its query; an absolute target's path is never empty.
  check(request.path.find('?') == std::string::npos);
  check(!request.absoluteForm || (!request.path.empty() && request.path[0] == '/'));
  check(request.absoluteForm || request.target.rfind(request.path, 0) == 0);

  // The body as the server reads it for the handler: up to kRequestBodyLimit, then the client
  // closes (the end of the input).
  std::string body;
  while (!reader.bodyDone() && !reader.bodyFailed() &&
         body.size() < kelmot::console::kRequestBodyLimit) {
    if (next == size && pending.empty()) {
      reader.endOfInput();
      break;
    }
    const std::size_t before = body.size();
    const std::size_t used = reader.feedBody(pending, body, kelmot::console::kRequestBodyLimit);
    check(used <= pending.size() && body.size() - before <= used);
    pending.erase(0, used);
    if (used == 0) {
      if (next == size) {
        reader.endOfInput();
        break;
      }
      arrive();
    }
  }
  check(body.size() <= kelmot::console::kRequestBodyLimit);
  const bool wholeBody = reader.bodyDone();
  std::size_t body_read = 0;
  request.bodyReader = [&](std::size_t limit) {
    check(limit <= kelmot::console::kBodyLimit);
    const std::string part = body.substr(std::min(body_read, body.size()), limit);
    body_read += part.size();
    return part;
  };

  seen = Seen{};
  const kelmot::console::Response response = handler(request);

  // The guard: at most one Host header, and the host the request names is the console's (by
  // its address or as localhost, byte for byte): an absolute target's own host, which needs no
  // Host header beside it, else the one Host header's.
  std::size_t hosts = 0;
  std::string host;
  for (const auto& [name, value] : request.headers) {
    if (kelmot::console::headerNameEquals(name, "Host")) {
      if (hosts++ == 0) host = value;
    }
  }
  auto console = [](const std::string& name) {
    return name == std::string("127.0.0.1:") + kPort || name == std::string("localhost:") + kPort;
  };
  const bool admit = request.absoluteForm ? hosts <= 1 && console(request.targetHost)
                                          : hosts == 1 && console(host);
  if (!admit) {
    check(response.status == 403 && response.body == "forbidden\n");
    check(!response.get("X-Frame-Options") && !response.get("Cache-Control"));
    check(!seen.called && body_read == 0);
    return 0;
  }
  check(response.get("X-Frame-Options") == "DENY");
  check(response.get("Cache-Control") == "no-store");

  const kelmot::console::Route* row = nullptr;
  for (const kelmot::console::Route& route : kelmot::console::consoleRoutes()) {
    if (request.path == route.path) row = &route;
  }
  if (row == nullptr) {
    check(!seen.called && body_read == 0);
    if (request.path == "/") {
      check(response.status == 200);
      check(response.get("Content-Type") == "text/html; charset=utf-8");
      check(response.body.find(kToken) != std::string::npos);
    } else {
      check(response.status == 404 && response.body == "404 page not found\n");
    }
    return 0;
  }

  if (request.method == "POST") {
    std::string given;
    for (const auto& [name, value] : request.headers) {
      if (kelmot::console::headerNameEquals(name, "X-Kelmot-Token")) {
        given = value;
        break;
      }
    }
    if (given != kToken) {
      check(response.status == 403 && response.body == "forbidden\n");
      check(!seen.called && body_read == 0);
      return 0;
    }
    check(body_read <= kelmot::console::kBodyLimit);
    // A body that is one whole JSON object within the limit arrives as that object.
    if (wholeBody && body.size() <= kelmot::console::kBodyLimit) {
      const Json whole = Json::parse(body, nullptr, /*allow_exceptions=*/false);
      if (whole.is_object()) check(seen.body == whole);
    }
  } else if (row->methods == kelmot::console::Methods::kPostOnly) {
    // Refused by the row before the endpoint, with nothing of the body read.
    check(response.status == 400 && !seen.called && body_read == 0);
    check(response.body == "{\"error\":\"POST only\"}\n");
    return 0;
  } else {
    check(body_read == 0);
    check(seen.body == Json::object());
  }
  check(seen.called);

  check(response.get("Content-Type") == "application/json");
  check(!response.body.empty() && response.body.back() == '\n');
  check(response.body.find_first_of("<>&") == std::string::npos);
  const Json answer = Json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  check(answer.is_object());
  auto fail = seen.body.find("fail");
  if (fail != seen.body.end() && fail->is_string()) {
    check(response.status == 400);
    check(answer.size() == 1 && answer.contains("error"));
  } else {
    check(response.status == 200);
    check(answer["method"] == request.method);
    // A path with bytes beyond ASCII may come back with replacement characters.
    bool ascii = true;
    for (char c : request.path) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) check(answer["path"] == request.path);
    if (depth(seen.body) <= 64) check(answer["body"] == seen.body);
  }
  return 0;
}

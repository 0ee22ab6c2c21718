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

void Check(bool ok) {
  if (!ok) std::abort();
}

// What the echo endpoint saw on its last call.
struct Seen {
  bool called = false;
  Json body;
};
Seen seen;

std::size_t Depth(const Json& root) {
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
kelmot::Result<Json> Echo(const kelmot::console::EndpointRequest& request, const Json& body) {
  seen.called = true;
  seen.body = body;
  Check(body.is_object());
  auto fail = body.find("fail");
  if (fail != body.end() && fail->is_string()) return kelmot::Error(fail->get<std::string>());
  Json out = Json::object();
  out["method"] = request.method;
  out["path"] = request.path;
  // Endpoints answer with small objects of their own; only a shallow body is echoed.
  if (Depth(body) <= 64) out["body"] = body;
  return out;
}

kelmot::console::Handler Routes() {
  const kelmot::console::ConsoleEndpoints endpoints{Echo, Echo, Echo, Echo, Echo, Echo};
  auto handler = kelmot::console::BuildConsoleHandler(kelmot::resources::kUiHtml, endpoints,
                                                      {kPort, kToken, "1.0"});
  Check(handler.ok());
  return *handler;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kelmot::console::Handler handler = Routes();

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
    head = reader.FeedHead(pending, used);
    Check(used <= pending.size());
    pending.erase(0, used);
  }
  // Refused before any handler runs; a header that long cannot come from -max_len inputs.
  if (head != Head::kDone) {
    Check(head != Head::kTooLarge || size > kelmot::console::kHeaderBytes);
    return 0;
  }
  kelmot::console::Request& request = reader.request();

  // A request that gets through carries no framing but a length or plain chunked coding.
  std::size_t codings = 0;
  bool chunked = false;
  for (const auto& [name, value] : request.headers) {
    if (kelmot::console::HeaderNameEquals(name, "Transfer-Encoding")) {
      ++codings;
      chunked = value.size() == 7 && StartsWithNoCase(value, "chunked");
    }
  }
  Check(codings == 0 || (codings == 1 && chunked));
  // The path is the target's, without its query; an absolute target's path is never empty.
  Check(request.path.find('?') == std::string::npos);
  Check(!request.absoluteForm || (!request.path.empty() && request.path[0] == '/'));
  Check(request.absoluteForm || request.target.rfind(request.path, 0) == 0);

  // The body as the server reads it for the handler: up to kRequestBodyLimit, then the client
  // closes (the end of the input).
  std::string body;
  while (!reader.bodyDone() && !reader.bodyFailed() &&
         body.size() < kelmot::console::kRequestBodyLimit) {
    if (next == size && pending.empty()) {
      reader.EndOfInput();
      break;
    }
    const std::size_t before = body.size();
    const std::size_t used = reader.FeedBody(pending, body, kelmot::console::kRequestBodyLimit);
    Check(used <= pending.size() && body.size() - before <= used);
    pending.erase(0, used);
    if (used == 0) {
      if (next == size) {
        reader.EndOfInput();
        break;
      }
      arrive();
    }
  }
  Check(body.size() <= kelmot::console::kRequestBodyLimit);
  const bool wholeBody = reader.bodyDone();
  std::size_t body_read = 0;
  request.readBody = [&](std::size_t limit) {
    Check(limit <= kelmot::console::kBodyLimit);
    const std::string part = body.substr(std::min(body_read, body.size()), limit);
    body_read += part.size();
    return part;
  };

  seen = Seen{};
  const kelmot::console::Response response = handler(request);

  // The guard: exactly one Host header, and the host the request names is the console's (by
  // its address or as localhost, byte for byte): an absolute target's own host, else the
  // Host header's.
  std::size_t hosts = 0;
  std::string host;
  for (const auto& [name, value] : request.headers) {
    if (kelmot::console::HeaderNameEquals(name, "Host")) {
      if (hosts++ == 0) host = value;
    }
  }
  auto console = [](const std::string& name) {
    return name == std::string("127.0.0.1:") + kPort || name == std::string("localhost:") + kPort;
  };
  const bool admit = hosts == 1 && console(request.absoluteForm ? request.targetHost : host);
  if (!admit) {
    Check(response.status == 403 && response.body == "forbidden\n");
    Check(!response.Get("X-Frame-Options") && !response.Get("Cache-Control"));
    Check(!seen.called && body_read == 0);
    return 0;
  }
  Check(response.Get("X-Frame-Options") == "DENY");
  Check(response.Get("Cache-Control") == "no-store");

  const bool api = request.path.rfind("/api/", 0) == 0 && request.path != "/api/" &&
                   request.path.find('/', 5) == std::string::npos &&
                   (request.path == "/api/status" || request.path == "/api/setup" ||
                    request.path == "/api/set" || request.path == "/api/backup" ||
                    request.path == "/api/folder" || request.path == "/api/quit");
  if (!api) {
    Check(!seen.called && body_read == 0);
    if (request.path == "/") {
      Check(response.status == 200);
      Check(response.Get("Content-Type") == "text/html; charset=utf-8");
      Check(response.body.find(kToken) != std::string::npos);
    } else {
      Check(response.status == 404 && response.body == "404 page not found\n");
    }
    return 0;
  }

  if (request.method == "POST") {
    std::string given;
    for (const auto& [name, value] : request.headers) {
      if (kelmot::console::HeaderNameEquals(name, "X-Kelmot-Token")) {
        given = value;
        break;
      }
    }
    if (given != kToken) {
      Check(response.status == 403 && response.body == "forbidden\n");
      Check(!seen.called && body_read == 0);
      return 0;
    }
    Check(body_read <= kelmot::console::kBodyLimit);
    // A body that is one whole JSON object within the limit arrives as that object.
    if (wholeBody && body.size() <= kelmot::console::kBodyLimit) {
      const Json whole = Json::parse(body, nullptr, /*allow_exceptions=*/false);
      if (whole.is_object()) Check(seen.body == whole);
    }
  } else {
    Check(body_read == 0);
    Check(seen.body == Json::object());
  }
  Check(seen.called);

  Check(response.Get("Content-Type") == "application/json");
  Check(!response.body.empty() && response.body.back() == '\n');
  Check(response.body.find_first_of("<>&") == std::string::npos);
  const Json answer = Json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  Check(answer.is_object());
  auto fail = seen.body.find("fail");
  if (fail != seen.body.end() && fail->is_string()) {
    Check(response.status == 400);
    Check(answer.size() == 1 && answer.contains("error"));
  } else {
    Check(response.status == 200);
    Check(answer["method"] == request.method);
    // A path with bytes beyond ASCII may come back with replacement characters.
    bool ascii = true;
    for (char c : request.path) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) Check(answer["path"] == request.path);
    if (Depth(seen.body) <= 64) Check(answer["body"] == seen.body);
  }
  return 0;
}

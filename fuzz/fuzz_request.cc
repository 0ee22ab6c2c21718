// A raw HTTP request as the console receives it: the bytes are parsed as the server parses
// them, turned into the console's Request, and sent through the host guard, a route table of
// the console's own (with stand-in endpoints that echo what they get) and the endpoint adapter with its body reader and decoder. The answers
// are checked against the console's rules: who is refused, which headers every admitted answer
// carries, that the token is checked before the body is read, that the body is read through
// the limit and that the page gets back, as JSON, exactly what the endpoint returned.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "console/host_guard.h"
#include "console/http.h"
#include "console/json_endpoint.h"
#include "console/routes.h"

namespace kelmot::resources {
extern const std::string_view kUiHtml;
}  // namespace kelmot::resources

namespace {

namespace http = boost::beast::http;
using kelmot::console::Json;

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

  http::request_parser<http::string_body> parser;
  parser.eager(true);
  parser.header_limit(16 * 1024);
  parser.body_limit(1024 * 1024);
  boost::beast::error_code ec;
  std::size_t offset = 0;
  while (offset < size && !parser.is_done()) {
    const std::size_t used = parser.put(boost::asio::buffer(data + offset, size - offset), ec);
    if (ec || used == 0) break;
    offset += used;
  }
  // The end of the input is the peer closing; the parser takes that only after some bytes.
  if (parser.got_some() && (ec == http::error::need_more || (!ec && !parser.is_done()))) {
    parser.put_eof(ec);
  }
  if (!parser.is_header_done()) return 0;
  const auto& message = parser.get();

  kelmot::console::Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  std::string_view rest = request.target;
  if (StartsWithNoCase(rest, "http://")) {
    request.absolute_form = true;
    rest.remove_prefix(7);
    const std::size_t slash = rest.find_first_of("/?");
    request.target_host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  request.path = std::string(rest.substr(0, rest.find('?')));
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  const std::string body = message.body();
  std::size_t body_read = 0;
  request.read_body = [&](std::size_t limit) {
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
  const bool admit = hosts == 1 && console(request.absolute_form ? request.target_host : host);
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
    if (body.size() <= kelmot::console::kBodyLimit) {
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

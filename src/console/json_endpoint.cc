#include "console/json_endpoint.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include "app/json_text.h"
#include "app/log.h"

namespace kelmot::console {
namespace {

// Builds the decoded body from the reader's parts, with a stack of its own: a 64 KB body can
// nest tens of thousands deep, too deep to recurse on a connection thread's stack. Numbers
// are held as doubles; one too large for a double becomes null, so the member is there but
// holds no value, and the other members stay.
class BodyBuilder : public app::JsonHandler {
 public:
  Json root;

  void null() override { add(nullptr); }
  void boolean(bool v) override { add(v); }
  void number(std::optional<double> v) override {
    if (v) {
      add(*v);
    } else {
      add(nullptr);
    }
  }
  void string(std::string v) override { add(std::move(v)); }
  void beginObject() override { open_.push_back(add(Json::object())); }
  void key(std::string k) override { key_ = std::move(k); }
  void endObject() override { open_.pop_back(); }
  void beginArray() override { open_.push_back(add(Json::array())); }
  void endArray() override { open_.pop_back(); }

 private:
  // Places a value in the innermost open container (a repeated key keeps its last value) and
  // returns where it now lives.
  Json* add(Json value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& parent = *open_.back();
    if (parent.is_object()) {
      Json& slot = parent[key_];
      slot = std::move(value);
      return &slot;
    }
    parent.push_back(std::move(value));
    return &parent.back();
  }

  // The containers still open, innermost last. Each points into its parent, whose storage
  // does not move while a child is open: only the innermost container grows.
  std::vector<Json*> open_;
  std::string key_;
};

void appendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  const double magnitude = std::fabs(d);
  const bool scientific = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, d,
                    scientific ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) {
    out += "null";
    return;
  }
  std::string text(buf, end);
  if (scientific) {
    // Exponents are written with as few digits as they need: 1e-7, not 1e-07.
    const std::size_t e = text.find('e');
    if (e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0' &&
        e + 3 < text.size()) {
      text.erase(e + 2, 1);
    }
  }
  out += text;
}

void appendJson(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: appendNumber(out, v.get<double>()); break;
    case Json::value_t::string: app::appendJsonString(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        appendJson(out, item);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      // The object's map keeps its keys sorted byte by byte already.
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        app::appendJsonString(out, key);
        out += ':';
        appendJson(out, item);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

bool tokenMatches(std::string_view given, std::string_view token) {
  if (token.empty() || given.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  return diff == 0;
}

Json decodeBody(std::string_view bytes) {
  // Only the first value counts; whatever follows it is never looked at.
  BodyBuilder builder;
  if (!app::readJsonValue(bytes, builder) || !builder.root.is_object()) return Json::object();
  return std::move(builder.root);
}

std::string encodeJson(const Json& value) {
  std::string out;
  appendJson(out, value);
  return out;
}

Handler jsonEndpoint(EndpointFunc endpoint, std::string token) {
  return [endpoint = std::move(endpoint), token = std::move(token)](const Request& request) {
    Json body = Json::object();
    if (request.method == "POST") {
      if (!tokenMatches(request.header("X-Kelmot-Token").value_or(""), token)) {
        return plainTextError(Response{}, "forbidden", 403);
      }
      body = decodeBody(request.readBody(kBodyLimit));
    }
    Result<Json> result = endpoint(EndpointRequest{request.method, request.path}, body);
    Response response;
    response.set("Content-Type", "application/json");
    if (!result) {
      // The page shows the sentence; the reason behind it, when there is one, is for the log.
      const Error& error = result.error();
      if (!error.detail().empty()) app::log(request.path + ": " + error.forLog());
      Json answer = Json::object();
      answer["error"] = error.message();
      response.status = 400;
      response.body = encodeJson(answer);
    } else {
      response.status = 200;
      response.body = encodeJson(*result);
    }
    response.body += '\n';
    return response;
  };
}

}  // namespace kelmot::console

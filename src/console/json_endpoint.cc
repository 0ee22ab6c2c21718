#include "console/json_endpoint.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <sstream>
#include <utility>
#include <vector>

#include "app/json_text.h"

namespace kelmot::console {
namespace {

// The JSON reader refuses text with bad UTF-8 outright; a browser's form can still send such
// bytes inside a string, and they should read as replacement characters, not as no body.
std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t code = 0;
    std::size_t len = app::Utf8SequenceLength(text, code);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      len = 1;
    } else {
      out.append(text.substr(0, len));
    }
    text.remove_prefix(len);
  }
  return out;
}

// Walks the tree with a stack of its own: a 64 KB body can nest tens of thousands deep, too
// deep to recurse on a connection thread's stack.
void NumbersToDoubles(Json& root) {
  std::vector<Json*> pending{&root};
  while (!pending.empty()) {
    Json* v = pending.back();
    pending.pop_back();
    if (v->is_number_integer()) {  // also true for unsigned numbers
      *v = v->get<double>();
    } else if (v->is_array() || v->is_object()) {
      for (auto& child : *v) pending.push_back(&child);
    }
  }
}

void AppendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  const double magnitude = std::fabs(d);
  const bool scientific = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d,
                                 scientific ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) {
    out += "null";
    return;
  }
  std::string text(buf, end);
  if (scientific) {
    // Exponents are written with as few digits as they need: 1e-7, not 1e-07.
    const std::size_t e = text.find('e');
    if (e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0' && e + 3 < text.size()) {
      text.erase(e + 2, 1);
    }
  }
  out += text;
}

void AppendJson(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      AppendNumber(out, v.get<double>());
      break;
    case Json::value_t::string:
      app::AppendJsonString(out, v.get_ref<const std::string&>());
      break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        AppendJson(out, item);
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
        app::AppendJsonString(out, key);
        out += ':';
        AppendJson(out, item);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

bool TokenMatches(std::string_view given, std::string_view token) {
  if (token.empty() || given.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  return diff == 0;
}

Json DecodeBody(std::string_view bytes) {
  Json value;
  try {
    // The stream form reads the first value only and leaves what follows unread.
    std::istringstream in(ReplaceInvalidUtf8(bytes));
    in >> value;
  } catch (const std::exception&) {
    return Json::object();
  }
  if (!value.is_object()) return Json::object();
  NumbersToDoubles(value);
  return value;
}

std::string EncodeJson(const Json& value) {
  std::string out;
  AppendJson(out, value);
  return out;
}

Handler jsonEndpoint(endpointFunc endpoint, std::string token) {
  return [endpoint = std::move(endpoint), token = std::move(token)](const Request& request) {
    Json body = Json::object();
    if (request.method == "POST") {
      if (!TokenMatches(request.Header("X-Kelmot-Token").value_or(""), token)) {
        return PlainTextError(Response{}, "forbidden", 403);
      }
      body = DecodeBody(request.ReadBody(kBodyLimit));
    }
    Result<Json> result = endpoint(EndpointRequest{request.method, request.path}, body);
    Response response;
    response.Set("Content-Type", "application/json");
    if (!result) {
      Json answer = Json::object();
      answer["error"] = result.error().message();
      response.status = 400;
      response.body = EncodeJson(answer);
    } else {
      response.status = 200;
      response.body = EncodeJson(*result);
    }
    response.body += '\n';
    return response;
  };
}

}  // namespace kelmot::console

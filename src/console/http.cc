#include "console/http.h"

#include <algorithm>

namespace kelmot::console {
namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool HeaderNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (HeaderNameEquals(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t Request::HeaderCount(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& h) { return HeaderNameEquals(h.first, name); }));
}

std::string Request::ReadBody(std::size_t limit) const {
  if (!read_body) return {};
  return read_body(limit);
}

void Response::Set(std::string_view name, std::string value) {
  Remove(name);
  headers.emplace_back(std::string(name), std::move(value));
}

void Response::Remove(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return HeaderNameEquals(h.first, name); });
}

std::optional<std::string> Response::Get(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (HeaderNameEquals(n, name)) return v;
  }
  return std::nullopt;
}

Response PlainTextError(Response response, std::string_view text, int status) {
  response.Remove("Content-Length");
  response.Set("Content-Type", "text/plain; charset=utf-8");
  response.Set("X-Content-Type-Options", "nosniff");
  response.status = status;
  response.body.assign(text);
  response.body += '\n';
  return response;
}

}  // namespace kelmot::console

#include "console/http.h"

#include <algorithm>

namespace kelmot::console {
std::optional<std::string> Request::Header(std::string_view name) const {
  return base::FindHeader(headers, name);
}

std::size_t Request::HeaderCount(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return HeaderNameEquals(h.first, name);
  }));
}

std::string Request::ReadBody(std::size_t limit) const {
  if (!readBody) return {};
  return readBody(limit);
}

void Response::Set(std::string_view name, std::string value) {
  Remove(name);
  headers.emplace_back(std::string(name), std::move(value));
}

void Response::Remove(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return HeaderNameEquals(h.first, name); });
}

std::optional<std::string> Response::Get(std::string_view name) const {
  return base::FindHeader(headers, name);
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

/*
 * Keeps headers as a plain list that is scanned on each lookup, and builds plain-text errors
 * through the same edits handlers use.
 */
#include "console/http.h"

#include <algorithm>

namespace kelmot::console {
std::optional<std::string> Request::header(std::string_view name) const {
  return base::findHeader(headers, name);
}

std::size_t Request::headerCount(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return headerNameEquals(h.first, name);
  }));
}

std::string Request::readBody(std::size_t limit) const {
  // Calling an empty std::function throws, so a request without a body stops here.
  if (!bodyReader) return {};
  return bodyReader(limit);
}

void Response::set(std::string_view name, std::string value) {
  // Removing first leaves one field even where several shared the name; the new one goes last.
  remove(name);
  headers.emplace_back(std::string(name), std::move(value));
}

void Response::remove(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return headerNameEquals(h.first, name); });
}

std::optional<std::string> Response::get(std::string_view name) const {
  return base::findHeader(headers, name);
}

Response plainTextError(Response response, std::string_view text, int status) {
  // A length set for the earlier body would no longer fit: "forbidden" becomes 10 bytes with its
  // line feed.
  response.remove("Content-Length");
  response.set("Content-Type", "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.status = status;
  response.body.assign(text);
  response.body += '\n';
  return response;
}

}  // namespace kelmot::console

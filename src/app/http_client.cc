// Placeholder until the HTTP client lands.
#include "app/http_client.h"
namespace kelmot::app {
std::string HttpAnswer::Header(const std::string&) const { return {}; }
bool HttpAnswer::HasHeader(const std::string&) const { return false; }
Result<HttpAnswer> SendHttpRequest(const std::string&, const std::string&, const std::string&,
                                   const std::string&, const HttpHeaders&, const std::string&,
                                   std::chrono::milliseconds) {
  return Error("The HTTP client isn't built yet.");
}
}  // namespace kelmot::app

#include "console/host_guard.h"

#include <utility>

namespace kelmot::console {

namespace {

// The console's two own names, compared byte for byte: nothing trimmed, no case folded.
bool isConsoleHost(const std::string& host, const std::string& adminPort) {
  return host == "127.0.0.1:" + adminPort || host == "localhost:" + adminPort;
}

}  // namespace

bool hostAdmitted(const Request& request, const std::string& adminPort) {
  // A repeated Host header leaves it open which one a proxy or the browser meant.
  const std::size_t hostHeaders = request.headerCount("Host");
  if (hostHeaders > 1) return false;
  // A target in absolute form names the host itself, and HTTP has it win over the Host
  // header; browsers never send that form to a site, so the header is not looked at then,
  // nor needed: an HTTP/1.0 client may send that form without any Host header.
  if (request.absoluteForm) return isConsoleHost(request.targetHost, adminPort);
  return hostHeaders == 1 && isConsoleHost(*request.header("Host"), adminPort);
}

Handler hostOnly(Handler next, std::string adminPort) {
  return [next = std::move(next), adminPort = std::move(adminPort)](const Request& request) {
    if (!hostAdmitted(request, adminPort)) return plainTextError(Response{}, "forbidden", 403);
    Response response = next(request);
    response.set("X-Frame-Options", "DENY");
    response.set("Cache-Control", "no-store");
    return response;
  };
}

}  // namespace kelmot::console

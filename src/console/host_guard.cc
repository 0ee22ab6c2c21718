#include "console/host_guard.h"

#include <utility>

namespace kelmot::console {

namespace {

// The console's two own names, compared byte for byte: nothing trimmed, no case folded.
bool IsConsoleHost(const std::string& host, const std::string& adminPort) {
  return host == "127.0.0.1:" + adminPort || host == "localhost:" + adminPort;
}

}  // namespace

bool HostAdmitted(const Request& request, const std::string& adminPort) {
  // A repeated Host header leaves it open which one a proxy or the browser meant.
  if (request.HeaderCount("Host") != 1) return false;
  if (!IsConsoleHost(*request.Header("Host"), adminPort)) return false;
  // An absolute-form target names the host too; both must be the console's own.
  if (request.absolute_form && !IsConsoleHost(request.target_host, adminPort)) return false;
  return true;
}

Handler hostOnly(Handler next, std::string adminPort) {
  return [next = std::move(next), adminPort = std::move(adminPort)](const Request& request) {
    if (!HostAdmitted(request, adminPort)) return PlainTextError(Response{}, "forbidden", 403);
    Response response = next(request);
    response.Set("X-Frame-Options", "DENY");
    response.Set("Cache-Control", "no-store");
    return response;
  };
}

}  // namespace kelmot::console

#include "console/host_guard.h"

#include <utility>

namespace kelmot::console {

std::string AdmittedHost(const std::string& adminPort) { return "127.0.0.1:" + adminPort; }

bool HostAdmitted(const Request& request, const std::string& adminPort) {
  const std::string admitted = AdmittedHost(adminPort);
  // A repeated Host header leaves it open which one a proxy or the browser meant.
  if (request.HeaderCount("Host") != 1) return false;
  if (*request.Header("Host") != admitted) return false;
  if (request.absolute_form && request.target_host != admitted) return false;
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

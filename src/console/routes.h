// The console's request handler: the host guard in front of a route table of the page "/"
// and the six JSON endpoints.
//
//   "/"            the page; also every path no other row names (answered 404 there)
//   "/api/status"  "/api/setup"  "/api/set"  "/api/backup"  "/api/folder"  "/api/quit"
//
// An API path matches only byte for byte (no trailing slash, case kept, query ignored); no
// route restricts the method.
#pragma once

#include <string>
#include <string_view>

#include "app/program.h"
#include "base/error.h"
#include "console/endpoint.h"
#include "console/http.h"

namespace kelmot::console {

// The six endpoints behind the API paths.
struct ConsoleEndpoints {
  EndpointFunc status;
  EndpointFunc setup;
  EndpointFunc set;
  EndpointFunc backup;
  EndpointFunc folder;
  EndpointFunc quit;
};

// What the handler needs to know of the running program.
struct ConsoleSettings {
  std::string adminPort;
  std::string token;
  std::string version;
};

// Builds the guarded route table over `pageTemplate` (prepared under the name "ui.html") and
// `endpoints`. Fails only when the template cannot be prepared.
Result<Handler> buildConsoleHandler(std::string_view pageTemplate,
                                    const ConsoleEndpoints& endpoints,
                                    const ConsoleSettings& settings);

// Whether the console's handler answers `request` at once, without waiting on anything slow:
// all but a POST to one of the endpoints that act (setup, set, backup, folder, quit), which
// wait for the box, a script, Caddy or the file manager. The server answers quick requests on
// its own thread.
bool answersAtOnce(const Request& request);

// The console's handler: the page resource compiled into the program, the real endpoints over
// `program` and the process-wide values. Call once, after app::values is fixed. Fails only
// when the page template cannot be prepared.
Result<Handler> routes(app::Program& program);

}  // namespace kelmot::console

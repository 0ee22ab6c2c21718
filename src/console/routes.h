// The console's request handler: the host guard in front of a route table of the page "/"
// and the JSON endpoints.
//
//   "/"            the page; also every path no other row names (answered 404 there)
//   "/api/status"  "/api/setup"  "/api/set"  "/api/backup"  "/api/folder"  "/api/quit"
//   "/api/health"  "/api/fix"
//
// An API path matches only byte for byte (no trailing slash, case kept, query ignored).
//
// An endpoint is one row of the table in routes.cc: its path, the methods it takes, its
// function and where its requests run. Nothing else names an endpoint.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/program.h"
#include "base/error.h"
#include "console/endpoint.h"
#include "console/http.h"

namespace kelmot::console {

// Which methods an endpoint takes. With kPostOnly any other method is answered 400 "POST only"
// before the endpoint is reached.
enum class Methods { kAny, kPostOnly };

// Where an endpoint's requests run.
enum class Runs {
  kAtOnce,       // on the server's I/O thread: the endpoint never waits
  kOnWorker,     // a POST on a worker thread, since it waits (for the box, a script, Caddy, the
                 // file manager); any other method is answered at once
  kAllOnWorker,  // every method on a worker thread: even a GET waits (the health check's
                 // probes)
};

// One endpoint, as the program runs it.
struct Route {
  std::string_view path;
  Methods methods;
  Result<Json> (*endpoint)(app::Program&, const EndpointRequest&, const Json&);
  Runs runs;
};

// The table of the console's endpoints.
std::span<const Route> consoleRoutes();

// A row of the table with its endpoint bound to what it serves (a program, or a test's fake).
struct BoundRoute {
  std::string_view path;
  Methods methods;
  EndpointFunc endpoint;
};

// What the handler needs to know of the running program.
struct ConsoleSettings {
  std::string adminPort;
  std::string token;
  std::string version;
};

// Builds the guarded route table over `pageTemplate` (prepared under the name "ui.html") and
// `routes`. Fails only when the template cannot be prepared.
Result<Handler> buildConsoleHandler(std::string_view pageTemplate,
                                    const std::vector<BoundRoute>& routes,
                                    const ConsoleSettings& settings);

// Whether the console's handler answers `request` at once, without waiting on anything slow:
// all but a POST to an endpoint whose row runs it on a worker. The server answers quick
// requests on its own thread.
bool answersAtOnce(const Request& request);

// The console's handler: the page resource compiled into the program, the real endpoints over
// `program`, with the program's port, token and version. Fails only
// when the page template cannot be prepared.
Result<Handler> routes(app::Program& program);

}  // namespace kelmot::console

/*
 * One constant table drives both the routing and the choice of thread. routes() binds each row to
 * the running program and passes the rows to buildConsoleHandler, which wraps every endpoint in
 * its method rule and the JSON layer, then puts the host guard around the whole router.
 * answersAtOnce reads the same table separately, so both must compare paths the same way or a slow
 * endpoint would run on the serving thread.
 */
#include "console/routes.h"

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "app/state.h"
#include "console/action_endpoints.h"
#include "console/health_endpoint.h"
#include "console/host_guard.h"
#include "console/json_endpoint.h"
#include "console/page.h"
#include "console/setup_endpoint.h"
#include "console/status_endpoint.h"

namespace kelmot::resources {
extern const std::string_view kUiHtml;
}  // namespace kelmot::resources

namespace kelmot::console {

namespace {

// The console's endpoints, one row each.
constexpr Route kRoutes[] = {
    {"/api/status", Methods::kAny, statusEndpoint, Runs::kAtOnce},
    {"/api/setup", Methods::kPostOnly, setupEndpoint, Runs::kOnWorker},
    {"/api/set", Methods::kPostOnly, setEndpoint, Runs::kOnWorker},
    {"/api/backup", Methods::kPostOnly, backupEndpoint, Runs::kOnWorker},
    {"/api/folder", Methods::kPostOnly, folderEndpoint, Runs::kOnWorker},
    {"/api/quit", Methods::kPostOnly, quitEndpoint, Runs::kOnWorker},
    {"/api/health", Methods::kAny, healthEndpoint, Runs::kAllOnWorker},
    {"/api/fix", Methods::kPostOnly, fixEndpoint, Runs::kOnWorker},
};

// The row's method rule in front of its endpoint.
EndpointFunc withMethodRule(Methods methods, EndpointFunc endpoint) {
  if (methods == Methods::kAny) return endpoint;
  return [endpoint = std::move(endpoint)](const EndpointRequest& request,
                                          const Json& body) -> Result<Json> {
    if (request.method != "POST") return Error(kPostOnly);
    return endpoint(request, body);
  };
}

}  // namespace

std::span<const Route> consoleRoutes() { return kRoutes; }

Result<Handler> buildConsoleHandler(std::string_view pageTemplate,
                                    const std::vector<BoundRoute>& routes,
                                    const ConsoleSettings& settings) {
  auto page = PageTemplate::prepare("ui.html", pageTemplate);
  if (!page) return page.error();
  Handler pageHandler = servePage(std::make_shared<const PageTemplate>(std::move(*page)),
                                  PageValues{settings.token, settings.version});

  // Shared, so a copy of the router copies a pointer and not the map. If two rows had the same
  // path, emplace would keep the first, which is also the row answersAtOnce finds.
  auto table = std::make_shared<std::map<std::string, Handler, std::less<>>>();
  for (const BoundRoute& route : routes) {
    table->emplace(route.path,
                   jsonEndpoint(withMethodRule(route.methods, route.endpoint), settings.token));
  }

  Handler router = [table, pageHandler = std::move(pageHandler)](const Request& request) {
    if (auto row = table->find(request.path); row != table->end()) return row->second(request);
    return pageHandler(request);
  };
  // The guard wraps the router, not single rows, so the page and unmatched paths pass through it
  // too.
  return hostOnly(std::move(router), settings.adminPort);
}

bool answersAtOnce(const Request& request) {
  for (const Route& route : kRoutes) {
    if (request.path == route.path) {
      if (route.runs == Runs::kAllOnWorker) return false;
      // For "/api/setup" a POST gives false, while a GET gives true because withMethodRule refuses
      // it without calling the endpoint.
      return !(route.runs == Runs::kOnWorker && request.method == "POST");
    }
  }
  // No row matched, so the router will hand this request to the page.
  return true;
}

Result<Handler> routes(app::Program& program) {
  std::vector<BoundRoute> bound;
  for (const Route& route : kRoutes) {
    // The closure keeps a reference to `program`, which must therefore outlive the returned
    // handler.
    bound.push_back(
        {route.path, route.methods,
         [&program, endpoint = route.endpoint](const EndpointRequest& request, const Json& body) {
           return endpoint(program, request, body);
         }});
  }
  // The three strings are copied here; later changes to program.values do not reach the handler.
  return buildConsoleHandler(
      resources::kUiHtml, bound,
      ConsoleSettings{program.values.adminPort, program.values.token, program.values.version});
}

}  // namespace kelmot::console

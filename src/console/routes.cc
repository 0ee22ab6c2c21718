#include "console/routes.h"

#include <map>
#include <memory>
#include <utility>

#include "app/state.h"
#include "console/action_endpoints.h"
#include "console/host_guard.h"
#include "console/json_endpoint.h"
#include "console/page.h"
#include "console/setup_endpoint.h"
#include "console/status_endpoint.h"

namespace kelmot::resources {
extern const std::string_view kUiHtml;
}  // namespace kelmot::resources

namespace kelmot::console {

Result<Handler> buildConsoleHandler(std::string_view pageTemplate,
                                    const ConsoleEndpoints& endpoints,
                                    const ConsoleSettings& settings) {
  auto page = PageTemplate::prepare("ui.html", pageTemplate);
  if (!page) return page.error();
  Handler pageHandler = servePage(std::make_shared<const PageTemplate>(std::move(*page)),
                                  PageValues{settings.token, settings.version});

  auto table = std::make_shared<std::map<std::string, Handler, std::less<>>>();
  const std::pair<const char*, const EndpointFunc*> rows[] = {
      {"/api/status", &endpoints.status}, {"/api/setup", &endpoints.setup},
      {"/api/set", &endpoints.set},       {"/api/backup", &endpoints.backup},
      {"/api/folder", &endpoints.folder}, {"/api/quit", &endpoints.quit},
  };
  for (const auto& [path, endpoint] : rows) {
    table->emplace(path, jsonEndpoint(*endpoint, settings.token));
  }

  Handler router = [table, pageHandler = std::move(pageHandler)](const Request& request) {
    if (auto row = table->find(request.path); row != table->end()) return row->second(request);
    return pageHandler(request);
  };
  return hostOnly(std::move(router), settings.adminPort);
}

bool answersAtOnce(const Request& request) {
  if (request.method != "POST") return true;
  for (const char* acting : {"/api/setup", "/api/set", "/api/backup", "/api/folder", "/api/quit"}) {
    if (request.path == acting) return false;
  }
  return true;
}

Result<Handler> routes(app::Program& program) {
  auto over = [&program](Result<Json> (*endpoint)(app::Program&, const EndpointRequest&,
                                                  const Json&)) -> EndpointFunc {
    return [&program, endpoint](const EndpointRequest& request, const Json& body) {
      return endpoint(program, request, body);
    };
  };
  const ConsoleEndpoints endpoints{over(statusEndpoint), over(setupEndpoint),  over(setEndpoint),
                                   over(backupEndpoint), over(folderEndpoint), over(quitEndpoint)};
  return buildConsoleHandler(
      resources::kUiHtml, endpoints,
      ConsoleSettings{app::values.adminPort, app::values.token, app::values.version});
}

}  // namespace kelmot::console

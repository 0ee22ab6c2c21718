#include "console/health_endpoint.h"

#include "health/health.h"

namespace kelmot::console {

Json healthJson(const std::vector<health::Check>& checks) {
  Json list = Json::array();
  for (const health::Check& c : checks) {
    list.push_back(Json{{"id", c.id},
                        {"ok", c.ok ? Json(*c.ok) : Json(nullptr)},
                        {"text", c.text},
                        {"fix", c.fix}});
  }
  return Json{{"checks", std::move(list)}};
}

Result<Json> healthEndpoint(app::Program& program, const EndpointRequest& /*request*/,
                            const Json& /*body*/) {
  return healthJson(health::runChecks(program));
}

Result<Json> fixEndpoint(app::Program& program, const EndpointRequest& /*request*/,
                         const Json& body) {
  const auto id = body.is_object() ? body.find("id") : body.end();
  if (!body.is_object() || id == body.end() || !id->is_string()) {
    return Error(health::kUnknownFix);
  }
  if (Status fixed = health::runFix(program, id->get<std::string>()); !fixed) {
    return std::move(fixed).error();
  }
  return Json{{"ok", true}};
}

}  // namespace kelmot::console

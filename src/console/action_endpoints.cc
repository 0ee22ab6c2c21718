// Placeholder until the action endpoints land.
#include "console/action_endpoints.h"
namespace kelmot::console {
Result<Json> setEndpoint(const EndpointRequest&, const Json&) { return Error("This isn't built yet."); }
Result<Json> backupEndpoint(const EndpointRequest&, const Json&) { return Error("This isn't built yet."); }
Result<Json> folderEndpoint(const EndpointRequest&, const Json&) { return Error("This isn't built yet."); }
Result<Json> quitEndpoint(const EndpointRequest&, const Json&) { return Error("This isn't built yet."); }
}  // namespace kelmot::console

// The endpoints that act on a running installation: /api/set (the three switches),
// /api/backup, /api/folder and /api/quit. Each answers any method but POST with "POST only".
#pragma once

#include "app/state.h"
#include "console/endpoint.h"

namespace kelmot::console {

Result<Json> setEndpoint(const EndpointRequest& request, const Json& body) EXCLUDES(app::stateLock);
Result<Json> backupEndpoint(const EndpointRequest& request, const Json& body) EXCLUDES(app::stateLock);
Result<Json> folderEndpoint(const EndpointRequest& request, const Json& body);
Result<Json> quitEndpoint(const EndpointRequest& request, const Json& body);

}  // namespace kelmot::console

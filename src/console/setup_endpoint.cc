// Placeholder until the setup endpoint lands.
#include "console/setup_endpoint.h"
namespace kelmot::console {
Result<Json> setupEndpoint(const EndpointRequest&, const Json&) { return Error("Setup isn't built yet."); }
}  // namespace kelmot::console

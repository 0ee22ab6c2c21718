// The console's health question and its fixes: "/api/health" answers
// {"checks":[{"id":…,"ok":true|false|null,"text":…,"fix":…}, …]} in the fixed order of
// health/check.h, only the checks that apply; "/api/fix" runs the fix named by {"id": …} and
// answers {"ok":true}, or the fix's sentence (an unknown id included) with status 400.
#pragma once

#include <vector>

#include "app/program.h"
#include "base/error.h"
#include "console/endpoint.h"
#include "health/check.h"

namespace kelmot::console {

// The answer's JSON for `checks` (pure).
Json healthJson(const std::vector<health::Check>& checks);

// Any method (a POST needs the token, as everywhere). Runs the probes, so its route runs every
// request on a worker, never on the server's I/O thread.
Result<Json> healthEndpoint(app::Program& program, const EndpointRequest& request,
                            const Json& body);

// POST only. Runs the fix whose id is the body's `id`; an id that is missing, not a text or not
// a fix gets health::kUnknownFix.
Result<Json> fixEndpoint(app::Program& program, const EndpointRequest& request, const Json& body);

}  // namespace kelmot::console

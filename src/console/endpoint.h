// The calling convention of every console endpoint. The adapter `jsonEndpoint` has checked the
// token of a POST and decoded its body; the endpoint returns a value for the JSON writer (an
// object on success) or an error whose message is the sentence the page shows.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kelmot::console {

using Json = nlohmann::json;

// What an endpoint may see of a request: read-only.
struct EndpointRequest {
  std::string method;  // as sent, e.g. "POST"
  std::string path;    // without the query
};

// `body` is always a JSON object (empty when the request carried none that could be read).
using EndpointFunc = std::function<Result<Json>(const EndpointRequest&, const Json& body)>;

inline constexpr char kPostOnly[] = "POST only";

}  // namespace kelmot::console

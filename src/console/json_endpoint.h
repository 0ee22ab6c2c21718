// The endpoint adapter: gives every console endpoint one calling convention. A POST must carry
// the per-run token in X-Kelmot-Token (the page got it when it was rendered; another site
// cannot read it); its body is decoded as a JSON object; the endpoint's result or error goes
// back as JSON.
//
//   Handler h = jsonEndpoint(statusEndpoint, values.token);
//   // GET  -> 200 {"running":false,...}
//   // POST without the token -> 403 "forbidden"
//   // an endpoint error "POST only" -> 400 {"error":"POST only"}
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "console/endpoint.h"
#include "console/http.h"

namespace kelmot::console {

// The most of a request body that is ever read.
inline constexpr std::size_t kBodyLimit = 65536;

// Whether `given` equals `token`: same length, same bytes, compared in time that does not
// depend on where they differ. An empty `token` matches nothing.
bool tokenMatches(std::string_view given, std::string_view token);

// The body map for `bytes` (already cut at kBodyLimit): the members of the JSON object that
// begins the text after optional white space, when that object is complete; otherwise an
// empty object. Whatever follows the object is not examined; a repeated member keeps its last
// value; numbers become doubles (one too large for a double becomes null, the other members
// stay); bytes that are not valid UTF-8 and lone surrogate escapes read as U+FFFD. A body that
// begins with a byte-order mark does not begin with an object.
Json decodeBody(std::string_view bytes);

// One JSON value as the page receives it: compact, object members in ascending byte order of
// their keys, <, >, &, U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD, numbers
// with an integer value written without fraction or exponent. No line feed is added.
std::string encodeJson(const Json& value);

// A handler serving `endpoint`: the token check for POST (403 "forbidden" without calling the
// endpoint or reading the body), the body decoded for POST only, then the endpoint's result as
// JSON with 200 or its error as {"error": message} with 400, Content-Type "application/json".
// An error that carries a detail is also logged, once, as "<path>: " and its forLog() text;
// the detail never reaches the answer. Safe to call from several threads when `endpoint` is.
Handler jsonEndpoint(EndpointFunc endpoint, std::string token);

}  // namespace kelmot::console

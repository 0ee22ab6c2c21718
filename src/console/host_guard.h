// The host guard: the console answers only requests addressed to its own loopback address.
// A page on another site that makes the browser talk to 127.0.0.1 (or a name that an attacker
// points at it) names another host, so it is refused before any routing happens.
//
//   Handler guarded = hostOnly(routeTable, "47820");
//   // Host: 127.0.0.1:47820 reaches routeTable; Host: evil.example:47820 gets 403 "forbidden".
#pragma once

#include <string>

#include "console/http.h"

namespace kelmot::console {

// Whether `request` is addressed to the console: no repeated Host header, and the host the
// request names is "127.0.0.1:<port>" or "localhost:<port>" byte for byte. The host named is
// the target's own for a target in absolute form ("http://127.0.0.1:47820/api/status"), with
// or without a Host header beside it; otherwise the value of the one Host header, which must
// then be there.
bool hostAdmitted(const Request& request, const std::string& adminPort);

// A handler that refuses requests that are not hostAdmitted with the plain-text error
// "forbidden" (403, without any further header) and hands the others to `next`, adding
// X-Frame-Options "DENY" and Cache-Control "no-store" to whatever `next` answers. Safe to call
// from several threads when `next` is.
Handler hostOnly(Handler next, std::string adminPort);

}  // namespace kelmot::console

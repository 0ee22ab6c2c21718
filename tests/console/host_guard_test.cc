#include "console/host_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelmot::console {
namespace {

// Sets by hand the fields that describe the target, as nothing is parsed here. The path stays
// "/api/status" whatever the target says, since the guard is tested on the host alone.
Request requestFor(HeaderList headers, std::string target = "/api/status") {
  Request request;
  request.method = "GET";
  request.target = target;
  request.path = "/api/status";
  request.headers = std::move(headers);
  if (target.rfind("http", 0) == 0) {
    request.absoluteForm = true;
    const auto start = target.find("://") + 3;
    request.targetHost = target.substr(start, target.find('/', start) - start);
  }
  return request;
}

// Header names match in any case but the value must match exactly: "LOCALHOST", a trailing blank
// or a trailing dot is enough to be refused, and so is the IPv6 loopback address.
TEST(HostGuard, AdmitsOnlyTheConsolesOwnLoopbackNames) {
  struct Case {
    const char* name;
    HeaderList headers;
    std::string target;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"exact host", {{"Host", "127.0.0.1:47820"}}, "/api/status", true},
      {"header name in any case", {{"hOST", "127.0.0.1:47820"}}, "/api/status", true},
      {"wrong port", {{"Host", "127.0.0.1:47821"}}, "/api/status", false},
      {"no port", {{"Host", "127.0.0.1"}}, "/api/status", false},
      {"localhost", {{"Host", "localhost:47820"}}, "/api/status", true},
      {"localhost, wrong port", {{"Host", "localhost:47821"}}, "/api/status", false},
      {"LOCALHOST", {{"Host", "LOCALHOST:47820"}}, "/api/status", false},
      {"IPv6 loopback", {{"Host", "[::1]:47820"}}, "/api/status", false},
      {"another site", {{"Host", "evil.example:47820"}}, "/api/status", false},
      {"trailing blank", {{"Host", "127.0.0.1:47820 "}}, "/api/status", false},
      {"trailing dot", {{"Host", "127.0.0.1.:47820"}}, "/api/status", false},
      {"empty", {{"Host", ""}}, "/api/status", false},
      {"missing", {}, "/api/status", false},
      {"repeated",
       {{"Host", "127.0.0.1:47820"}, {"Host", "127.0.0.1:47820"}},
       "/api/status",
       false},
      {"absolute target, same host",
       {{"Host", "127.0.0.1:47820"}},
       "http://127.0.0.1:47820/api/status",
       true},
      {"absolute target, other host",
       {{"Host", "127.0.0.1:47820"}},
       "http://evil.example/api/status",
       false},
      {"absolute target, localhost",
       {{"Host", "127.0.0.1:47820"}},
       "http://localhost:47820/api/status",
       true},
      {"absolute target, localhost other port",
       {{"Host", "localhost:47820"}},
       "http://localhost:1/api/status",
       false},
      // HTTP/1.0 may send no Host header at all; the target then names the host alone.
      {"absolute target, no Host header", {}, "http://127.0.0.1:47820/api/status", true},
      {"absolute target, localhost, no Host header", {}, "http://localhost:47820/", true},
      {"absolute target, other host, no Host header", {}, "http://evil.example:47820/", false},
      {"absolute target, other port, no Host header", {}, "http://127.0.0.1:1/", false},
      {"absolute target names the console, Host another site",
       {{"Host", "evil.example:47820"}},
       "http://127.0.0.1:47820/api/status",
       true},
      {"absolute target names another site, Host the console",
       {{"Host", "localhost:47820"}},
       "http://evil.example:47820/api/status",
       false},
      {"absolute target, two Host headers",
       {{"Host", "127.0.0.1:47820"}, {"Host", "127.0.0.1:47820"}},
       "http://127.0.0.1:47820/api/status",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hostAdmitted(requestFor(c.headers, c.target), "47820"), c.admitted);
  }
}

// The count of calls shows that a refusal comes before the handler and not after it. The refusal
// has its own headers and lacks those the guard puts on admitted answers.
TEST(HostGuard, RefusesWithPlainForbiddenAndNeverCallsTheRoutes) {
  int calls = 0;
  Handler guarded = hostOnly(
      [&](const Request&) {
        ++calls;
        return Response{};
      },
      "47820");
  Response refused = guarded(requestFor({{"Host", "evil.example:47820"}}));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "forbidden\n");
  EXPECT_EQ(refused.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(refused.get("X-Frame-Options"));
  EXPECT_FALSE(refused.get("Cache-Control"));
  EXPECT_FALSE(refused.get("Access-Control-Allow-Origin"));
}

// The 403 here is the handler's own and still gets both headers, unlike the guard's refusal: what
// counts is that the request was admitted, not the status.
TEST(HostGuard, MarksEveryAdmittedAnswerNotFrameableNorCacheable) {
  for (int status : {200, 400, 403, 404}) {
    SCOPED_TRACE(status);
    Handler guarded = hostOnly(
        [status](const Request&) {
          Response r;
          r.status = status;
          // A weaker value set by the handler must be replaced, so the guard has to set its own
          // after the handler has returned.
          r.set("X-Frame-Options", "SAMEORIGIN");
          return r;
        },
        "47820");
    Response admitted = guarded(requestFor({{"Host", "127.0.0.1:47820"}}));
    EXPECT_EQ(admitted.status, status);
    EXPECT_EQ(admitted.get("X-Frame-Options"), "DENY");
    EXPECT_EQ(admitted.get("Cache-Control"), "no-store");
  }
}

}  // namespace
}  // namespace kelmot::console

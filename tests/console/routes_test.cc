/*
 * Sends requests straight to the handler that buildConsoleHandler returns, with no socket or
 * server in between. The fixture takes the program's route table and swaps its endpoints for ones
 * that echo their name and body, so an answer shows which route was reached and what it was
 * handed. Its send() supplies a Host that fits the configured port, which is why the refused-host
 * test builds its own request. The last two tests do without the fixture: one builds from a page
 * template that cannot be filled, the other asks answersAtOnce about bare requests.
 */
#include "console/routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "console/page.h"

namespace kelmot::console {
namespace {

constexpr char kToken[] = "00112233445566778899aabbccddeeff";

// Routes over endpoints that answer with their own name and what they were given.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program's own table, each endpoint replaced by one that answers with its name.
    std::vector<BoundRoute> routes;
    for (const Route& route : consoleRoutes()) {
      // The last path segment serves as the name: in "/api/status" the last slash is at 4, so the
      // text from 5 on, "status", is kept.
      const std::string name(route.path.substr(route.path.rfind('/') + 1));
      // The lambda copies name, because the loop's string is gone after each pass while the
      // handler lives as long as the fixture.
      routes.push_back({route.path, route.methods,
                        [name](const EndpointRequest&, const Json& body) -> Result<Json> {
                          Json answer = Json::object();
                          answer["endpoint"] = name;
                          answer["body"] = body;
                          return answer;
                        }});
    }
    auto built = buildConsoleHandler("<p>{{Version}}</p><script>const T = \"{{Token}}\";</script>",
                                     routes, ConsoleSettings{"47820", kToken, "1.0"});
    // A fatal failure in SetUp also keeps the test body from running, so no test calls an empty
    // handler_.
    ASSERT_TRUE(built) << built.error().message();
    handler_ = std::move(*built);
  }

  Response send(const std::string& method, const std::string& path, HeaderList extra = {},
                std::string body = "") {
    Request request;
    request.method = method;
    request.target = path;
    // Without a '?', find gives npos and the whole path stays. "/api/quit?x=1" becomes
    // "/api/quit", while target keeps the query.
    request.path = path.substr(0, path.find('?'));
    request.headers = {{"Host", "127.0.0.1:47820"}};
    request.headers.insert(request.headers.end(), extra.begin(), extra.end());
    // Shared, so that copies of the reader go on from the same remainder instead of each starting
    // the body afresh.
    auto rest = std::make_shared<std::string>(std::move(body));
    // Hands out at most limit bytes per call and then empty strings: a body of 10 bytes read with
    // a limit of 4 comes as 4, 4, 2, then nothing.
    request.bodyReader = [rest](std::size_t limit) {
      std::string piece = rest->substr(0, limit);
      rest->erase(0, piece.size());
      return piece;
    };
    return handler_(request);
  }

  Handler handler_;
};

TEST_F(RoutesTest, EachApiPathReachesItsEndpointExactly) {
  struct Case {
    const char* path;
    const char* endpoint;  // null: the page's 404
  };
  const std::vector<Case> cases = {
      {"/api/status", "status"},     {"/api/setup", "setup"},
      {"/api/set", "set"},           {"/api/backup", "backup"},
      {"/api/folder", "folder"},     {"/api/quit?x=1", "quit"},
      {"/api/status?now", "status"}, {"/api/status/", nullptr},
      {"/API/STATUS", nullptr},      {"/api/", nullptr},
      {"/api//status", nullptr},     {"/index.html", nullptr},
      {"/api/statusx", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // POST with the token satisfies every endpoint, so a 404 here can only come from the path.
    Response response = send("POST", c.path, {{"X-Kelmot-Token", kToken}});
    if (c.endpoint) {
      EXPECT_EQ(response.status, 200);
      // Compared byte for byte: "body" precedes "endpoint" although it was set second, an absent
      // body arrives as {}, and a newline ends the answer.
      EXPECT_EQ(response.body, std::string("{\"body\":{},\"endpoint\":\"") + c.endpoint + "\"}\n");
    } else {
      EXPECT_EQ(response.status, 404);
      EXPECT_EQ(response.body, "404 page not found\n");
    }
    EXPECT_EQ(response.get("X-Frame-Options"), "DENY");
    EXPECT_EQ(response.get("Cache-Control"), "no-store");
  }
}

TEST_F(RoutesTest, StatusNeedsTheTokenOnlyForPost) {
  EXPECT_EQ(send("GET", "/api/status").status, 200);
  Response refused = send("POST", "/api/status");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "forbidden\n");
  EXPECT_EQ(refused.get("X-Frame-Options"), "DENY");
  // The header name is in lower case here, so this also pins that its case does not matter.
  Response admitted =
      send("POST", "/api/status", {{"x-kelmot-token", kToken}}, "{\"ignored\":true}");
  EXPECT_EQ(admitted.status, 200);
  EXPECT_EQ(admitted.body, "{\"body\":{\"ignored\":true},\"endpoint\":\"status\"}\n");
}

TEST_F(RoutesTest, TheEndpointsThatActTakeOnlyPostAndStatusAnyMethod) {
  for (const char* path : {"/api/setup", "/api/set", "/api/backup", "/api/folder", "/api/quit"}) {
    SCOPED_TRACE(path);
    // No token is sent, yet the answer is 400 and not 403: the method is judged before the token.
    Response response = send("GET", path);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, "{\"error\":\"POST only\"}\n");
  }
  Response status = send("PUT", "/api/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "{\"body\":{},\"endpoint\":\"status\"}\n");
}

TEST_F(RoutesTest, ThePageIsServedForAnyMethodWithItsPolicy) {
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    // The page is what carries the token to the browser, so it has to be served without one, even
    // for POST.
    Response page = send(method, "/", {}, "{\"a\":1}");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, std::string("<p>1.0</p><script>const T = \"") + kToken + "\";</script>");
    EXPECT_EQ(page.get("Content-Security-Policy"), kPagePolicy);
    EXPECT_EQ(page.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(page.get("X-Frame-Options"), "DENY");
    EXPECT_EQ(page.get("Cache-Control"), "no-store");
  }
}

TEST_F(RoutesTest, OnlyThePageCarriesThePolicyAndNothingSetsCookiesOrCors) {
  // The page must stay first, as the loop expects the policy at index 0 and nowhere else.
  const std::vector<Response> answers = {send("GET", "/"), send("GET", "/api/status"),
                                         send("GET", "/nope"), send("POST", "/api/set"),
                                         send("GET", "/api/quit")};
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].get("Content-Security-Policy").has_value(), i == 0);
    for (const auto& [name, value] : answers[i].headers) {
      EXPECT_FALSE(headerNameEquals(name, "Set-Cookie"));
      // rfind with position 0 matches only at the start, so this is a prefix test; 0 would mean
      // the name begins with "Access-Control-".
      EXPECT_NE(name.rfind("Access-Control-", 0), 0u) << name;
    }
  }
}

TEST_F(RoutesTest, ARefusedHostGetsNoRoutingAndNoMarks) {
  Request request;
  request.method = "GET";
  request.path = std::string(1, '/');  // GCC 12 warns wrongly on a one-character literal here
  // The port is the configured one, so the host name alone causes the refusal.
  request.headers = {{"Host", "evil.example:47820"}};
  Response refused = handler_(request);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "forbidden\n");
  // A 403 for a missing token does carry X-Frame-Options; its absence here shows that the host is
  // checked before the marks are added.
  EXPECT_FALSE(refused.get("X-Frame-Options"));
  EXPECT_FALSE(refused.get("Cache-Control"));
}

TEST(Routes, FailWhenThePageCannotBePrepared) {
  // With no routes given, the unknown placeholder is all that can make the build fail.
  auto built =
      buildConsoleHandler("<p>{{Secret}}</p>", {}, ConsoleSettings{"47820", kToken, "1.0"});
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().message().find("ui.html"), std::string::npos);
}

TEST(AnswersAtOnce, OnlyPostsToTheEndpointsThatActMayWait) {
  const struct {
    const char* method;
    const char* path;
    bool atOnce;
  } cases[] = {
      {"GET", "/", true},
      {"POST", "/", true},
      {"GET", "/api/status", true},
      {"POST", "/api/status", true},
      {"GET", "/api/setup", true},  // answered "POST only" at once
      {"POST", "/api/setup", false},
      {"POST", "/api/set", false},
      {"POST", "/api/backup", false},
      {"POST", "/api/folder", false},
      {"POST", "/api/quit", false},
      {"GET", "/api/health", false},  // its probes wait, whatever the method
      {"POST", "/api/health", false},
      {"POST", "/api/fix", false},
      {"GET", "/api/fix", true},       // answered "POST only" at once
      {"post", "/api/backup", true},   // not POST: "POST only"
      {"POST", "/api/backup/", true},  // 404
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Request request;
    request.method = c.method;
    request.path = c.path;
    // serve() takes a predicate of this shape and handles the requests it accepts on the serving
    // thread, where an endpoint that waits would hold up that thread.
    EXPECT_EQ(answersAtOnce(request), c.atOnce);
  }
}

}  // namespace
}  // namespace kelmot::console

// Request bodies built to hurt: JSON nested as deep as the body limit allows, in each place an
// endpoint reads a value. The program must answer and go on serving; a connection thread that
// recursed once per level would run out of stack and take the whole program down.
#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"
#include "server_fixture.h"

namespace kelmot::e2e {
namespace {

// `{"<key>":[[[...]]]...}` filling the 65,536 bytes the console reads, after `prefix` members.
std::string deepBody(const std::string& prefix, const std::string& key, char open, char close) {
  const std::string head = "{" + prefix + "\"" + key + "\":";
  const std::size_t depth = (65536 - head.size() - 1) / 2;
  std::string body = head;
  body.append(depth, open);
  body.append(depth, close);
  body += "}";
  return body;
}

TEST(DeepBodies, DoNotBringTheConsoleDown) {
  ServerFixture server;
  ASSERT_TRUE(server.start({"--background"}));
  ASSERT_TRUE(server.waitUntilServing()) << server.output();

  struct Case {
    const char* name;
    const char* path;
    std::string body;
    int status;
  } cases[] = {
      // The email is wrong, so the setup stops at its checks, after the form has been read.
      {"setup password of nested lists", "/api/setup",
       deepBody(R"("name":"Ann","email":"not an email",)", "password", '[', ']'), 400},
      {"setup name of nested lists", "/api/setup",
       deepBody(R"("email":"not an email",)", "name", '[', ']'), 400},
      {"settings of nested lists", "/api/set", deepBody("", "keepAwake", '[', ']'), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.body.size(), 65536u);
    auto answer = server.postWithToken(c.path, c.body);
    if (!answer) {
      auto ended = server.waitForExit(std::chrono::seconds(5));
      FAIL() << answer.error().message() << "; the program "
             << (ended ? "ended: " + platform::exitText(*ended) : std::string("still runs"));
    }
    EXPECT_EQ(answer->status, c.status) << answer->body;
    ASSERT_FALSE(server.waitForExit(std::chrono::milliseconds(0)))
        << "the program ended: " << server.output();
    auto status = server.get("/api/status");
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->status, 200);
  }
}

}  // namespace
}  // namespace kelmot::e2e

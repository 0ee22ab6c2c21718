/*
 * Checks sendHttpRequest over real loopback sockets, from the request a server receives to the
 * answer or error text the caller gets. TinyServer runs the console's own server on a second
 * thread and records the latest request under a mutex; a test reads that record once the client
 * has its answer. The refused and unanswered connections need just a claimed listener that is
 * dropped or left idle. The body-reading cases use a FakeBox instead, because it can announce more
 * than it sends, stall or stay silent.
 */
#include "app/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "console/server.h"
#include "fake_box.h"

namespace kelmot::app {
namespace {

using namespace std::chrono_literals;
using console::ConsoleListener;
using console::Request;
using console::Response;

// A small server on a free loopback port that records the request and answers as told.
class TinyServer {
 public:
  explicit TinyServer(console::Handler answer) {
    // Port "0" lets the system pick a free one. The port is claimed before the constructor
    // returns, so a client may connect at once, even if the thread hasn't begun to serve.
    auto listener = ConsoleListener::claim("0");
    EXPECT_TRUE(listener);
    // The port and the closer must be taken now: the thread's capture below moves the listener
    // away, and afterwards close_ is what the destructor has to end serving.
    port_ = listener->port();
    close_ = listener->closer();
    // Started in the constructor's body rather than its initializer list, because the handler uses
    // mu_ and seen_, which are declared after thread_ and so are built later.
    thread_ = std::thread([this, l = std::move(*listener), answer = std::move(answer)]() mutable {
      (void)console::serve(
          std::move(l), env_,
          [this, answer](const Request& request) {
            // The record outlives the exchange, so the copy drops its bodyReader; the body is read
            // through the original request and kept apart as text.
            Request copy = request;
            copy.bodyReader = nullptr;
            std::string body = request.readBody(1 << 20);
            // Taken after the body has been read, so a slow sender doesn't block seen(). The
            // record is complete before the answer goes out, and the answer function runs with mu_
            // held, so it must not call seen() or seenBody().
            MutexLock lock(mu_);
            seen_ = copy;
            seenBody_ = body;
            return answer(request);
          },
          10s);
    });
  }
  ~TinyServer() {
    // Closing has to come before join(), which waits for serve() to return. Without the join,
    // destroying a running std::thread would end the program.
    close_();
    thread_.join();
  }
  const std::string& port() const { return port_; }
  // Returns a copy, so the caller can look at it without the lock. Until a request has come it is
  // a default Request.
  Request seen() {
    MutexLock lock(mu_);
    return seen_;
  }
  std::string seenBody() {
    MutexLock lock(mu_);
    return seenBody_;
  }

 private:
  app::SystemEnv env_;
  std::string port_;
  std::function<void()> close_;
  std::thread thread_;
  Mutex mu_;
  Request seen_ GUARDED_BY(mu_);
  std::string seenBody_ GUARDED_BY(mu_);
};

TEST(HttpClient, SendsTheRequestAndReadsTheWholeAnswer) {
  TinyServer server([](const Request&) {
    Response r;
    r.status = 201;
    // Two Set-Cookie fields show that repeated headers are kept and that header() gives the first,
    // whatever the case of the name asked for.
    r.headers = {
        {"Set-Cookie", "session=abc; Path=/"}, {"Set-Cookie", "other=1"}, {"X-Note", "made"}};
    r.body = "created\n";
    return r;
  });
  auto answer = sendHttpRequest("POST", "127.0.0.1", server.port(), "/api/users?x=1",
                                {{"Content-Type", "application/json"}, {"Cookie", "s=1"}},
                                "{\"email\":\"a@b.c\"}", 5s);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, "created\n");
  EXPECT_EQ(answer->header("set-cookie"), "session=abc; Path=/");
  EXPECT_TRUE(answer->hasHeader("X-NOTE"));
  EXPECT_FALSE(answer->hasHeader("X-Missing"));
  // A missing header reads as an empty string, so hasHeader() is what tells missing from empty.
  EXPECT_EQ(answer->header("X-Missing"), "");

  const Request seen = server.seen();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/users?x=1");
  EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + server.port());
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("Cookie"), "s=1");
  EXPECT_EQ(seen.header("Content-Length"), "17");
  EXPECT_EQ(server.seenBody(), "{\"email\":\"a@b.c\"}");
}

TEST(HttpClient, DoesNotFollowRedirects) {
  TinyServer server([](const Request&) {
    Response r;
    r.status = 302;
    r.set("Location", "/elsewhere");
    return r;
  });
  auto answer = sendHttpRequest("GET", "127.0.0.1", server.port(), "/api/server", {}, "", 5s);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 302);
  // The server keeps the latest request, so a followed redirect would show /elsewhere here.
  EXPECT_EQ(server.seen().path, "/api/server");
}

TEST(HttpClient, ReportsARefusedConnectionInTheTransportsWords) {
  std::string port;
  {
    // The listener lives for this block alone. Its end releases the port, so the later connection
    // finds nobody listening.
    auto listener = ConsoleListener::claim("0");
    ASSERT_TRUE(listener);
    port = listener->port();
  }
  auto answer = sendHttpRequest("POST", "127.0.0.1", port, "/api/users", {}, "{}", 5s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "Post \"http://127.0.0.1:" + port +
                                          "/api/users\": dial tcp 127.0.0.1:" + port +
                                          ": connect: connection refused");
}

TEST(HttpClient, GivesUpWhenTheAnswerDoesNotComeInTime) {
  // The system accepts connections into the listener's queue, but nobody ever answers.
  auto listener = ConsoleListener::claim("0");
  ASSERT_TRUE(listener);
  // The connection itself succeeds, so the 300 ms run out while waiting for headers, which is the
  // case the expected message names.
  auto answer = sendHttpRequest("GET", "127.0.0.1", listener->port(), "/api/server", {}, "", 300ms);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(),
            "Get \"http://127.0.0.1:" + listener->port() +
                "/api/server\": context deadline exceeded (Client.Timeout "
                "exceeded while awaiting headers)");
}

TEST(HttpClient, ReadsAsMuchOfTheBodyAsTheCallerChoosesForTheStatus) {
  using Answer = testing::FakeBox::Answer;
  using enum BodyReading;
  // A case that announces 100 bytes but sends 3 is cut short when the box closes, or stalls until
  // the timeout when hold is set. The body field is compared just for cases with ok set.
  struct Case {
    const char* name;
    Answer answer;
    BodyReading reading;
    bool ok;
    std::string body;
  } cases[] = {
      {"whole body", {.status = 404, .body = "gone"}, kWhole, true, "gone"},
      {"whole body cut short fails",
       {.status = 404, .body = "abc", .announced = 100},
       kWhole,
       false,
       ""},
      {"whole body stalled fails",
       {.status = 404, .body = "abc", .announced = 100, .hold = true},
       kWhole,
       false,
       ""},
      {"unread body", {.status = 404, .body = "gone"}, kUnread, true, ""},
      {"unread body cut short",
       {.status = 404, .body = "abc", .announced = 100},
       kUnread,
       true,
       ""},
      {"unread body stalled",
       {.status = 200, .body = "abc", .announced = 100, .hold = true},
       kUnread,
       true,
       ""},
      {"what comes of a whole body", {.status = 500, .body = "oops"}, kWhatComes, true, "oops"},
      {"what comes of a cut body",
       {.status = 500, .body = "abc", .announced = 100},
       kWhatComes,
       true,
       "abc"},
      {"what comes of a stalled body",
       {.status = 500, .body = "abc", .announced = 100, .hold = true},
       kWhatComes,
       true,
       "abc"},
      {"no status line at all", {.silent = true}, kUnread, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeBox box;
    box.script("/x", c.answer);
    int seenStatus = 0;
    auto answer =
        sendHttpRequest("GET", "127.0.0.1", box.port(), "/x", {}, "", 500ms, [&](int status) {
          seenStatus = status;
          return c.reading;
        });
    ASSERT_EQ(answer.ok(), c.ok) << (answer ? answer->body : answer.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(seenStatus, c.answer.status);
    EXPECT_EQ(answer->status, c.answer.status);
    EXPECT_EQ(answer->body, c.body);
  }
}

}  // namespace
}  // namespace kelmot::app

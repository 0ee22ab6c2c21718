#include "console/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/log.h"
#include "base/mutex.h"
#include "console/host_guard.h"
#include "console/json_endpoint.h"
#include "console/request_reader.h"
#include "latch.h"
#include "log_capture.h"
#include "loopback_client.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "proc_reader.h"
#include "tcp_sockets.h"
#include "wait_for.h"

namespace kelmot::console {
namespace {

using namespace std::chrono_literals;
using kelmot::testing::LoopbackClient;

// Serves a handler on a fresh listener at a port the system picks, on a thread of its own.
class ServerTest : public ::testing::Test {
 protected:
  void start(Handler handler, std::chrono::seconds limit = 10s, std::size_t cap = kMaxConnections,
             std::function<bool(const Request&)> quick = nullptr) {
    auto listener = ConsoleListener::claim("0");
    ASSERT_TRUE(listener) << listener.error().message();
    port_ = listener->port();
    close_ = listener->closer();
    thread_ = std::thread([this, l = std::move(*listener), handler = std::move(handler), limit, cap,
                           quick = std::move(quick)]() mutable {
      serving_ = std::this_thread::get_id();
      ended_ =
          serve(std::move(l), env_, std::move(handler), limit, cap, std::move(quick)).message();
    });
  }

  void TearDown() override {
    if (thread_.joinable()) {
      close_();
      thread_.join();
    }
  }

  app::SystemEnv env_;
  std::string port_;
  std::function<void()> close_;
  std::thread thread_;
  std::atomic<std::thread::id> serving_{};
  std::string ended_;
};

Response text(std::string body) {
  Response r;
  r.set("Content-Type", "text/plain");
  r.body = std::move(body);
  return r;
}

// The adapter over an endpoint that answers with the body it was given.
Handler echoBody() {
  return jsonEndpoint([](const EndpointRequest&, const Json& body) -> Result<Json> { return body; },
                      "tok");
}

TEST_F(ServerTest, ServesRequestsOfAConnectionOneAfterAnother) {
  start([](const Request& request) {
    return text(request.method + " " + request.path + " " + request.target);
  });
  LoopbackClient client(port_);
  ASSERT_TRUE(client.connected());
  // Two requests sent at once: the second waits in the connection until the first is answered.
  ASSERT_TRUE(
      client.send("GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\nPOST /b HTTP/1.1\r\nHost: "
                  "h\r\nContent-Length: 0\r\n\r\n"));
  auto first = client.readAnswer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "GET /a /a?x=1");
  EXPECT_FALSE(first->header("Connection"));
  auto second = client.readAnswer();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "POST /b /b");

  ASSERT_TRUE(
      client.send("GET http://127.0.0.1:1/c?q HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  auto third = client.readAnswer();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, "GET /c http://127.0.0.1:1/c?q");
  EXPECT_EQ(third->header("Connection"), "close");
  EXPECT_TRUE(client.closedWithin(5s));
}

// HTTP/1.0 needs no Host header: a client that names the console in an absolute target is
// served without one, and one that names no host at all is refused.
TEST_F(ServerTest, TheHostGuardTakesTheAbsoluteTargetsHostWithoutAHostHeader) {
  start(hostOnly([](const Request& request) { return text("served " + request.path); }, "47820"));
  struct Case {
    const char* requestLine;
    int status;
  };
  const Case cases[] = {
      {"GET http://127.0.0.1:47820/api/status HTTP/1.0", 200},
      {"GET http://localhost:47820/api/status HTTP/1.0", 200},
      {"GET http://evil.example:47820/api/status HTTP/1.0", 403},
      {"GET /api/status HTTP/1.0", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requestLine);
    LoopbackClient client(port_);
    ASSERT_TRUE(client.send(std::string(c.requestLine) + "\r\n\r\n"));
    auto answer = client.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer->body, "served /api/status");
    }
  }
}

TEST_F(ServerTest, HandsTheHandlerTheHeadersAndTheAbsoluteTargetsHost) {
  start([](const Request& request) {
    std::string seen = request.targetHost + "|" + (request.absoluteForm ? "abs" : "origin");
    for (const auto& [name, value] : request.headers) seen += "|" + name + "=" + value;
    return text(seen);
  });
  LoopbackClient client(port_);
  ASSERT_TRUE(
      client.send("GET http://127.0.0.1:47820/x HTTP/1.1\r\nHost: 127.0.0.1:47820\r\nX-A: "
                  "1\r\nx-a: 2\r\n\r\n"));
  auto answer = client.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "127.0.0.1:47820|abs|Host=127.0.0.1:47820|X-A=1|x-a=2");
}

TEST_F(ServerTest, ServesConnectionsAtTheSameTime) {
  kelmot::testing::Latch released;
  start([&](const Request& request) {
    if (request.path == "/release") {
      released.open();
      return text("released");
    }
    // Held until another connection's request arrives: a server that served one connection
    // at a time would never get there.
    return text(released.waitFor(10s) ? "went on" : "timed out");
  });
  LoopbackClient waiting(port_);
  ASSERT_TRUE(waiting.send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
  LoopbackClient releasing(port_);
  ASSERT_TRUE(releasing.send("GET /release HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto releasedAnswer = releasing.readAnswer();
  ASSERT_TRUE(releasedAnswer);
  EXPECT_EQ(releasedAnswer->body, "released");
  auto waited = waiting.readAnswer();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->body, "went on");
}

TEST_F(ServerTest, DropsAClientThatStallsInItsHeader) {
  start([](const Request&) { return text("never"); }, 1s);
  // The server's limit runs from the connection's start, which comes after this moment
  // however the threads are scheduled, so the connection cannot end before it has passed.
  const auto start = std::chrono::steady_clock::now();
  LoopbackClient client(port_);
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: 127.0."));
  EXPECT_TRUE(client.closedWithin(30s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(client.pending(), "");
}

// An endpoint handed part of a body would act on a request nobody made: "{}" read from a
// cut-off object, say. Whatever cuts a body short, the handler never runs and nothing is
// answered.
TEST_F(ServerTest, NeverHandlesARequestWhoseBodyDidNotArriveWhole) {
  std::atomic<int> handled{0};
  start(
      [&](const Request& request) {
        ++handled;
        return text(request.readBody(kRequestBodyLimit));
      },
      1s);
  const std::string head = "POST /api/set HTTP/1.1\r\nHost: h\r\n";
  struct Case {
    const char* name;
    std::string sent;
    bool clientCloses;  // the client shuts its side after sending, instead of stalling
  };
  const std::vector<Case> cases = {
      {"an object cut off by the time limit", head + "Content-Length: 40\r\n\r\n{\"reports\":true}",
       false},
      {"a whole object, the declared rest missing at the limit",
       head + "Content-Length: 200000\r\n\r\n{\"reports\":true}" + std::string(70000, ' '), false},
      {"a chunked body without its last chunk at the limit",
       head + "Transfer-Encoding: chunked\r\n\r\n10\r\n{\"reports\":true}\r\n", false},
      {"the client closes within the body", head + "Content-Length: 40\r\n\r\n{\"reports\":true}",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the connection starts, as the server's limit is counted from that start.
    const auto connecting = std::chrono::steady_clock::now();
    LoopbackClient client(port_);
    ASSERT_TRUE(client.send(c.sent));
    if (c.clientCloses) {
      boost::system::error_code ignored;
      client.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    }
    EXPECT_TRUE(client.closedWithin(30s));
    EXPECT_EQ(client.pending(), "");
    if (!c.clientCloses) {
      EXPECT_GE(std::chrono::steady_clock::now() - connecting, 1s);
    }
  }
  EXPECT_EQ(handled, 0);

  // The same requests sent whole are handled.
  LoopbackClient whole(port_);
  ASSERT_TRUE(whole.send(head + "Content-Length: 16\r\n\r\n{\"reports\":true}"));
  auto answer = whole.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "{\"reports\":true}");
  EXPECT_EQ(handled, 1);
}

TEST_F(ServerTest, AnswersABodyThatBreaksItsChunkingWith400WithoutHandlingIt) {
  std::atomic<int> handled{0};
  start([&](const Request&) {
    ++handled;
    return text("handled");
  });
  LoopbackClient client(port_);
  ASSERT_TRUE(
      client.send("POST /api/set HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5\r\n{\"a\":\r\nzz\r\n1}\r\n0\r\n\r\n"));
  auto answer = client.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_TRUE(client.closedWithin(5s));
  EXPECT_EQ(handled, 0);
}

TEST_F(ServerTest, AConnectionThatSendsNothingIsDroppedToo) {
  start([](const Request&) { return text("never"); }, 1s);
  LoopbackClient client(port_);
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(client.closedWithin(8s));
}

TEST_F(ServerTest, DiscardsASmallUnreadBodyAndKeepsTheConnection) {
  start([](const Request& request) { return text(request.path); });
  LoopbackClient client(port_);
  ASSERT_TRUE(client.send(
      "POST /one HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world"
      "POST /two HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
      "GET /three HTTP/1.1\r\nHost: h\r\n\r\n"));
  for (const char* path : {"/one", "/two", "/three"}) {
    SCOPED_TRACE(path);
    auto answer = client.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, path);
  }
}

// The peak memory of this process in kilobytes, or -1 where the system does not say.
long peakMemoryKb() { return kelmot::testing::statusNumber(0, "VmHWM"); }

TEST_F(ServerTest, AnswersAHugeBodyWithoutKeepingIt) {
  // The answer comes once the whole body has arrived, within the request's time limit; that
  // is longer here than the program's, since a slow machine (or Wine) takes its time over 50 MB.
  start(echoBody(), 120s);
  const long before = peakMemoryKb();
  LoopbackClient client(port_);
  constexpr std::size_t kTotal = 50u << 20;
  const std::string object = "{\"a\":\"b\"}";
  ASSERT_TRUE(
      client.send("POST /api HTTP/1.1\r\nHost: h\r\nX-Kelmot-Token: tok\r\nContent-Length: " +
                  std::to_string(kTotal) + "\r\n\r\n" + object));

  // Keep sending spaces while reading the answer, as a client would.
  const std::string spaces(1 << 20, ' ');
  std::size_t sent = object.size();
  bool sending = true;
  std::function<void()> sendMore = [&] {
    const std::size_t n = std::min(spaces.size(), kTotal - sent);
    if (n == 0) {
      sending = false;
      return;
    }
    boost::asio::async_write(client.socket(), boost::asio::buffer(spaces.data(), n),
                             [&](const boost::system::error_code& ec, std::size_t written) {
                               sent += written;
                               if (ec) {
                                 sending = false;
                                 return;
                               }
                               sendMore();
                             });
  };
  sendMore();
  auto answer = client.readAnswer(120s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "{\"a\":\"b\"}\n");
  EXPECT_EQ(answer->header("Connection"), "close");
  if (before > 0) {
    EXPECT_LT(peakMemoryKb() - before, 30 * 1024) << "the body was kept in memory";
  }
}

TEST_F(ServerTest, AnswersHeadWithoutABody) {
  start([](const Request&) { return text("twelve bytes"); });
  LoopbackClient client(port_);
  ASSERT_TRUE(client.send("HEAD / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto head = client.readAnswer();
  ASSERT_TRUE(head);
  // readAnswer read Content-Length bytes for the HEAD answer: they must be the GET's header.
  EXPECT_EQ(head->header("Content-Length"), "12");
  EXPECT_EQ(head->body.rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(ServerTest, AnswersAnUnreadableRequestWith400AndCloses) {
  start([](const Request&) { return text("never"); });
  LoopbackClient client(port_);
  ASSERT_TRUE(client.send("NOT HTTP AT ALL\r\n\r\n"));
  auto answer = client.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_TRUE(client.closedWithin(5s));
  EXPECT_EQ(client.pending(), "400 Bad Request");
}

// A header field longer than one field may be, within the header's limit, is answered as a
// header too large is, and is no fault of the server's.
TEST_F(ServerTest, AnswersAFieldPastTheFieldLimitWith431AndCloses) {
  kelmot::testing::LogCapture log;
  std::atomic<int> handled{0};
  start([&](const Request&) {
    ++handled;
    return text("handled");
  });
  for (const std::string& field :
       {"X-Big: " + std::string(kFieldBytes + 1, 'a'), std::string(kFieldBytes + 1, 'X') + ": 1"}) {
    SCOPED_TRACE(field.substr(0, 8));
    LoopbackClient client(port_);
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: h\r\n" + field + "\r\n\r\n"));
    auto answer = client.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 431);
    EXPECT_TRUE(client.closedWithin(30s));
  }
  // The server goes on, and a field as long as the limit is served.
  LoopbackClient client(port_);
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(kFieldBytes, 'a') +
                          "\r\n\r\n"));
  auto answer = client.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "handled");
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(log.count("unexpected error"), 0) << log.text();
}

TEST_F(ServerTest, AHandlerThatThrowsCostsOnlyItsConnection) {
  start([](const Request& request) -> Response {
    if (request.path == "/throw") throw std::runtime_error("boom");
    return text("fine");
  });
  LoopbackClient bad(port_);
  ASSERT_TRUE(bad.send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(bad.closedWithin(5s));
  LoopbackClient good(port_);
  ASSERT_TRUE(good.send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto answer = good.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "fine");
}

TEST_F(ServerTest, ServeEndsWithAnErrorWhenItsListenerCloses) {
  start([](const Request&) { return text("x"); });
  const std::string port = port_;
  close_();
  thread_.join();
  EXPECT_EQ(ended_.rfind("accept tcp 127.0.0.1:" + port + ": ", 0), 0u) << ended_;
  LoopbackClient late(port);
  EXPECT_FALSE(late.connected());
}

TEST_F(ServerTest, AnswersQuickRequestsOnTheServingThreadAndTheRestOnWorkers) {
  Mutex mu;
  std::vector<std::pair<std::string, std::thread::id>> seen;
  start(
      [&](const Request& request) {
        MutexLock lock(mu);
        seen.emplace_back(request.path, std::this_thread::get_id());
        return text(request.path);
      },
      10s, kMaxConnections, [](const Request& request) { return request.path == "/quick"; });
  LoopbackClient client(port_);
  ASSERT_TRUE(
      client.send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\nGET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(client.readAnswer());
  ASSERT_TRUE(client.readAnswer());
  MutexLock lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "/quick");
  EXPECT_EQ(seen[0].second, serving_.load());
  EXPECT_EQ(seen[1].first, "/slow");
  EXPECT_NE(seen[1].second, serving_.load());
}

TEST_F(ServerTest, RefusesABodyFramedByAnythingButChunked) {
  std::atomic<int> handled{0};
  start([&](const Request&) {
    ++handled;
    return text("handled");
  });
  const std::string cases[] = {
      "Transfer-Encoding: identity\r\n",
      "Transfer-Encoding: xchunked\r\n",
      "Transfer-Encoding: chunked, gzip\r\n",
      "Transfer-Encoding: gzip, chunked\r\n",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
  };
  for (const std::string& framing : cases) {
    SCOPED_TRACE(framing);
    LoopbackClient client(port_);
    // Read as a request without a body, the rest would be served as a request of its own.
    ASSERT_TRUE(client.send("POST /a HTTP/1.1\r\nHost: h\r\n" + framing + "\r\n" +
                            "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto answer = client.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_TRUE(client.closedWithin(5s));
    EXPECT_EQ(client.pending(), "400 Bad Request");
  }
  EXPECT_EQ(handled, 0);
}

// A connection that has sent the start of a header and then stops.
std::unique_ptr<LoopbackClient> openStalled(const std::string& port) {
  auto client = std::make_unique<LoopbackClient>(port);
  EXPECT_TRUE(client->send("GET /stalled HTTP/1.1\r\nHost"));
  return client;
}

TEST_F(ServerTest, AtTheCapTheConnectionThatWaitedLongestMakesRoom) {
  start([](const Request& request) { return text(request.path); }, 10s, 3);
  auto first = openStalled(port_);
  auto second = openStalled(port_);
  auto third = openStalled(port_);

  // A fourth client is served; the first stalled one went to make room for it.
  LoopbackClient fourth(port_);
  ASSERT_TRUE(fourth.send("GET /fourth HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto answer = fourth.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "/fourth");
  EXPECT_TRUE(first->closedWithin(5s));

  // The fourth has completed a request since the second and third began theirs, so the next
  // newcomer costs the second.
  LoopbackClient fifth(port_);
  ASSERT_TRUE(fifth.send("GET /fifth HTTP/1.1\r\nHost: h\r\n\r\n"));
  answer = fifth.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "/fifth");
  EXPECT_TRUE(second->closedWithin(5s));

  // The third was kept all along: it can still finish its request.
  ASSERT_TRUE(third->send(": h\r\n\r\n"));
  answer = third->readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "/stalled");
}

TEST_F(ServerTest, AConnectionWhoseHandlerRunsIsNotClosedToMakeRoom) {
  kelmot::testing::Latch entered, released;
  start(
      [&](const Request& request) {
        if (request.path != "/slow") return text(request.path);
        entered.open();
        released.waitFor(10s);
        return text("slow done");
      },
      10s, 2);
  LoopbackClient slow(port_);
  ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(entered.waitFor(5s));
  auto stalled = openStalled(port_);
  LoopbackClient newcomer(port_);
  ASSERT_TRUE(newcomer.send("GET /new HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto answer = newcomer.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "/new");
  // The slow one came first but is at work; the stalled one made room.
  EXPECT_TRUE(stalled->closedWithin(5s));
  released.open();
  answer = slow.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "slow done");
}

// Measured on Linux only. Under Wine a Windows program can read the host's /proc, but its
// sockets are the wineserver's descriptors, not its own; and Wine reads its TCP table, which
// the account check asks once per connection, from the host's socket lists, slowly enough
// that a hundred connections made at once delay the next one by seconds.
#if !defined(_WIN32)
TEST_F(ServerTest, AStalledConnectionCostsItsSocketAndNoThread) {
  if (kelmot::testing::countEntries(0, "fd") < 0) GTEST_SKIP() << "no /proc here";
  start([](const Request& request) { return text(request.path); });
  {
    // One request first, so a worker exists before counting.
    LoopbackClient warm(port_);
    ASSERT_TRUE(warm.send("GET /warm HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(warm.readAnswer());
    ASSERT_TRUE(warm.closedWithin(5s));
  }
  // The clients share one io_context, so each holds just its socket here; the context's own
  // descriptors are made before counting.
  boost::asio::io_context io;
  {
    boost::asio::ip::tcp::socket first(io);
    first.open(boost::asio::ip::tcp::v4());
  }
  const long threads = kelmot::testing::countEntries(0, "task");
  const long descriptors = kelmot::testing::countEntries(0, "fd");
  constexpr long kStalled = 100;
  std::vector<boost::asio::ip::tcp::socket> stalled;
  const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"),
                                          static_cast<unsigned short>(std::stoi(port_)));
  for (long i = 0; i < kStalled; ++i) {
    stalled.emplace_back(io);
    boost::system::error_code ec;
    stalled.back().connect(at, ec);
    ASSERT_FALSE(ec) << ec.message();
    boost::asio::write(stalled.back(),
                       boost::asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost")), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  // Each stalled connection holds the client's socket here and the server's: two in all.
  EXPECT_TRUE(kelmot::testing::waitFor(
      [&] { return kelmot::testing::countEntries(0, "fd") >= descriptors + 2 * kStalled; }, 5s));
  EXPECT_EQ(kelmot::testing::countEntries(0, "fd"), descriptors + 2 * kStalled);
  EXPECT_LE(kelmot::testing::countEntries(0, "task"), threads);

  // And the server still answers at once.
  LoopbackClient other(port_);
  ASSERT_TRUE(other.send("GET /other HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto answer = other.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "/other");
}
#endif  // !defined(_WIN32)

TEST_F(ServerTest, AbortingTheConnectionsLeavesNothingOnThePort) {
  if (!kelmot::testing::tcpStatesOnLocalPort("1")) GTEST_SKIP() << "no /proc/net/tcp here";
  start([](const Request& request) { return text(request.path); });
  // One connection in the middle of a header, and a browser's kept-alive connection after an
  // answer. Connections are taken in the order they came, so once the later one is answered the
  // stalled one is the server's too, not still waiting to be taken.
  auto stalled = openStalled(port_);
  LoopbackClient kept(port_);
  ASSERT_TRUE(kept.send("GET /kept HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(kept.readAnswer());

  abortConsoleConnections();
  EXPECT_TRUE(kept.closedWithin(5s));
  EXPECT_TRUE(stalled->closedWithin(5s));
  // Closed gracefully, the server's ends would wait in FIN_WAIT or TIME_WAIT and keep an
  // exclusive claim of the port from succeeding.
  const auto states = kelmot::testing::tcpStatesOnLocalPort(port_);
  ASSERT_TRUE(states);
  std::string listed;
  for (const auto& state : *states) listed += kelmot::testing::tcpStateName(state) + " ";
  EXPECT_TRUE(states->empty()) << listed;
  EXPECT_TRUE(ConsoleListener::claim(port_));
  // Serve stays put (the program is about to exit, and its return would mean a failure)
  // until the listener's closer lets it go.
  EXPECT_EQ(ended_, "");
}

// Linux only: a Windows program's open files do not limit its sockets.
#if !defined(_WIN32)

// Holds open files until it goes.
struct OpenFiles {
  std::vector<std::FILE*> files;
  void closeAll() {
    for (std::FILE* f : files) std::fclose(f);
    files.clear();
  }
  ~OpenFiles() { closeAll(); }
};

TEST_F(ServerTest, KeepsAcceptingAfterRunningOutOfDescriptorsForAWhile) {
  // The log and a reader of it are opened before the descriptors run out.
  kelmot::testing::LogCapture log;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> kept(std::fopen(log.path().c_str(), "rb"),
                                                       std::fclose);
  ASSERT_NE(kept, nullptr);
  auto logged = [reader = kept.get()](const std::string& part) {
    std::string text;
    char chunk[4096];
    std::rewind(reader);
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, reader)) text.append(chunk, n);
    return text.find(part) != std::string::npos;
  };
  start([](const Request&) { return text("served"); });

  // Use up every descriptor the process may open; the client's socket is made before.
  LoopbackClient client;
  OpenFiles open;
  while (open.files.size() < 200000) {
    std::FILE* f = std::fopen(KELMOT_TEST_CHILD, "rb");
    if (!f) break;
    open.files.push_back(f);
  }
  if (ConsoleListener::claim("0")) {
    open.closeAll();
    GTEST_SKIP() << "open files do not limit sockets here";
  }

  ASSERT_TRUE(client.connect(port_));
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  const bool retried = kelmot::testing::waitFor([&] { return logged("; retrying in "); }, 10s);
  open.closeAll();
  EXPECT_TRUE(retried);
  EXPECT_TRUE(logged("http: Accept error: accept tcp 127.0.0.1:" + port_ + ": "));
  auto answer = client.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "served");
}

#endif  // !defined(_WIN32)

TEST(ConsoleListener, ASecondClaimOfTheSamePortFails) {
  auto first = ConsoleListener::claim("0");
  ASSERT_TRUE(first) << first.error().message();
  auto second = ConsoleListener::claim(first->port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message().rfind("listen tcp 127.0.0.1:" + first->port() + ": ", 0), 0u)
      << second.error().message();
}

TEST(ConsoleListener, RefusesPortsThatAreNotPortNumbers) {
  for (const char* port : {"", "abc", "65536", "-1", "+80", "4782O", "123456"}) {
    SCOPED_TRACE(port);
    EXPECT_FALSE(ConsoleListener::claim(port));
  }
}

// What a child started now lists beyond its three standard descriptors: nothing on POSIX; on
// Windows the handles behind its standard handles.
std::vector<std::string> extraDescriptorsOfAChild() {
  platform::Command command;
  command.argv = {KELMOT_TEST_CHILD, "fds"};
  command.env = platform::childEnvironment({});
  const platform::Captured captured = platform::runAndCapture(command);
  EXPECT_TRUE(captured.status) << captured.status.error().message();
  std::istringstream lines(captured.output);
  std::vector<std::string> extra;
  std::string line;
  while (std::getline(lines, line)) {
    if (line != "fd 0" && line != "fd 1" && line != "fd 2") extra.push_back(line);
  }
  return extra;
}

TEST(ConsoleListener, IsNotInheritedByChildren) {
  const std::size_t without = extraDescriptorsOfAChild().size();
  auto listener = ConsoleListener::claim("0");
  ASSERT_TRUE(listener);
  const std::vector<std::string> with = extraDescriptorsOfAChild();
  std::string listed;
  for (const auto& line : with) listed += line + "\n";
  EXPECT_EQ(with.size(), without) << listed;
}

}  // namespace
}  // namespace kelmot::console

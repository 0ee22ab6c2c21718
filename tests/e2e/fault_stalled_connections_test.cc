// Clients that open a connection and then stop sending must not starve the console: with 100
// connections stalled in their headers and 100 stalled in the middle of a body, another client
// still gets its status, and every stalled connection is closed about 10 s after it began its
// header. With 1,000 stalled connections and only 1,024 descriptors, the console still serves
// and the supervisor can still restart the family server. How fast the status comes is the
// benchmark's business (bench/); here it is only reported.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include <boost/asio.hpp>

#include "proc_reader.h"
#include "server_fixture.h"

namespace kelmot::e2e {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

// One connection that sends `opening` and then nothing, and notes when the server closes it.
struct StalledConnection {
  explicit StalledConnection(asio::io_context& io) : socket(io) {}
  asio::ip::tcp::socket socket;
  std::string opening;
  char buffer[512];
  Clock::time_point began{};
  Clock::time_point closed{};
  std::atomic<bool> done{false};
  // Set by the connection's thread after `began`, read by the test's: `began` is read only
  // once this says so.
  std::atomic<bool> started{false};
  std::atomic<bool> failedToConnect{false};
};

void readUntilClosed(const std::shared_ptr<StalledConnection>& c) {
  c->socket.async_read_some(asio::buffer(c->buffer),
                            [c](const boost::system::error_code& error, std::size_t) {
                              if (error) {
                                c->closed = Clock::now();
                                c->done = true;
                                return;
                              }
                              readUntilClosed(c);  // an answer (say 408) before the close
                            });
}

void open(const std::shared_ptr<StalledConnection>& c, const asio::ip::tcp::endpoint& at) {
  c->socket.async_connect(at, [c](const boost::system::error_code& error) {
    if (error) {
      c->failedToConnect = true;
      c->done = true;
      return;
    }
    c->began = Clock::now();
    c->started = true;
    asio::async_write(c->socket, asio::buffer(c->opening),
                      [c](const boost::system::error_code&, std::size_t) { readUntilClosed(c); });
  });
}

TEST(StalledConnections, DoNotDelayOthersAndAreClosedAfterTenSeconds) {
  ServerFixture server;
  ASSERT_TRUE(server.start({"--background"}));
  ASSERT_TRUE(server.waitUntilServing()) << server.output();
  const std::string token = server.token();
  ASSERT_FALSE(token.empty());

  const std::string host = "Host: 127.0.0.1:" + server.adminPort() + "\r\n";
  const std::string inHeader = "GET /api/status HTTP/1.1\r\n" + host + "User-Agent: slow";
  const std::string inBody = "POST /api/status HTTP/1.1\r\n" + host + "X-Kelmot-Token: " + token +
                             "\r\nContent-Type: application/json\r\n"
                             "Content-Length: 1000\r\n\r\n{\"reports\": ";

  asio::io_context io;
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"),
                                   static_cast<unsigned short>(std::stoi(server.adminPort())));
  std::vector<std::shared_ptr<StalledConnection>> stalled;
  // Under the console's cap of connections, so that none is closed early to make room.
  for (int i = 0; i < 200; ++i) {
    auto c = std::make_shared<StalledConnection>(io);
    c->opening = i % 2 == 0 ? inHeader : inBody;
    stalled.push_back(c);
    open(c, at);
  }
  std::thread loop([&] { io.run(); });

  ASSERT_TRUE(kelmot::testing::waitFor(
      [&] {
        for (const auto& c : stalled) {
          if (!c->started && !c->failedToConnect) return false;
        }
        return true;
      },
      seconds(5)));

  // Once the program has taken them all (each holds a descriptor there), another client asks
  // for the status while all of them hang on.
  if (kelmot::testing::haveProc()) {
    const long pid = server.process()->id();
    EXPECT_TRUE(kelmot::testing::waitFor(
        [&] {
          return kelmot::testing::countEntries(pid, "fd") >= static_cast<long>(stalled.size());
        },
        seconds(5)))
        << "the program did not take every connection";
  }
  const Clock::time_point asked = Clock::now();
  auto status = server.get("/api/status");
  const auto answeredIn = duration_cast<milliseconds>(Clock::now() - asked);
  std::printf("status answered in %lld ms with 200 connections stalled\n",
              static_cast<long long>(answeredIn.count()));
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->status, 200);

  const bool allClosed = kelmot::testing::waitFor(
      [&] {
        for (const auto& c : stalled) {
          if (!c->done) return false;
        }
        return true;
      },
      kSanitized ? seconds(40) : seconds(20));
  io.stop();
  loop.join();
  ASSERT_TRUE(allClosed) << "some stalled connections were still open after 20 s";

  milliseconds shortest = milliseconds::max(), longest{0};
  int failedToConnect = 0;
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    const auto& c = stalled[i];
    if (c->failedToConnect) {
      ++failedToConnect;
      continue;
    }
    const auto open = duration_cast<milliseconds>(c->closed - c->began);
    shortest = std::min(shortest, open);
    longest = std::max(longest, open);
    SCOPED_TRACE(std::string(i % 2 == 0 ? "stalled in its header" : "stalled in its body") +
                 ", connection " + std::to_string(i));
    EXPECT_GE(open, seconds(9));
    // A sanitizer's slowness may delay the close; the bound then only says that it came.
    EXPECT_LE(open, kSanitized ? seconds(30) : seconds(15));
  }
  EXPECT_EQ(failedToConnect, 0);
  std::printf("stalled connections closed after %lld to %lld ms\n",
              static_cast<long long>(shortest.count()), static_cast<long long>(longest.count()));

  // And the console still serves afterwards.
  auto after = server.get("/api/status");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// The process ids of the running processes whose parent is `parent` and whose command line
// mentions `part`.
std::vector<long> childrenMentioning(long parent, const std::string& part) {
  std::vector<long> found;
  for (long pid : kelmot::testing::allPids()) {
    const auto stat = kelmot::testing::statOf(pid);
    if (!stat || stat->parent != parent || stat->state == 'Z') continue;
    if (kelmot::testing::commandLine(pid).find(part) != std::string::npos) found.push_back(pid);
  }
  return found;
}

long openDescriptors(long pid) { return kelmot::testing::countEntries(pid, "fd"); }

TEST(StalledConnections, AThousandUnderATightDescriptorLimitDoNotStopTheSupervisor) {
  if (!kelmot::testing::haveProc()) GTEST_SKIP() << "needs /proc";
  ServerFixture server;
  ASSERT_TRUE(server.start({"--background"}));
  ASSERT_TRUE(server.waitUntilServing()) << server.output();
  const long program = server.process()->id();
  // As under "ulimit -n 1024": the program may hold 1,024 descriptors and cannot raise that.
  const rlimit tight{1024, 1024};
  ASSERT_EQ(prlimit(static_cast<pid_t>(program), RLIMIT_NOFILE, &tight, nullptr), 0);

  auto setup = server.postSetup(
      R"({"name": "Ana", "email": "ana@example.com", "password": "correct horse", "mode": "home"})");
  ASSERT_TRUE(setup);
  ASSERT_EQ(setup->status, 200) << setup->body << server.programLog();
  std::vector<long> box;
  ASSERT_TRUE(kelmot::testing::waitFor(
      [&] { return !(box = childrenMentioning(program, "box.py")).empty(); }, seconds(10)));

  // The test's own limit must hold the 1,000 client sockets.
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < 1100) {
    own.rlim_cur = std::min<rlim_t>(own.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &own);
  }
  if (own.rlim_cur < 1100) GTEST_SKIP() << "the test itself may not open 1,000 sockets";

  const std::string opening =
      "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + server.adminPort() + "\r\nUser-Agent: slow";
  asio::io_context io;
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"),
                                   static_cast<unsigned short>(std::stoi(server.adminPort())));
  std::vector<std::shared_ptr<StalledConnection>> stalled;
  for (int i = 0; i < 1000; ++i) {
    auto c = std::make_shared<StalledConnection>(io);
    c->opening = opening;
    stalled.push_back(c);
    open(c, at);
  }
  std::thread loop([&] { io.run(); });
  const bool allStarted = kelmot::testing::waitFor(
      [&] {
        for (const auto& c : stalled) {
          if (!c->started && !c->failedToConnect) return false;
        }
        return true;
      },
      seconds(10));

  // The console answers, and holds no more than its cap of connections.
  const Clock::time_point asked = Clock::now();
  auto status = server.get("/api/status");
  std::printf(
      "status answered in %lld ms with 1,000 connections stalled; the program holds %ld "
      "descriptors\n",
      static_cast<long long>(duration_cast<milliseconds>(Clock::now() - asked).count()),
      openDescriptors(program));
  EXPECT_TRUE(allStarted);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->status, 200);
  EXPECT_LT(openDescriptors(program), 400);

  // The family server dies; the supervisor starts it again, which takes descriptors.
  ASSERT_EQ(kill(static_cast<pid_t>(box.front()), SIGKILL), 0);
  const bool restarted = kelmot::testing::waitFor(
      [&] {
        const auto now = childrenMentioning(program, "box.py");
        if (now.empty() || now.front() == box.front()) return false;
        auto answer = server.get("/api/status");
        if (!answer || answer->status != 200) return false;
        const auto json = nlohmann::json::parse(answer->body, nullptr, false);
        return json.is_object() && json["running"] == true && json["problem"] == "";
      },
      seconds(20));
  io.stop();
  loop.join();
  EXPECT_TRUE(restarted) << server.programLog();
  EXPECT_EQ(server.programLog().find("too many open files"), std::string::npos)
      << server.programLog();
  ASSERT_TRUE(server.postWithToken("/api/quit", ""));
  EXPECT_TRUE(server.waitForExit());
}

}  // namespace
}  // namespace kelmot::e2e

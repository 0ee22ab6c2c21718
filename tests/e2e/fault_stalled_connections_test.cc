// Clients that open a connection and then stop sending must not starve the console: with 200
// connections stalled in their headers and 200 stalled in the middle of a body, another client
// still gets its status at once, and every stalled connection is closed about 10 s after it
// began its header.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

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
  std::atomic<bool> failed_to_connect{false};
};

void ReadUntilClosed(const std::shared_ptr<StalledConnection>& c) {
  c->socket.async_read_some(asio::buffer(c->buffer),
                            [c](const boost::system::error_code& error, std::size_t) {
                              if (error) {
                                c->closed = Clock::now();
                                c->done = true;
                                return;
                              }
                              ReadUntilClosed(c);  // an answer (say 408) before the close
                            });
}

void Open(const std::shared_ptr<StalledConnection>& c, const asio::ip::tcp::endpoint& at) {
  c->socket.async_connect(at, [c](const boost::system::error_code& error) {
    if (error) {
      c->failed_to_connect = true;
      c->done = true;
      return;
    }
    c->began = Clock::now();
    c->started = true;
    asio::async_write(c->socket, asio::buffer(c->opening),
                      [c](const boost::system::error_code&, std::size_t) { ReadUntilClosed(c); });
  });
}

TEST(StalledConnections, DoNotDelayOthersAndAreClosedAfterTenSeconds) {
  ServerFixture server;
  ASSERT_TRUE(server.Start({"--background"}));
  ASSERT_TRUE(server.WaitUntilServing()) << server.Output();
  auto page = server.Get("/");
  ASSERT_TRUE(page);
  std::smatch token;
  static const std::regex kToken("[0-9a-f]{32}");
  ASSERT_TRUE(std::regex_search(page->body, token, kToken));

  const std::string host = "Host: 127.0.0.1:" + server.adminPort() + "\r\n";
  const std::string inHeader = "GET /api/status HTTP/1.1\r\n" + host + "User-Agent: slow";
  const std::string inBody = "POST /api/status HTTP/1.1\r\n" + host +
                             "X-Kelmot-Token: " + token.str() +
                             "\r\nContent-Type: application/json\r\n"
                             "Content-Length: 1000\r\n\r\n{\"reports\": ";

  asio::io_context io;
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"),
                                   static_cast<unsigned short>(std::stoi(server.adminPort())));
  std::vector<std::shared_ptr<StalledConnection>> stalled;
  for (int i = 0; i < 400; ++i) {
    auto c = std::make_shared<StalledConnection>(io);
    c->opening = i % 2 == 0 ? inHeader : inBody;
    stalled.push_back(c);
    Open(c, at);
  }
  std::thread loop([&] { io.run(); });

  ASSERT_TRUE(kelmot::testing::WaitFor(
      [&] {
        for (const auto& c : stalled) {
          if (!c->started && !c->failed_to_connect) return false;
        }
        return true;
      },
      seconds(5)));

  // Once the program has taken them all (each holds a descriptor there), another client asks
  // for the status while all of them hang on.
  if (std::filesystem::exists("/proc/self/fd")) {
    const std::string fds = "/proc/" + std::to_string(server.process()->Id()) + "/fd";
    EXPECT_TRUE(kelmot::testing::WaitFor(
        [&] {
          std::size_t n = 0;
          std::error_code ec;
          for (auto it = std::filesystem::directory_iterator(fds, ec);
               !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            ++n;
          }
          return n >= stalled.size();
        },
        seconds(5)))
        << "the program did not take every connection";
  }
  const Clock::time_point asked = Clock::now();
  auto status = server.Get("/api/status");
  const auto answeredIn = duration_cast<milliseconds>(Clock::now() - asked);
  std::printf("status answered in %lld ms with 400 connections stalled\n",
              static_cast<long long>(answeredIn.count()));
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->status, 200);
  EXPECT_LT(answeredIn, milliseconds(1000));

  const bool allClosed = kelmot::testing::WaitFor(
      [&] {
        for (const auto& c : stalled) {
          if (!c->done) return false;
        }
        return true;
      },
      seconds(20));
  io.stop();
  loop.join();
  ASSERT_TRUE(allClosed) << "some stalled connections were still open after 20 s";

  milliseconds shortest = milliseconds::max(), longest{0};
  int failedToConnect = 0;
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    const auto& c = stalled[i];
    if (c->failed_to_connect) {
      ++failedToConnect;
      continue;
    }
    const auto open = duration_cast<milliseconds>(c->closed - c->began);
    shortest = std::min(shortest, open);
    longest = std::max(longest, open);
    SCOPED_TRACE(std::string(i % 2 == 0 ? "stalled in its header" : "stalled in its body") +
                 ", connection " + std::to_string(i));
    EXPECT_GE(open, seconds(9));
    EXPECT_LE(open, seconds(15));
  }
  EXPECT_EQ(failedToConnect, 0);
  std::printf("stalled connections closed after %lld to %lld ms\n",
              static_cast<long long>(shortest.count()), static_cast<long long>(longest.count()));

  // And the console still serves afterwards.
  auto after = server.Get("/api/status");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

}  // namespace
}  // namespace kelmot::e2e

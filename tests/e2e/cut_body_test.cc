// A request whose body has not all arrived when the console's 10 seconds are up. Read as far as
// it came, {"keepAwake":false} cut short is no JSON object, so the settings endpoint would see
// an empty change and answer {"ok":true}; the request must instead never reach it: the
// connection is closed without an answer and the settings stay as they were.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>

#include "platform/files.h"
#include "server_fixture.h"

namespace kelmot::e2e {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Sends `request` on a connection of its own and reads until the server closes it or
// `deadline` passes; gives what came and whether it was closed.
struct Reply {
  std::string received;
  bool closed = false;
  Clock::duration after{};
};

Reply sendAndWait(const std::string& port, const std::string& request,
                  std::chrono::seconds deadline) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(
      {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))});
  const auto began = Clock::now();
  asio::write(socket, asio::buffer(request));
  Reply reply;
  char buffer[4096];
  std::function<void()> readMore = [&] {
    socket.async_read_some(asio::buffer(buffer),
                           [&](const boost::system::error_code& error, std::size_t n) {
                             reply.received.append(buffer, n);
                             if (error) {
                               reply.closed = true;
                               reply.after = Clock::now() - began;
                               return;
                             }
                             readMore();
                           });
  };
  readMore();
  io.run_for(deadline);
  return reply;
}

TEST(CutBodies, NeverReachTheirEndpointAndChangeNothing) {
  ServerFixture server;
  ASSERT_TRUE(server.start({"--background"}));
  ASSERT_TRUE(server.waitUntilServing()) << server.output();
  const std::string token = server.token();
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(server.status()["keepAwake"], true);

  const std::string head = "POST /api/set HTTP/1.1\r\nHost: 127.0.0.1:" + server.adminPort() +
                           "\r\nX-Kelmot-Token: " + token +
                           "\r\nContent-Type: application/json\r\n";
  const std::string body = R"({"keepAwake":false})";
  const Reply cut = sendAndWait(server.adminPort(), head + "Content-Length: 40\r\n\r\n" + body,
                                std::chrono::seconds(30));
  EXPECT_TRUE(cut.closed) << "still open after 30 s";
  EXPECT_EQ(cut.received, "");
  if (!kSanitized) {
    EXPECT_GE(cut.after, std::chrono::seconds(9));
  }
  EXPECT_EQ(server.status()["keepAwake"], true);
  EXPECT_FALSE(platform::exists(server.dataDir() + "/config.json"));

  // The same request sent whole is handled: it was the cut that kept it out.
  const Reply whole = sendAndWait(server.adminPort(),
                                  head + "Content-Length: " + std::to_string(body.size()) +
                                      "\r\nConnection: close\r\n\r\n" + body,
                                  std::chrono::seconds(30));
  EXPECT_EQ(whole.received.rfind("HTTP/1.1 200 ", 0), 0u) << whole.received;
  EXPECT_NE(whole.received.find("{\"ok\":true}"), std::string::npos) << whole.received;
  EXPECT_EQ(server.status()["keepAwake"], false);
}

}  // namespace
}  // namespace kelmot::e2e

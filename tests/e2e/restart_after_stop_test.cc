// A family that clicks Stop and starts Kelmot Server again at once must get a working console:
// the new copy claims the console port exclusively, which fails while the last run's
// connections linger on the port (in TIME_WAIT after a graceful close by the program's side).
// So the stop resets the console's open connections, and nothing is left on the port.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include <boost/asio.hpp>

#include "server_fixture.h"
#include "tcp_sockets.h"

namespace kelmot::e2e {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;

TEST(RestartAfterStop, AStartRightAfterStopServesTheConsole) {
  ServerFixture server;
  ASSERT_TRUE(server.start({"--background"}));
  ASSERT_TRUE(server.waitUntilServing()) << server.output();

  // A browser's kept-alive connection: one answered request, then open and quiet.
  asio::io_context io;
  asio::ip::tcp::socket browser(io);
  browser.connect({asio::ip::make_address("127.0.0.1"),
                   static_cast<unsigned short>(std::stoi(server.adminPort()))});
  asio::write(browser,
              asio::buffer("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + server.adminPort() + "\r\n\r\n"));
  asio::streambuf answer;
  asio::read_until(browser, answer, "</html>");

  auto quit = server.postWithToken("/api/quit", "");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status, 200);
  auto exit = server.waitForExit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0u);

  // Nothing of the program's side of the browser's connection is left on the port, such as a
  // socket waiting out TIME_WAIT. (On Linux the claim itself would succeed over TIME_WAIT, so
  // this is what shows the fault here; Windows refuses an exclusive claim then.) The test's
  // own requests ask for "Connection: close", which the program closes gracefully at once, as
  // HTTP wants; a browser keeps its connections.
  const std::string browserPort = std::to_string(browser.local_endpoint().port());
  if (const auto states = kelmot::testing::tcpStatesOnLocalPort(server.adminPort(), browserPort)) {
    std::string listed;
    for (const auto& state : *states) listed += kelmot::testing::tcpStateName(state) + " ";
    EXPECT_TRUE(states->empty()) << listed;
  }
  // The kept connection was reset, not closed gracefully.
  boost::system::error_code ec;
  char byte;
  browser.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();

  // At once the next start: it is the first copy again and serves the console.
  ASSERT_TRUE(server.start({"--background"}));
  ASSERT_TRUE(server.waitUntilServing()) << server.output();
  EXPECT_FALSE(server.waitForExit(std::chrono::milliseconds(0)))
      << "the new start took itself for a second copy";
  const std::string log = server.programLog();
  const std::regex starts("Kelmot Server [0-9.]+ starting");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(log.begin(), log.end(), starts), std::sregex_iterator()),
      2)
      << log;
}

}  // namespace
}  // namespace kelmot::e2e

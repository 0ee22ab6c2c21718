// How long the socket-owner look-ups take: connectionPeer on an accepted loopback connection
// (what the console asks once per connection) and loopbackPortHolder (what each box probe and
// each request to the box asks). Prints a Markdown table.
//
//   peer_lookup [ROUNDS]
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/peer_account.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
std::vector<double> time(int rounds, F&& f) {
  std::vector<double> us;
  us.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (!f()) {
      std::fprintf(stderr, "look-up failed\n");
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  return us;
}

void row(const char* what, const std::vector<double>& us) {
  std::printf("| %s | %.1f us | %.1f us | %.1f us |\n", what, us[us.size() / 2],
              us[us.size() * 99 / 100], us.back());
}

}  // namespace

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket served = acceptor.accept();
  const auto port = acceptor.local_endpoint().port();

  std::printf("| look-up (%d rounds) | median | p99 | worst |\n|---|---|---|---|\n", rounds);
  row("ConnectionPeer (console, once per connection)", time(rounds, [&] {
        auto peer =
            kelmot::platform::connectionPeer(static_cast<std::uintptr_t>(served.native_handle()));
        return peer && peer->ours;
      }));
  row("LoopbackPortHolder (box port, per probe and request)", time(rounds, [&] {
        auto holder = kelmot::platform::loopbackPortHolder(port);
        return holder && *holder == kelmot::platform::PortHolder::kUs;
      }));
  return 0;
}

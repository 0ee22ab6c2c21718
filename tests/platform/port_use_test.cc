// Who listens on one of the phones' ports, from rows of the system's TCP table.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/peer_account.h"

namespace kelmot::platform {
namespace {

// Each case feeds decidePortUse a hand-made table and a lookup that touches no real accounts, then
// compares the holder and the account text.
TEST(PortUse, EveryListenerOnThePortCountsWhateverItsAddress) {
  constexpr std::uint16_t kPort = 8082;
  constexpr std::uint64_t kUs = 1000;
  constexpr std::uint64_t kThem = 1001;
  // The remote end of a listening row: address and port are both zero, since no peer is connected.
  const TcpEndpoint none = ipv4Endpoint({0, 0, 0, 0}, 0);
  const auto at = [](std::array<std::uint8_t, 4> address, std::uint16_t port) {
    return ipv4Endpoint(address, port);
  };
  std::array<std::uint8_t, 16> v6Loopback{};
  // With the other fifteen bytes zeroed by the braces above, this makes ::1.
  v6Loopback[15] = 1;
  struct Case {
    const char* name;
    std::vector<TcpRow> rows;
    PortHolder want;
    // Empty unless the holder is kOther: for our own listener the lookup below would give "uid
    // 1000", and the result must still leave it out.
    std::string account;
  };
  const Case cases[] = {
      {"nothing listens", {}, PortHolder::kNobody, ""},
      {"ours on every address", {{at({0, 0, 0, 0}, kPort), none, true, kUs}}, PortHolder::kUs, ""},
      {"theirs on loopback",
       {{at({127, 0, 0, 1}, kPort), none, true, kThem}},
       PortHolder::kOther,
       "uid 1001"},
      // A more specific address takes the home network's connections from a listener on all.
      {"theirs on the home network's address beside ours on every address",
       {{at({0, 0, 0, 0}, kPort), none, true, kUs},
        {at({192, 168, 1, 20}, kPort), none, true, kThem}},
       PortHolder::kOther,
       "uid 1001"},
      {"theirs on IPv6 loopback",
       {{ipv6Endpoint(v6Loopback, kPort), none, true, kThem}},
       PortHolder::kOther,
       "uid 1001"},
      {"theirs on another port",
       {{at({0, 0, 0, 0}, kPort + 1), none, true, kThem}},
       PortHolder::kNobody,
       ""},
      {"a connection of theirs to the port is no listener",
       {{at({127, 0, 0, 1}, kPort), at({127, 0, 0, 1}, 40000), false, kThem}},
       PortHolder::kNobody,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts lookups by owner. An owner never looked up gets no entry, so the last loop accepts
    // zero calls but not two.
    std::map<std::uint64_t, int> asked;
    // The owner id alone decides: 1000 is ours, while 1001 gives false and "uid 1001".
    const PortUse use = decidePortUse(c.rows, kPort, [&](std::uint64_t owner) {
      ++asked[owner];
      return PeerAccount{owner == kUs, "uid " + std::to_string(owner)};
    });
    EXPECT_EQ(use.holder, c.want);
    EXPECT_EQ(use.otherAccount, c.account);
    for (const auto& [owner, times] : asked) EXPECT_EQ(times, 1) << "owner " << owner;
  }
}

}  // namespace
}  // namespace kelmot::platform

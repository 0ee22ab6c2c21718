// Randomness, the local clock and the network interfaces.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "platform/local_time.h"
#include "platform/network.h"
#include "platform/random.h"
#include "scoped_env.h"

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#endif

namespace kelmot::platform {
namespace {

TEST(RandomBytes, GivesTheLengthAskedForAndDiffersEachTime) {
  // Zero is a valid length and gives an empty string, not an error.
  for (std::size_t n : {0u, 1u, 16u, 300u, 100000u}) {
    SCOPED_TRACE(n);
    auto bytes = randomBytes(n);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->size(), n);
  }
  std::set<std::string> seen;
  // Among twenty draws of 16 bytes a chance repeat is practically impossible, so a smaller set
  // means repeated output.
  for (int i = 0; i < 20; ++i) seen.insert(randomBytes(16).value());
  EXPECT_EQ(seen.size(), 20u);
  // Over many bytes every value of a byte turns up.
  const std::string many = randomBytes(100000).value();
  // Each byte value is expected about 390 times in 100000 bytes, so a missing one points to a
  // fault, not bad luck.
  EXPECT_EQ(std::set<char>(many.begin(), many.end()).size(), 256u);
}

#if !defined(_WIN32)
TEST(LocalTime, UsesTheLocalTimeZone) {
  CivilTime c;
  {
    // POSIX counts the offset westward, so "UTC-2" is two hours ahead of UTC: 22:59:58 on the 4th
    // becomes 00:59:58 on the 5th.
    testing::ScopedEnv tz("TZ", "UTC-2");
    tzset();
    // 2026-03-04 22:59:58 UTC, which is past midnight two hours east of Greenwich.
    c = localTime(std::chrono::system_clock::time_point(std::chrono::seconds(1772665198)));
  }
  // Runs after the block has ended and TZ is restored, so the C library's zone data doesn't stay
  // at the test's zone.
  tzset();
  EXPECT_EQ(c.year, 2026);
  // Months count from 1 here, unlike tm_mon, which would hold 2 for March.
  EXPECT_EQ(c.month, 3);
  EXPECT_EQ(c.day, 5);
  EXPECT_EQ(c.hour, 0);
  EXPECT_EQ(c.minute, 59);
  EXPECT_EQ(c.second, 58);
}
#endif

TEST(ListInterfaces, SeesLoopbackAsUpWithItsAddress) {
  const auto interfaces = listInterfaces();
  const NetInterface* loopback = nullptr;
  for (const NetInterface& i : interfaces) {
    if (i.loopback) loopback = &i;
    for (const auto& address : i.addresses) {
      // Addresses are raw bytes: 4 for IPv4, 16 for IPv6.
      EXPECT_TRUE(address.size() == 4 || address.size() == 16) << i.name;
    }
  }
  ASSERT_NE(loopback, nullptr);
  EXPECT_TRUE(loopback->up);
  bool hasLoopbackAddress = false;
  for (const auto& address : loopback->addresses) {
    if (address == std::vector<std::uint8_t>{127, 0, 0, 1}) hasLoopbackAddress = true;
  }
  EXPECT_TRUE(hasLoopbackAddress);
  // One entry per interface name.
  std::set<std::string> names;
  for (const NetInterface& i : interfaces) names.insert(i.name);
  // An interface with both an IPv4 and an IPv6 address must be one entry with two addresses, not
  // two entries.
  EXPECT_EQ(names.size(), interfaces.size());
}

#if !defined(_WIN32)
TEST(MakeSocketPrivate, SetsCloseOnExec) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The flag must be clear beforehand, or the check after the call would prove nothing.
  ASSERT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  makeSocketPrivate(static_cast<std::uintptr_t>(fd));
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);
}

TEST(MakeSocketExclusive, NoSecondListenerSharesTheAddress) {
  const int first = socket(AF_INET, SOCK_STREAM, 0);
  const int second = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  makeSocketExclusive(static_cast<std::uintptr_t>(first));
  makeSocketExclusive(static_cast<std::uintptr_t>(second));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(first, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // On Linux, sockets that both set SO_REUSEADDR may share a port until one listens, so the first
  // must listen before the second binds.
  ASSERT_EQ(::listen(first, 4), 0);
  socklen_t length = sizeof address;
  // The port was left at zero for the system to choose; this writes the chosen one into address,
  // which the second bind then reuses.
  ASSERT_EQ(getsockname(first, reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_NE(bind(second, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(second);
  close(first);
}
#endif

}  // namespace
}  // namespace kelmot::platform

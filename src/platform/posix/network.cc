// Network interfaces and socket flags on Linux.
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/network.h"

namespace kelmot::platform {

std::vector<NetInterface> listInterfaces() {
  std::vector<NetInterface> interfaces;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return interfaces;
  // getifaddrs gives one record per address; the interfaces are collected in the order in
  // which their names first appear.
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    NetInterface* target = nullptr;
    for (NetInterface& known : interfaces) {
      if (known.name == entry->ifa_name) target = &known;
    }
    if (target == nullptr) {
      interfaces.push_back(NetInterface{entry->ifa_name, false, false, {}, {}, entry->ifa_name});
      target = &interfaces.back();
    }
    target->up = target->up || (entry->ifa_flags & IFF_UP) != 0;
    target->loopback = target->loopback || (entry->ifa_flags & IFF_LOOPBACK) != 0;
    const sockaddr* address = entry->ifa_addr;
    if (address == nullptr) continue;
    if (address->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(address);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
      target->addresses.emplace_back(bytes, bytes + 4);
    } else if (address->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
      target->addresses.emplace_back(bytes, bytes + 16);
    }
  }
  freeifaddrs(list);
  return interfaces;
}

void makeSocketPrivate(std::uintptr_t socket) {
  const int fd = static_cast<int>(socket);
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void makeSocketExclusive(std::uintptr_t socket) {
  // On Linux SO_REUSEADDR never lets a second listener share the address (that would take
  // SO_REUSEPORT); it only lets a new run bind while connections of the last run linger in
  // TIME_WAIT. Without it a program restarted within a minute of a stop would take itself
  // for a second copy.
  const int on = 1;
  (void)setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

std::optional<std::string> defaultRouteInterface() {
  // One route a line after a header: interface, destination, gateway, flags, reference count,
  // use, metric, mask, ... with addresses in hexadecimal.
  auto table = readFile("/proc/net/route");
  if (!table) return std::nullopt;
  std::istringstream lines(*table);
  std::string line;
  std::getline(lines, line);
  std::optional<std::string> best;
  long bestMetric = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flags, references, use, mask;
    long metric = 0;
    if (!(fields >> name >> destination >> gateway >> flags >> references >> use >> metric >>
          mask)) {
      continue;
    }
    const bool up = (std::strtoul(flags.c_str(), nullptr, 16) & RTF_UP) != 0;
    if (!up || destination != "00000000" || mask != "00000000") continue;
    if (!best || metric < bestMetric) {
      best = name;
      bestMetric = metric;
    }
  }
  return best;
}

}  // namespace kelmot::platform

// Network interfaces with their addresses, the interface toward the router, and the flags
// the console's sockets are made with.
//
// Part of the one door to the operating system: `posix/` and `windows/` implement it, and no
// other folder includes a system header. Unless a contract says otherwise these functions
// may be called from any thread and touch no shared state of the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelmot::platform {

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  // Each address as 4 bytes (IPv4) or 16 bytes (IPv6), in the system's order.
  std::vector<std::vector<std::uint8_t>> addresses;
  // What the system says the adapter is ("Hyper-V Virtual Ethernet Adapter"); empty where the
  // system says nothing more than its name (Linux).
  std::string description;
  // What the system names the adapter by: on Windows its GUID in braces ("{4D36E972-...}"),
  // as the network list names the adapters of a network; elsewhere the interface's name.
  std::string id;
};

// The system's network interfaces in the system's order; empty when listing fails.
std::vector<NetInterface> listInterfaces();

// The name (as NetInterface::name gives it) of the interface that holds the IPv4 default
// route, the way toward the router; of several, the one of the lowest metric. nullopt when
// there is no default route or the routing table cannot be read. Linux: /proc/net/route;
// Windows: the IPv4 forwarding table. Any thread.
std::optional<std::string> defaultRouteInterface();

// Makes a socket non-inheritable by child processes.
void makeSocketPrivate(std::uintptr_t socket);

// Makes a socket's address exclusive before it is bound: no second listener may share it.
// Windows: SO_EXCLUSIVEADDRUSE. POSIX: SO_REUSEADDR, which there only allows binding over
// connections of an earlier run still in TIME_WAIT (SO_REUSEPORT is never set).
void makeSocketExclusive(std::uintptr_t socket);

}  // namespace kelmot::platform

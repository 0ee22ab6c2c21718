// The network interfaces and socket options that differ on Windows.
// Winsock before <windows.h>, and the helper API after both: these headers depend on order.
#include <winsock2.h>
// clang-format off
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/network.h"
#include "platform/windows/wide.h"

namespace kelmot::platform {

// Asks Windows' IP helper for the adapters and the IPv4 routes, and sets two options on sockets
// that callers own. Both lookups walk a linked list that lives inside a local byte buffer, so
// names and addresses are copied out before the buffer goes. The default route's lookup ends in
// the same friendly name that the listing gives, which lets a caller match the two. No state is
// kept between calls.
std::vector<NetInterface> listInterfaces() {
  std::vector<NetInterface> interfaces;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list can grow between the call that sizes it and the one that fills it, so try a few
  // times with the size the system asked for.
  std::vector<unsigned char> buffer(16 * 1024);
  ULONG size = static_cast<ULONG>(buffer.size());
  // Starting at overflow lets the first pass run. If 16384 bytes are too few and the system asks
  // for 20000, the next pass resizes to 20000 and asks again.
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  // Any other failure, or a fourth overflow, looks to the caller like a computer without
  // interfaces.
  if (result != NO_ERROR) return interfaces;

  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    NetInterface entry;
    entry.name = adapter->FriendlyName != nullptr ? windows::narrow(adapter->FriendlyName)
                                                  : std::string(adapter->AdapterName);
    // The adapter's GUID in braces, the form connectedNetworks gives for its adapters; unlike the
    // friendly name, users cannot rename it.
    entry.id = adapter->AdapterName != nullptr ? std::string(adapter->AdapterName) : std::string();
    entry.up = adapter->OperStatus == IfOperStatusUp;
    entry.loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    if (adapter->Description != nullptr) entry.description = windows::narrow(adapter->Description);
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const sockaddr* address = unicast->Address.lpSockaddr;
      if (address == nullptr) continue;
      if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v4->sin_addr);
        entry.addresses.emplace_back(bytes, bytes + 4);
      } else if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v6->sin6_addr);
        entry.addresses.emplace_back(bytes, bytes + 16);
      }
    }
    interfaces.push_back(std::move(entry));
  }
  return interfaces;
}

// Clears the inherit flag, so that a child process started with handle inheritance does not keep
// the socket open.
void makeSocketPrivate(std::uintptr_t socket) {
  SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

// Call this before bind: it stops another socket from sharing the port through SO_REUSEADDR.
void makeSocketExclusive(std::uintptr_t socket) {
  BOOL yes = TRUE;
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&yes), sizeof yes);
}

std::optional<std::string> defaultRouteInterface() {
  ULONG size = 0;
  // With no buffer, the expected answer is "insufficient buffer", which fills in the size.
  if (GetIpForwardTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  std::vector<unsigned char> table(size);
  auto* routes = reinterpret_cast<MIB_IPFORWARDTABLE*>(table.data());
  if (GetIpForwardTable(routes, &size, FALSE) != NO_ERROR) return std::nullopt;
  std::optional<DWORD> index;
  DWORD bestMetric = 0;
  for (DWORD i = 0; i < routes->dwNumEntries; ++i) {
    const MIB_IPFORWARDROW& row = routes->table[i];
    if (row.dwForwardDest != 0 || row.dwForwardMask != 0) continue;
    // The lowest metric wins and a tie keeps the earlier row: of 50, 25, 25 the second is taken.
    if (!index || row.dwForwardMetric1 < bestMetric) {
      index = row.dwForwardIfIndex;
      bestMetric = row.dwForwardMetric1;
    }
  }
  if (!index) return std::nullopt;

  // The route names its interface by index; the adapter of that index gives the name that
  // listInterfaces uses.
  std::vector<unsigned char> buffer(16 * 1024);
  ULONG length = static_cast<ULONG>(buffer.size());
  ULONG result = ERROR_BUFFER_OVERFLOW;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(length);
    // AF_INET, because the index came from the IPv4 route table and IfIndex is the adapter's IPv4
    // index.
    result = GetAdaptersAddresses(AF_INET, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &length);
  }
  if (result != NO_ERROR) return std::nullopt;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    if (adapter->IfIndex != *index) continue;
    return adapter->FriendlyName != nullptr ? windows::narrow(adapter->FriendlyName)
                                            : std::string(adapter->AdapterName);
  }
  return std::nullopt;
}

}  // namespace kelmot::platform

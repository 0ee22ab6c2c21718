// The decisions on TCP tables, the same on every system.
#include "platform/peer_account.h"

#include <map>

namespace kelmot::platform {

namespace {

constexpr std::array<std::uint8_t, 16> kMappedLoopback = {0, 0, 0,    0,    0,   0, 0, 0,
                                                          0, 0, 0xff, 0xff, 127, 0, 0, 1};
constexpr std::array<std::uint8_t, 16> kMappedAny = {0, 0, 0,    0,    0, 0, 0, 0,
                                                     0, 0, 0xff, 0xff, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 16> kIpv6Any = {};

// Whether a listener bound to `address` is given IPv4 connections to 127.0.0.1.
bool takesLoopbackV4(const std::array<std::uint8_t, 16>& address) {
  return address == kMappedLoopback || address == kMappedAny || address == kIpv6Any;
}

}  // namespace

TcpEndpoint ipv4Endpoint(std::array<std::uint8_t, 4> address, std::uint16_t port) {
  TcpEndpoint e;
  e.address[10] = 0xff;
  e.address[11] = 0xff;
  for (std::size_t i = 0; i < 4; ++i) e.address[12 + i] = address[i];
  e.port = port;
  return e;
}

TcpEndpoint ipv6Endpoint(const std::array<std::uint8_t, 16>& address, std::uint16_t port) {
  return TcpEndpoint{address, port};
}

std::optional<std::uint64_t> findPeerOwner(std::span<const TcpRow> rows, const TcpEndpoint& local,
                                           const TcpEndpoint& remote) {
  for (const TcpRow& row : rows) {
    if (!row.listening && row.local == remote && row.remote == local) return row.owner;
  }
  return std::nullopt;
}

PortHolder decidePortHolder(std::span<const TcpRow> rows, std::uint16_t port,
                            const std::function<bool(std::uint64_t)>& isOurs) {
  std::map<std::uint64_t, bool> asked;
  PortHolder holder = PortHolder::kNobody;
  for (const TcpRow& row : rows) {
    if (!row.listening || row.local.port != port || !takesLoopbackV4(row.local.address)) continue;
    auto known = asked.find(row.owner);
    if (known == asked.end()) known = asked.emplace(row.owner, isOurs(row.owner)).first;
    if (!known->second) return PortHolder::kOther;
    holder = PortHolder::kUs;
  }
  return holder;
}

}  // namespace kelmot::platform

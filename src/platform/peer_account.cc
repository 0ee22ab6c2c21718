// The decisions on TCP tables and on SIDs, the same on every system.
#include "platform/peer_account.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace kelmot::platform {

namespace {

// Bytes 10 and 11 set to 0xff mark the mapped form, the same layout ipv4Endpoint builds, so a
// plain array comparison is enough to recognise an IPv4 listener.
constexpr std::array<std::uint8_t, 16> kMappedLoopback = {0, 0, 0,    0,    0,   0, 0, 0,
                                                          0, 0, 0xff, 0xff, 127, 0, 0, 1};
constexpr std::array<std::uint8_t, 16> kMappedAny = {0, 0, 0,    0,    0, 0, 0, 0,
                                                     0, 0, 0xff, 0xff, 0, 0, 0, 0};
// All zero bytes, the IPv6 address ::. It differs from kMappedAny in bytes 10 and 11, so
// takesLoopbackV4 has to test for both.
constexpr std::array<std::uint8_t, 16> kIpv6Any = {};

// Whether a listener bound to `address` is given IPv4 connections to 127.0.0.1.
bool takesLoopbackV4(const std::array<std::uint8_t, 16>& address) {
  return address == kMappedLoopback || address == kMappedAny || address == kIpv6Any;
}

}  // namespace

TcpEndpoint ipv4Endpoint(std::array<std::uint8_t, 4> address, std::uint16_t port) {
  // The address starts as zeros, so only the marker and the last four bytes need filling in.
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
    // Both ends of a loopback connection can stand in the table. Comparing crosswise picks the
    // peer's row; comparing local with local would find our own socket and name us as the peer.
    if (!row.listening && row.local == remote && row.remote == local) return row.owner;
  }
  return std::nullopt;
}

std::optional<std::string> sidText(std::span<const std::uint8_t> sid) {
  constexpr std::size_t kFixed = 8;  // revision, count, authority
  // The length is tested first because sid[1] may only be read once the fixed part is there. A
  // count of 5 demands exactly 8 + 4 * 5 = 28 bytes; a shorter or longer input gives nullopt.
  if (sid.size() < kFixed || sid.size() != kFixed + 4 * std::size_t{sid[1]}) return std::nullopt;
  std::uint64_t authority = 0;
  // The authority is stored high byte first: 0, 0, 0, 0, 0, 5 gives 5.
  for (std::size_t i = 2; i < kFixed; ++i) authority = (authority << 8) | sid[i];
  std::string text = "S-";
  text += std::to_string(sid[0]);
  text += '-';
  if (authority >> 32 == 0) {
    text += std::to_string(authority);
  } else {
    // As Windows writes an authority too large for 32 bits: 12 hexadecimal digits.
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%012llX", static_cast<unsigned long long>(authority));
    text += hex;
  }
  for (std::size_t at = kFixed; at < sid.size(); at += 4) {
    // Unlike the authority, each sub-authority is stored low byte first: 21, 0, 0, 0 gives 21.
    const std::uint32_t part = sid[at] | (std::uint32_t{sid[at + 1]} << 8) |
                               (std::uint32_t{sid[at + 2]} << 16) |
                               (std::uint32_t{sid[at + 3]} << 24);
    text += '-';
    text += std::to_string(part);
  }
  return text;
}

PeerAccount accountBySid(std::uint64_t pid, const SidLookup& lookup) {
  // What the log calls a process whose user cannot be read. One name for all of them, so that
  // a stream of such connections gives one line a minute, not one per process.
  static constexpr char kUnreadable[] = "a program whose account cannot be read";
  const std::vector<std::uint8_t> ours = lookup.ownSid();
  // An empty SID has no text form, so an unknown account of our own ends here and can never equal
  // an empty answer for the other process.
  if (!sidText(ours)) return {false, kUnreadable};
  const ProcessSid theirs = lookup.processSid(pid);
  if (theirs.answer != ProcessSid::Answer::kRead) return {false, kUnreadable};
  const std::optional<std::string> name = sidText(theirs.sid);
  if (!name) return {false, kUnreadable};
  if (theirs.sid == ours) return {true, "this account"};
  return {false, "user " + *name};
}

std::string listenerName(const PortListener& listener) {
  if (!listener.program.empty()) {
    return listener.program + " (process " + std::to_string(listener.pid) + ")";
  }
  if (listener.pid > 0) return "process " + std::to_string(listener.pid);
  if (listener.account.ours) return "a program of this account";
  return "a program of another account on this computer (" + listener.account.account + ")";
}

namespace {

// Who listens on `port` among the rows whose local address `counts`.
PortUse decideUse(std::span<const TcpRow> rows, std::uint16_t port,
                  const std::function<PeerAccount(std::uint64_t)>& accountOf,
                  bool (*counts)(const std::array<std::uint8_t, 16>&),
                  const std::function<std::string(std::uint64_t)>& userNameOf = nullptr) {
  // Remembers the answers for this one call, since several rows may share an owner and accountOf
  // may be costly.
  std::map<std::uint64_t, PeerAccount> asked;
  PortUse use;
  for (const TcpRow& row : rows) {
    if (!row.listening || row.local.port != port || !counts(row.local.address)) continue;
    auto known = asked.find(row.owner);
    if (known == asked.end()) known = asked.emplace(row.owner, accountOf(row.owner)).first;
    // The first foreign listener settles the result, and later rows are not asked about. With
    // owners 7 (ours), 7 and 9 (another's), accountOf runs twice and the answer is kOther.
    if (!known->second.ours) {
      return PortUse{PortHolder::kOther, known->second.account,
                     userNameOf ? userNameOf(row.owner) : std::string()};
    }
    // Only provisional: it stands if no later row belongs to another account.
    use.holder = PortHolder::kUs;
  }
  return use;
}

bool anyAddress(const std::array<std::uint8_t, 16>&) { return true; }

}  // namespace

PortHolder decidePortHolder(std::span<const TcpRow> rows, std::uint16_t port,
                            const std::function<bool(std::uint64_t)>& isOurs) {
  return decideUse(
             rows, port,
             [&isOurs](std::uint64_t owner) {
               // The account text can stay empty because only the holder is taken from the result.
               return PeerAccount{isOurs(owner), {}};
             },
             takesLoopbackV4)
      .holder;
}

PortUse decideLoopbackPortUse(std::span<const TcpRow> rows, std::uint16_t port,
                              const std::function<PeerAccount(std::uint64_t)>& accountOf,
                              const std::function<std::string(std::uint64_t)>& userNameOf) {
  return decideUse(rows, port, accountOf, takesLoopbackV4, userNameOf);
}

PortUse decidePortUse(std::span<const TcpRow> rows, std::uint16_t port,
                      const std::function<PeerAccount(std::uint64_t)>& accountOf) {
  // Without a userNameOf, otherUserName stays empty even for kOther.
  return decideUse(rows, port, accountOf, anyAddress);
}

Result<std::vector<long>> listeningProcesses(std::uint16_t port, long likely) {
  auto listeners = portListeners(port, likely);
  if (!listeners) return std::move(listeners).error();
  std::vector<long> pids;
  for (const PortListener& listener : *listeners) {
    // Keeps the order of first appearance: 0, 12, 0 becomes 0, 12, so several unnamed listeners
    // merge into a single 0.
    if (std::find(pids.begin(), pids.end(), listener.pid) == pids.end()) {
      pids.push_back(listener.pid);
    }
  }
  return pids;
}

}  // namespace kelmot::platform

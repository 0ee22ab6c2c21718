// Socket owners on Windows: the TCP table names the process that owns each socket, and that
// process's token names its user.
// Winsock before <windows.h>, and the helper API after both: these headers depend on order.
#include <winsock2.h>
// clang-format off
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/peer_account.h"
#include "platform/windows/handle.h"
#include "platform/windows/peer_account.h"
#include "platform/windows/wide.h"

namespace kelmot::platform {

namespace {

using windows::UniqueHandle;

// What the log calls a process whose user cannot be read. One name for all of them, so that a
// stream of such connections gives one line a minute, not one per process.
constexpr char kUnreadable[] = "a program whose account cannot be read";

std::string failure(const char* what, DWORD code) {
  return std::string("TCP table: ") + what + " failed with error " + std::to_string(code);
}

// The bytes of a valid SID.
std::vector<std::uint8_t> sidBytes(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return {};
  const auto* bytes = static_cast<const std::uint8_t*>(sid);
  return std::vector<std::uint8_t>(bytes, bytes + GetLengthSid(sid));
}

// The SID of a token's user; nullopt when the token cannot be read.
std::optional<std::vector<std::uint8_t>> tokenUserSid(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, ::TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token, ::TokenUser, buffer.data(), size, &size)) return std::nullopt;
  return sidBytes(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

// The user running this program, read once.
std::vector<std::uint8_t> ownSid() {
  static const std::vector<std::uint8_t> ours = [] {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      return std::vector<std::uint8_t>();
    }
    UniqueHandle owned(token);
    return tokenUserSid(token).value_or(std::vector<std::uint8_t>());
  }();
  return ours;
}

ProcessSid processSid(std::uint64_t pid) {
  UniqueHandle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) return {ProcessSid::Answer::kCannotOpen, {}};
  HANDLE token = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, &token)) {
    return {ProcessSid::Answer::kTokenUnreadable, {}};
  }
  UniqueHandle ownedToken(token);
  auto sid = tokenUserSid(token);
  if (!sid) return {ProcessSid::Answer::kTokenUnreadable, {}};
  return {ProcessSid::Answer::kRead, std::move(*sid)};
}

// Wine keeps no owner for sockets: every row of its table names process 0, which on Windows
// owns no live socket. Wine runs every program of a prefix as one account, so there the
// missing owner is ours; on Windows it is nobody's, and counts as another account.
bool underWine() {
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

// Whether process `pid` runs as our user. A process that cannot be opened, or whose token
// cannot be read, belongs to someone else as far as we can tell.
PeerAccount accountOfProcess(DWORD pid) {
  if (pid == GetCurrentProcessId() || (pid == 0 && underWine())) return {true, "this account"};
  return accountBySid(pid, windows::systemSidLookup());
}

// The user name of the account that runs process `pid`, as the system gives it; empty when
// the process, its token or the account cannot be read.
std::string userNameOf(DWORD pid) {
  const ProcessSid user = processSid(pid);
  if (user.answer != ProcessSid::Answer::kRead || user.sid.empty()) return {};
  std::vector<std::uint8_t> sid = user.sid;
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameSize = 256;
  DWORD domainSize = 256;
  SID_NAME_USE use{};
  if (!LookupAccountSidW(nullptr, sid.data(), name, &nameSize, domain, &domainSize, &use)) {
    return {};
  }
  return windows::narrow(std::wstring(name, nameSize));
}

// One of the system's TCP tables as rows whose owners are process ids.
Result<std::vector<TcpRow>> readTable(ULONG family, TCP_TABLE_CLASS kind) {
  // The table can grow between the call that sizes it and the one that fills it.
  std::vector<unsigned char> buffer(16 * 1024);
  DWORD result = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    auto size = static_cast<DWORD>(buffer.size());
    result = GetExtendedTcpTable(buffer.data(), &size, FALSE, family, kind, 0);
    if (result == ERROR_INSUFFICIENT_BUFFER) buffer.resize(size + 4096);
  }
  if (result != NO_ERROR) return Error(failure("GetExtendedTcpTable", result));

  std::vector<TcpRow> rows;
  if (family == AF_INET) {
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    rows.reserve(table->dwNumEntries);
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& r = table->table[i];
      std::array<std::uint8_t, 4> local{}, remote{};
      std::memcpy(local.data(), &r.dwLocalAddr, 4);
      std::memcpy(remote.data(), &r.dwRemoteAddr, 4);
      rows.push_back(TcpRow{ipv4Endpoint(local, ntohs(static_cast<u_short>(r.dwLocalPort))),
                            ipv4Endpoint(remote, ntohs(static_cast<u_short>(r.dwRemotePort))),
                            r.dwState == MIB_TCP_STATE_LISTEN, r.dwOwningPid, 0});
    }
  } else {
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
    rows.reserve(table->dwNumEntries);
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& r = table->table[i];
      std::array<std::uint8_t, 16> local{}, remote{};
      std::memcpy(local.data(), r.ucLocalAddr, 16);
      std::memcpy(remote.data(), r.ucRemoteAddr, 16);
      rows.push_back(TcpRow{ipv6Endpoint(local, ntohs(static_cast<u_short>(r.dwLocalPort))),
                            ipv6Endpoint(remote, ntohs(static_cast<u_short>(r.dwRemotePort))),
                            r.dwState == MIB_TCP_STATE_LISTEN, r.dwOwningPid, 0});
    }
  }
  return rows;
}

Result<TcpEndpoint> endpointOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    std::array<std::uint8_t, 4> a{};
    std::memcpy(a.data(), &in.sin_addr, 4);
    return ipv4Endpoint(a, ntohs(in.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::array<std::uint8_t, 16> a{};
    std::memcpy(a.data(), &in6.sin6_addr, 16);
    return ipv6Endpoint(a, ntohs(in6.sin6_port));
  }
  return Error("TCP table: not a TCP/IP connection");
}

bool isMapped(const TcpEndpoint& e) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(e.address.data(), kPrefix, 12) == 0;
}

}  // namespace

const SidLookup& windows::systemSidLookup() {
  static const SidLookup lookup{ownSid, processSid};
  return lookup;
}

Result<PeerAccount> connectionPeer(std::uintptr_t socket) {
  const auto s = static_cast<SOCKET>(socket);
  sockaddr_storage localAddress{}, remoteAddress{};
  int length = sizeof localAddress;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&localAddress), &length) != 0) {
    return Error(failure("getsockname", static_cast<DWORD>(WSAGetLastError())));
  }
  length = sizeof remoteAddress;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&remoteAddress), &length) != 0) {
    return Error(failure("getpeername", static_cast<DWORD>(WSAGetLastError())));
  }
  auto local = endpointOf(localAddress);
  if (!local) return std::move(local).error();
  auto remote = endpointOf(remoteAddress);
  if (!remote) return std::move(remote).error();

  // IPv4 connections, dual-stack ones included, are in the IPv4 table.
  const ULONG family = isMapped(*local) && isMapped(*remote) ? AF_INET : AF_INET6;
  auto rows = readTable(family, TCP_TABLE_OWNER_PID_CONNECTIONS);
  if (!rows) return std::move(rows).error();
  const auto owner = findPeerOwner(*rows, *local, *remote);
  if (!owner) {
    // Wine builds its table from the host's socket lists, which miss connections while
    // many come and go; it has one account anyway, so there a missing row is ours too.
    if (underWine()) return PeerAccount{true, "this account"};
    return Error("TCP table: the connection is not in the table (it may have closed)");
  }
  return accountOfProcess(static_cast<DWORD>(*owner));
}

namespace {

// Every listening TCP socket of the system, IPv4 and IPv6. A dual-stack listener on [::] takes
// IPv4 connections as well; a system without IPv6 has no such table, and then no such listener
// either.
Result<std::vector<TcpRow>> listeningRows() {
  auto rows = readTable(AF_INET, TCP_TABLE_OWNER_PID_LISTENER);
  if (!rows) return std::move(rows).error();
  if (auto v6 = readTable(AF_INET6, TCP_TABLE_OWNER_PID_LISTENER); v6) {
    rows->insert(rows->end(), v6->begin(), v6->end());
  }
  return rows;
}

}  // namespace

Result<PortHolder> loopbackPortHolder(std::uint16_t port) {
  auto rows = listeningRows();
  if (!rows) return std::move(rows).error();
  return decidePortHolder(*rows, port, [](std::uint64_t pid) {
    return accountOfProcess(static_cast<DWORD>(pid)).ours;
  });
}

Result<PortUse> loopbackPortUse(std::uint16_t port) {
  auto rows = listeningRows();
  if (!rows) return std::move(rows).error();
  return decideLoopbackPortUse(
      *rows, port, [](std::uint64_t pid) { return accountOfProcess(static_cast<DWORD>(pid)); },
      [](std::uint64_t pid) { return userNameOf(static_cast<DWORD>(pid)); });
}

Result<PortUse> portUse(std::uint16_t port) {
  auto rows = listeningRows();
  if (!rows) return std::move(rows).error();
  return decidePortUse(*rows, port,
                       [](std::uint64_t pid) { return accountOfProcess(static_cast<DWORD>(pid)); });
}

namespace {

// The file name of the program that process `pid` runs ("jellyfin.exe"); empty when the
// process cannot be opened.
std::string programName(DWORD pid) {
  windows::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return {};
  wchar_t path[MAX_PATH * 4];
  DWORD length = MAX_PATH * 4;
  if (!QueryFullProcessImageNameW(process.get(), 0, path, &length)) return {};
  std::wstring full(path, length);
  const std::size_t slash = full.find_last_of(L"\\/");
  return windows::narrow(slash == std::wstring::npos ? full : full.substr(slash + 1));
}

}  // namespace

Result<std::vector<PortListener>> portListeners(std::uint16_t port, long /*likely*/) {
  auto rows = listeningRows();
  if (!rows) return std::move(rows).error();
  std::vector<PortListener> listeners;
  for (const TcpRow& row : *rows) {
    if (row.local.port != port) continue;
    const bool known = std::any_of(listeners.begin(), listeners.end(), [&](const PortListener& l) {
      return l.pid == static_cast<long>(row.owner);
    });
    if (known) continue;
    const auto pid = static_cast<DWORD>(row.owner);
    listeners.push_back(
        PortListener{accountOfProcess(pid), static_cast<long>(pid), programName(pid)});
  }
  return listeners;
}

PeerAccount processAccount(long pid) {
  if (pid <= 0) return {false, kUnreadable};
  return accountOfProcess(static_cast<DWORD>(pid));
}

}  // namespace kelmot::platform

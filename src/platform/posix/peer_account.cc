// Socket owners on Linux, from the kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag).
// A socket's user id there is that of the account that made it; a connection accepted by a
// listener carries the listener's.
#include "platform/peer_account.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"

namespace kelmot::platform {

namespace {

// A netlink socket for one question; closed when the question is answered.
class DiagSocket {
 public:
  DiagSocket() : fd_(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;
  ~DiagSocket() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string failure(const char* what, int code) {
  return std::string("socket diagnostics: ") + what + ": " + std::strerror(code);
}

TcpEndpoint fromDiag(std::uint8_t family, const __be32 address[4], __be16 port) {
  const std::uint16_t p = ntohs(port);
  if (family == AF_INET) {
    std::array<std::uint8_t, 4> a{};
    std::memcpy(a.data(), address, 4);
    return ipv4Endpoint(a, p);
  }
  std::array<std::uint8_t, 16> a{};
  std::memcpy(a.data(), address, 16);
  return ipv6Endpoint(a, p);
}

TcpRow rowOf(const inet_diag_msg& msg) {
  TcpRow row;
  row.local = fromDiag(msg.idiag_family, msg.id.idiag_src, msg.id.idiag_sport);
  row.remote = fromDiag(msg.idiag_family, msg.id.idiag_dst, msg.id.idiag_dport);
  row.listening = msg.idiag_state == TCP_LISTEN;
  row.owner = msg.idiag_uid;
  row.inode = msg.idiag_inode;
  return row;
}

// Sends one request and collects the sockets of the answer. An exact question answers with one
// message or an error; a dump answers with many messages and a closing NLMSG_DONE.
Result<std::vector<TcpRow>> ask(const inet_diag_req_v2& question, bool dump) {
  DiagSocket diag;
  if (diag.fd() < 0) return Error(failure("socket", errno));
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
  request.header.nlmsg_seq = 1;
  request.body = question;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(diag.fd(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
             sizeof kernel) < 0) {
    return Error(failure("send", errno));
  }

  std::vector<TcpRow> rows;
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    const ssize_t got = recv(diag.fd(), buffer, sizeof buffer, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error(failure("receive", errno));
    }
    auto left = static_cast<unsigned int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return rows;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // An exact question about a socket that does not exist is answered with ENOENT.
        if (e->error == -ENOENT) return rows;
        return Error(failure("query", -e->error));
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        rows.push_back(rowOf(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h))));
      }
    }
    if (!dump) return rows;
  }
}

// The IPv4 address of a mapped or plain IPv4 socket address; false for real IPv6 ones.
bool ipv4Of(const sockaddr_storage& address, __be32& out, __be16& port) {
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    out = in.sin_addr.s_addr;
    port = in.sin_port;
    return true;
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return false;
    std::memcpy(&out, in6.sin6_addr.s6_addr + 12, 4);
    port = in6.sin6_port;
    return true;
  }
  return false;
}

TcpEndpoint endpointOf(const sockaddr_storage& address) {
  __be32 v4 = 0;
  __be16 port = 0;
  if (ipv4Of(address, v4, port)) {
    std::array<std::uint8_t, 4> a{};
    std::memcpy(a.data(), &v4, 4);
    return ipv4Endpoint(a, ntohs(port));
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
  std::array<std::uint8_t, 16> a{};
  std::memcpy(a.data(), in6.sin6_addr.s6_addr, 16);
  return ipv6Endpoint(a, ntohs(in6.sin6_port));
}

}  // namespace

Result<PeerAccount> connectionPeer(std::uintptr_t socket) {
  const int fd = static_cast<int>(socket);
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return Error(failure("getsockname", errno));
  }
  length = sizeof remote;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length) != 0) {
    return Error(failure("getpeername", errno));
  }

  // The question names the peer's socket: its own end first. Both IPv4 sockets and dual-stack
  // ones talking IPv4 are found through the IPv4 table.
  inet_diag_req_v2 question{};
  question.sdiag_protocol = IPPROTO_TCP;
  question.idiag_states = ~0U;
  question.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  question.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  __be32 local4 = 0, remote4 = 0;
  __be16 localPort = 0, remotePort = 0;
  if (ipv4Of(local, local4, localPort) && ipv4Of(remote, remote4, remotePort)) {
    question.sdiag_family = AF_INET;
    question.id.idiag_src[0] = remote4;
    question.id.idiag_dst[0] = local4;
  } else if (local.ss_family == AF_INET6 && remote.ss_family == AF_INET6) {
    const auto& l6 = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& r6 = reinterpret_cast<const sockaddr_in6&>(remote);
    question.sdiag_family = AF_INET6;
    std::memcpy(question.id.idiag_src, r6.sin6_addr.s6_addr, 16);
    std::memcpy(question.id.idiag_dst, l6.sin6_addr.s6_addr, 16);
    localPort = l6.sin6_port;
    remotePort = r6.sin6_port;
  } else {
    return Error("socket diagnostics: not a TCP/IP connection");
  }
  question.id.idiag_sport = remotePort;
  question.id.idiag_dport = localPort;

  auto rows = ask(question, /*dump=*/false);
  if (!rows) return std::move(rows).error();
  // The kernel may fall back to a listener when no such connection exists; the decision looks
  // for the exact connection only.
  const auto owner = findPeerOwner(*rows, endpointOf(local), endpointOf(remote));
  if (!owner)
    return Error("socket diagnostics: the connection is not in the table (it may have closed)");
  return PeerAccount{*owner == static_cast<std::uint64_t>(geteuid()),
                     "uid " + std::to_string(*owner)};
}

namespace {

// Every listening TCP socket of the system, IPv4 and IPv6.
Result<std::vector<TcpRow>> listeningRows() {
  std::vector<TcpRow> all;
  for (const std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
    inet_diag_req_v2 question{};
    question.sdiag_family = family;
    question.sdiag_protocol = IPPROTO_TCP;
    question.idiag_states = 1U << TCP_LISTEN;
    auto rows = ask(question, /*dump=*/true);
    if (!rows) return std::move(rows).error();
    all.insert(all.end(), rows->begin(), rows->end());
  }
  return all;
}

// The user name of `uid` from the system's account database; empty when it has none.
std::string userNameOf(uid_t uid) {
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return {};
  }
  return found->pw_name;
}

}  // namespace

Result<PortHolder> loopbackPortHolder(std::uint16_t port) {
  auto all = listeningRows();
  if (!all) return std::move(all).error();
  const auto us = static_cast<std::uint64_t>(geteuid());
  return decidePortHolder(*all, port, [us](std::uint64_t uid) { return uid == us; });
}

Result<PortUse> loopbackPortUse(std::uint16_t port) {
  auto all = listeningRows();
  if (!all) return std::move(all).error();
  const auto us = static_cast<std::uint64_t>(geteuid());
  return decideLoopbackPortUse(
      *all, port,
      [us](std::uint64_t uid) {
        return PeerAccount{uid == us, "uid " + std::to_string(uid)};
      },
      [](std::uint64_t uid) { return userNameOf(static_cast<uid_t>(uid)); });
}

Result<PortUse> portUse(std::uint16_t port) {
  auto all = listeningRows();
  if (!all) return std::move(all).error();
  const auto us = static_cast<std::uint64_t>(geteuid());
  return decidePortUse(*all, port, [us](std::uint64_t uid) {
    return PeerAccount{uid == us, "uid " + std::to_string(uid)};
  });
}

namespace {

// Adds to `found` the sockets among `inodes` that process `pid` holds, by inode.
void socketsOf(long pid, const std::set<std::uint64_t>& inodes,
               std::map<std::uint64_t, long>& found) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  auto names = listDirectory(fds);
  if (!names) return;
  for (const std::string& fd : *names) {
    char target[64];
    const ssize_t n = ::readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long long inode = 0;
    if (std::sscanf(target, "socket:[%llu]", &inode) != 1) continue;
    if (inodes.count(inode) != 0) found.emplace(inode, pid);
  }
}

// The processes of this account whose descriptors include one of `inodes`' sockets, by inode:
// `likely` first, then, for what it does not hold, every process. Other accounts'
// descriptors cannot be read, so only our own processes are found.
std::map<std::uint64_t, long> processesOfSockets(const std::set<std::uint64_t>& inodes,
                                                 long likely) {
  std::map<std::uint64_t, long> found;
  if (likely > 0) socketsOf(likely, inodes, found);
  if (found.size() == inodes.size()) return found;
  auto entries = listDirectory("/proc");
  if (!entries) return found;
  for (const std::string& entry : *entries) {
    char* end = nullptr;
    const long pid = std::strtol(entry.c_str(), &end, 10);
    if (pid <= 0 || *end != '\0' || pid == likely) continue;
    socketsOf(pid, inodes, found);
    if (found.size() == inodes.size()) break;
  }
  return found;
}

std::string programName(long pid) {
  auto comm = readFile("/proc/" + std::to_string(pid) + "/comm");
  if (!comm) return {};
  std::string name = *comm;
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return name;
}

}  // namespace

Result<std::vector<PortListener>> portListeners(std::uint16_t port, long likely) {
  auto all = listeningRows();
  if (!all) return std::move(all).error();
  const auto us = static_cast<std::uint64_t>(geteuid());
  std::set<std::uint64_t> ourInodes;
  for (const TcpRow& row : *all) {
    if (row.local.port == port && row.owner == us) ourInodes.insert(row.inode);
  }
  const std::map<std::uint64_t, long> pids =
      ourInodes.empty() ? std::map<std::uint64_t, long>{} : processesOfSockets(ourInodes, likely);
  std::vector<PortListener> listeners;
  for (const TcpRow& row : *all) {
    if (row.local.port != port) continue;
    PortListener listener;
    listener.account = PeerAccount{row.owner == us, "uid " + std::to_string(row.owner)};
    if (auto it = pids.find(row.inode); row.owner == us && it != pids.end()) {
      listener.pid = it->second;
      listener.program = programName(it->second);
    }
    if (std::find(listeners.begin(), listeners.end(), listener) == listeners.end()) {
      listeners.push_back(std::move(listener));
    }
  }
  return listeners;
}

PeerAccount processAccount(long pid) {
  struct stat info {};
  if (pid <= 0 || stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) {
    return {false, "process " + std::to_string(pid) + ", which cannot be read"};
  }
  return {info.st_uid == geteuid(), "uid " + std::to_string(info.st_uid)};
}

}  // namespace kelmot::platform

// Which account's program is at the other end of a loopback socket. Other accounts of the same
// computer (a child's, a guest's) reach 127.0.0.1 as easily as we do, so the console asks who
// is connecting before it reads a byte, and the program asks who holds the family server's port
// before it trusts what answers there.
//
//   auto peer = platform::connectionPeer(socket.native_handle());
//   if (!peer || !peer->ours) { /* close without reading */ }
//
// The system's tables are read by the functions at the end (Windows: GetExtendedTcpTable and the
// owning process's token; Linux: the kernel's socket diagnostics, NETLINK_SOCK_DIAG). What they
// read becomes rows of TcpRow, and plain functions decide on those rows; the decisions are
// compiled everywhere, so they are tested on every system with tables the tests make up.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace kelmot::platform {

// An address and port. IPv4 addresses are held in their IPv4-mapped IPv6 form
// (::ffff:a.b.c.d), so a dual-stack socket and a plain IPv4 socket compare equal.
struct TcpEndpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;

  friend bool operator==(const TcpEndpoint&, const TcpEndpoint&) = default;
};

// 127.0.0.1:`port`, or any IPv4 address, in mapped form.
TcpEndpoint ipv4Endpoint(std::array<std::uint8_t, 4> address, std::uint16_t port);
// An IPv6 address as given.
TcpEndpoint ipv6Endpoint(const std::array<std::uint8_t, 16>& address, std::uint16_t port);

// One socket of the system's TCP table. `owner` is what the system names as its owner: the
// user id on Linux, the owning process id on Windows.
struct TcpRow {
  TcpEndpoint local;
  TcpEndpoint remote;
  bool listening = false;
  std::uint64_t owner = 0;
  // The socket's inode on Linux, by which its process is found; 0 where the system gives the
  // process itself as the owner (Windows).
  std::uint64_t inode = 0;
};

// The owner of the other end of our connection from `local` to `remote`: the connected row whose
// local end is our `remote` and whose remote end is our `local`. nullopt when no such row is in
// the table (listening rows never match).
std::optional<std::uint64_t> findPeerOwner(std::span<const TcpRow> rows, const TcpEndpoint& local,
                                           const TcpEndpoint& remote);

// Who holds a loopback port for IPv4 connections.
enum class PortHolder {
  kNobody,  // nothing listens where a connection to 127.0.0.1:port would arrive
  kUs,      // every such listener is ours
  kOther,   // at least one of them belongs to another account
};

// Decides who would receive a connection to 127.0.0.1:`port`: every listening row on that port
// bound to 127.0.0.1, to 0.0.0.0, to ::ffff:127.0.0.1 or to :: (a dual-stack listener takes
// IPv4 connections too) counts. `isOurs` tells whether an owner is this program's account; it
// is asked at most once per distinct owner.
PortHolder decidePortHolder(std::span<const TcpRow> rows, std::uint16_t port,
                            const std::function<bool(std::uint64_t)>& isOurs);

// The account at the other end of a connection, as the system tells it.
struct PeerAccount {
  bool ours = false;
  // The account as the log names it: "uid 65534" on Linux, the user's SID on Windows, or why it
  // is not known ("process 4321, which cannot be opened"). Never secret.
  std::string account;

  friend bool operator==(const PeerAccount&, const PeerAccount&) = default;
};

// ---- The account of a process, by its user's SID (Windows)
//
// Windows names a user by a SID: its bytes are a revision, the count of sub-authorities, a
// 6-byte authority and that many 4-byte sub-authorities. Two processes run as one account when
// their tokens' users are the same SID. The decision below is compiled everywhere and takes the
// system's answers from a lookup, so it is tested with answers the tests make up; on Windows
// the lookup opens the process and reads its token.

// What the system answers when asked for the user of a process.
struct ProcessSid {
  enum class Answer {
    kRead,             // `sid` holds the user's SID
    kCannotOpen,       // the process cannot be opened (gone, or protected from us)
    kTokenUnreadable,  // its token cannot be opened or read
  };
  Answer answer = Answer::kRead;
  std::vector<std::uint8_t> sid;
};

// The two questions the account check asks the system.
struct SidLookup {
  // The SID of the user running this program; empty when it cannot be read.
  std::function<std::vector<std::uint8_t>()> ownSid;
  // The user of process `pid`.
  std::function<ProcessSid(std::uint64_t pid)> processSid;
};

// Whether process `pid` runs as this program's account: its user's SID equals ours. A process
// that cannot be opened, whose token cannot be read, whose SID is malformed, or any process
// when our own SID is unknown, counts as another account's. `account` names the other user
// ("user S-1-5-21-…") or says that it cannot be read. Asks `lookup` for our SID first.
PeerAccount accountBySid(std::uint64_t pid, const SidLookup& lookup);

// The text form of a SID ("S-1-5-21-1004336348-1177238915-682003330-512"); nullopt when the
// bytes are not one whole SID.
std::optional<std::string> sidText(std::span<const std::uint8_t> sid);

// Who owns the other end of the connected loopback TCP socket `socket` (this program's own
// descriptor or SOCKET): the same account as the one running this program, or another. A
// process that cannot be opened (Windows) counts as another account. Fails only when the
// system's table cannot be read or the connection is not in it; the message says which, for the
// log. Any thread. Costs one look-up in the kernel (Linux) or one copy of the TCP table and one
// token query (Windows): tens of microseconds.
Result<PeerAccount> connectionPeer(std::uintptr_t socket);

// Who holds 127.0.0.1:`port` for IPv4 connections (see decidePortHolder). Fails only when the
// system's table cannot be read. Any thread.
Result<PortHolder> loopbackPortHolder(std::uint16_t port);

// Who listens on a port at any address: what the phones' ports need, since the front proxy
// listens on every interface and a listener of another account on any of them (or sharing
// the port) answers some of the phones' connections in its place.
struct PortUse {
  PortHolder holder = PortHolder::kNobody;
  // With kOther: the other account as the log names it (see PeerAccount::account), and, where
  // it was asked for, its user name as the system gives it ("anna", for a sentence to the
  // family; empty when the system gives none).
  std::string otherAccount;
  std::string otherUserName;
};

// Decides PortUse from `rows`: every listening row on `port`, whatever its address, counts.
// `accountOf` names an owner's account; it is asked at most once per distinct owner.
PortUse decidePortUse(std::span<const TcpRow> rows, std::uint16_t port,
                      const std::function<PeerAccount(std::uint64_t)>& accountOf);

// As decidePortUse, but only the listeners that decidePortHolder counts: those that would
// receive a connection to 127.0.0.1:`port`. `userNameOf` names the other account's owner for
// PortUse::otherUserName; it is asked once, and only for that owner.
PortUse decideLoopbackPortUse(std::span<const TcpRow> rows, std::uint16_t port,
                              const std::function<PeerAccount(std::uint64_t)>& accountOf,
                              const std::function<std::string(std::uint64_t)>& userNameOf);

// Who holds 127.0.0.1:`port` for IPv4 connections, with the other account's user name when
// the system gives it (see decideLoopbackPortUse). Fails only when the system's table cannot
// be read. Any thread.
Result<PortUse> loopbackPortUse(std::uint16_t port);

// Who listens on `port` at any address, IPv4 or IPv6 (see decidePortUse). Fails only when the
// system's table cannot be read. Any thread.
Result<PortUse> portUse(std::uint16_t port);

// A program that listens on a port, as far as the system tells.
struct PortListener {
  PeerAccount account;
  // The process, or 0 when the system does not say (another account's program on Linux, whose
  // descriptors are not ours to read).
  long pid = 0;
  // The program's name ("python3", "jellyfin.exe"); empty when it cannot be read.
  std::string program;

  friend bool operator==(const PortListener&, const PortListener&) = default;
};

// A listener as a sentence names it: "python3 (process 1234)", "process 1234" when its name
// cannot be read, "a program of this account", or "a program of another account on this
// computer (uid 65534)".
std::string listenerName(const PortListener& listener);

// Every program that listens on `port` at any address, IPv4 or IPv6: one entry per process,
// or per account where the process cannot be told. Empty when nothing listens there. Fails
// only when the system's table cannot be read. Any thread. Costs one process query per
// listener (Windows), or on Linux a look at the descriptors of `likely` (the process expected
// there, when given) and, only when that one does not hold them all, of every process of this
// account: from a few hundred microseconds to tens of milliseconds.
Result<std::vector<PortListener>> portListeners(std::uint16_t port, long likely = 0);

// The process ids of portListeners(port, likely), each once. 0 stands for a listener whose
// process the system does not name: another account's on Linux, and every one under Wine,
// whose table names no owner; the caller cannot tell who it is.
Result<std::vector<long>> listeningProcesses(std::uint16_t port, long likely = 0);

// The account that runs the process `pid`: ours or another, named as PeerAccount names it. A
// process that cannot be opened or whose owner cannot be read counts as another account's.
// Any thread.
PeerAccount processAccount(long pid);

}  // namespace kelmot::platform

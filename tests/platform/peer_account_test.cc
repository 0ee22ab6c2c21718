#include "platform/peer_account.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "other_account.h"
#include "platform/append_file.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "wait_for.h"

namespace kelmot::platform {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TcpEndpoint v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return ipv4Endpoint({a, b, c, d}, port);
}

TcpEndpoint v6(std::initializer_list<std::uint8_t> bytes, std::uint16_t port) {
  // Starts as all zeros, so missing bytes stay zero and an empty list gives the address "::". Pass
  // 16 bytes at most, as the copy does not count them.
  std::array<std::uint8_t, 16> a{};
  std::copy(bytes.begin(), bytes.end(), a.begin());
  return ipv6Endpoint(a, port);
}

TcpEndpoint loop(std::uint16_t port) { return v4(127, 0, 0, 1, port); }

TEST(PeerOwner, IsTheOwnerOfTheMirroredConnectionOnly) {
  // Our connection: 127.0.0.1:47820 (local, the console) from 127.0.0.1:50000 (remote).
  const TcpEndpoint local = loop(47820);
  // A local connection stands in the table twice, once from each end. The peer's row is the one
  // where these two endpoints have changed places.
  const TcpEndpoint remote = loop(50000);
  struct Case {
    const char* name;
    std::vector<TcpRow> rows;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"empty table", {}, std::nullopt},
      {"only our own end", {{local, remote, false, 1}}, std::nullopt},
      {"the peer's end", {{local, remote, false, 1}, {remote, local, false, 65534}}, 65534},
      {"a listener on the client's port does not count",
       {{remote, v4(0, 0, 0, 0, 0), true, 7}},
       std::nullopt},
      {"another connection from the same port elsewhere",
       {{remote, loop(47821), false, 7}},
       std::nullopt},
      {"same ports, other address", {{v4(127, 0, 0, 2, 50000), local, false, 7}}, std::nullopt},
      {"first matching row wins", {{remote, local, false, 3}, {remote, local, false, 4}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findPeerOwner(c.rows, local, remote), c.want);
  }
}

TEST(PeerOwner, AnIpv4SocketMatchesItsDualStackForm) {
  const TcpEndpoint mapped = v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, 50000);
  EXPECT_EQ(mapped, loop(50000));
  const std::vector<TcpRow> rows = {{mapped, loop(47820), false, 9}};
  EXPECT_EQ(findPeerOwner(rows, loop(47820), loop(50000)), 9u);
}

// A SID's bytes: revision 1, the authority, then the sub-authorities, little-endian.
std::vector<std::uint8_t> sid(std::uint64_t authority, std::initializer_list<std::uint32_t> parts) {
  // The second byte is the number of sub-authorities; a reader checks it against the real length.
  std::vector<std::uint8_t> bytes = {1, static_cast<std::uint8_t>(parts.size())};
  // The authority takes six bytes, highest first: 5 becomes five zero bytes and then 05.
  for (int shift = 40; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<std::uint8_t>(authority >> shift));
  }
  for (std::uint32_t part : parts) {
    // Each part takes four bytes, lowest first: 1000 is 0x3E8 and becomes E8 03 00 00.
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<std::uint8_t>(part >> shift));
  }
  return bytes;
}

TEST(SidText, WritesASidAsWindowsDoes) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> text;
  };
  // Still says two sub-authorities, which needs 8 + 2 * 4 = 16 bytes, but has only 15.
  std::vector<std::uint8_t> cut = sid(5, {21, 1000});
  cut.pop_back();
  // Says one sub-authority, which takes 12 bytes, and has 13. The length must fit exactly, so this
  // is refused as well.
  std::vector<std::uint8_t> longer = sid(5, {18});
  longer.push_back(0);
  // An authority is written in decimal while it fits into 32 bits and in hexadecimal beyond that.
  // Bytes that do not make up a whole SID give no text at all.
  const std::vector<Case> cases = {
      {"local system", sid(5, {18}), "S-1-5-18"},
      {"a user", sid(5, {21, 1004336348, 1177238915, 682003330, 1001}),
       "S-1-5-21-1004336348-1177238915-682003330-1001"},
      {"the largest sub-authority", sid(5, {4294967295u}), "S-1-5-4294967295"},
      {"no sub-authority", sid(0, {}), "S-1-0"},
      {"an authority past 32 bits", sid(0x123456789ABCull, {7}), "S-1-0x123456789ABC-7"},
      {"fewer bytes than its count says", cut, std::nullopt},
      {"more bytes than its count says", longer, std::nullopt},
      {"shorter than the fixed part", {1, 0, 0, 0, 0}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sidText(c.bytes), c.text);
  }
}

TEST(AccountBySid, IsOursOnlyWhenTheProcessRunsAsOurOwnSid) {
  const std::vector<std::uint8_t> ours = sid(5, {21, 11, 22, 33, 1000});
  using Answer = ProcessSid::Answer;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> ownSid;  // what the system says of our own account
    Answer answer;                     // and of the process
    std::vector<std::uint8_t> processSid;
    bool ours;
    std::string account;
  };
  // A well-formed SID with a count of 6 and a last part of zero. Apart from the count its first 28
  // bytes are ours, so a comparison that stopped at our length and left out the count would take
  // it for us.
  std::vector<std::uint8_t> longerOurs = ours;
  longerOurs[1] = 6;
  for (int i = 0; i < 4; ++i) longerOurs.push_back(0);
  // All four failures end in this text with "ours" false: an account that cannot be read does not
  // pass for our own, not even when the process has our SID but our own lookup gave nothing.
  const std::string unreadable = "a program whose account cannot be read";
  const std::vector<Case> cases = {
      {"our SID", ours, Answer::kRead, ours, true, "this account"},
      {"another user's SID", ours, Answer::kRead, sid(5, {21, 11, 22, 33, 1001}), false,
       "user S-1-5-21-11-22-33-1001"},
      {"the same numbers under another authority", ours, Answer::kRead,
       sid(16, {21, 11, 22, 33, 1000}), false, "user S-1-16-21-11-22-33-1000"},
      {"our SID with one more sub-authority", ours, Answer::kRead, longerOurs, false,
       "user S-1-5-21-11-22-33-1000-0"},
      {"local system", ours, Answer::kRead, sid(5, {18}), false, "user S-1-5-18"},
      {"a process that cannot be opened", ours, Answer::kCannotOpen, {}, false, unreadable},
      {"a token that cannot be read", ours, Answer::kTokenUnreadable, {}, false, unreadable},
      {"a malformed SID", ours, Answer::kRead, {1, 5, 0, 0}, false, unreadable},
      {"our own SID unknown", {}, Answer::kRead, ours, false, unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the process ids that were asked about, for the check at the end of the loop.
    std::vector<std::uint64_t> asked;
    const SidLookup lookup{[&] { return c.ownSid; },
                           [&](std::uint64_t pid) {
                             asked.push_back(pid);
                             ProcessSid answer;
                             answer.answer = c.answer;
                             answer.sid = c.processSid;
                             return answer;
                           }};
    const PeerAccount account = accountBySid(4321, lookup);
    EXPECT_EQ(account.ours, c.ours);
    EXPECT_EQ(account.account, c.account);
    // The process need not be looked up at all, for example when our own SID is unknown. If it is,
    // then once only and with the id that was passed in.
    EXPECT_TRUE(asked.empty() || asked == std::vector<std::uint64_t>{4321});
  }
}

TEST(PortHolder, CountsEveryListenerThatWouldTakeALoopbackConnection) {
  constexpr std::uint16_t kPort = 47882;
  constexpr std::uint64_t kUs = 1000;
  constexpr std::uint64_t kThem = 1001;
  const TcpEndpoint none = v4(0, 0, 0, 0, 0);
  const TcpEndpoint v6Any = v6({}, kPort);
  const TcpEndpoint v6Loop = v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, kPort);
  struct Case {
    const char* name;
    std::vector<TcpRow> rows;
    PortHolder want;
  };
  const Case cases[] = {
      {"nothing listens", {}, PortHolder::kNobody},
      {"ours on loopback", {{loop(kPort), none, true, kUs}}, PortHolder::kUs},
      {"theirs on loopback", {{loop(kPort), none, true, kThem}}, PortHolder::kOther},
      {"theirs on every address", {{v4(0, 0, 0, 0, kPort), none, true, kThem}}, PortHolder::kOther},
      {"theirs dual-stack on ::", {{v6Any, none, true, kThem}}, PortHolder::kOther},
      {"ours on loopback beside theirs on every address",
       {{loop(kPort), none, true, kUs}, {v4(0, 0, 0, 0, kPort), none, true, kThem}},
       PortHolder::kOther},
      {"theirs first, ours after",
       {{loop(kPort), none, true, kThem}, {v6Any, none, true, kUs}},
       PortHolder::kOther},
      {"theirs on ::1 takes no IPv4", {{v6Loop, none, true, kThem}}, PortHolder::kNobody},
      {"theirs on another loopback address",
       {{v4(127, 0, 0, 2, kPort), none, true, kThem}},
       PortHolder::kNobody},
      {"theirs on another port", {{loop(kPort + 1), none, true, kThem}}, PortHolder::kNobody},
      {"a connection from the port is no listener",
       {{loop(kPort), loop(40000), false, kThem}},
       PortHolder::kNobody},
      {"ours, connections of theirs beside",
       {{loop(kPort), none, true, kUs}, {loop(kPort), loop(40000), false, kThem}},
       PortHolder::kUs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::uint64_t, int> asked;
    const PortHolder got = decidePortHolder(c.rows, kPort, [&](std::uint64_t owner) {
      ++asked[owner];
      return owner == kUs;
    });
    EXPECT_EQ(got, c.want);
    for (const auto& [owner, times] : asked) EXPECT_EQ(times, 1) << "owner " << owner;

    // The same listeners count when the holder is named, for the message to the family.
    const PortUse use = decideLoopbackPortUse(
        c.rows, kPort,
        [](std::uint64_t owner) {
          return PeerAccount{owner == kUs, "uid " + std::to_string(owner)};
        },
        [](std::uint64_t owner) { return "name" + std::to_string(owner); });
    EXPECT_EQ(use.holder, c.want);
    const bool theirs = c.want == PortHolder::kOther;
    EXPECT_EQ(use.otherAccount, theirs ? "uid 1001" : "");
    EXPECT_EQ(use.otherUserName, theirs ? "name1001" : "");
  }
}

// A listener on 127.0.0.1 at a port the system picks, and a connection to it.
class OwnSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    acceptor_.open(tcp::v4());
    // Port 0 lets the system choose a free port, whose number can be read only after the bind.
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    // From here on the system completes connections by itself and queues them, which lets a test
    // connect first and accept afterwards on the same thread.
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
  }

  // Declared before the acceptor, which is built on it and has to be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
};

TEST_F(OwnSockets, BothEndsOfOurOwnConnectionAreOurs) {
  tcp::socket client(io_);
  client.connect({asio::ip::address_v4::loopback(), port_});
  tcp::socket served = acceptor_.accept();
  // Each socket is the other one's peer, so this looks up the same connection in both directions.
  for (tcp::socket* s : {&served, &client}) {
    auto peer = connectionPeer(static_cast<std::uintptr_t>(s->native_handle()));
    ASSERT_TRUE(peer) << peer.error().message();
    EXPECT_TRUE(peer->ours) << peer->account;
  }
}

TEST_F(OwnSockets, ASocketWithoutConnectionCannotBeTold) {
  tcp::socket unconnected(io_);
  unconnected.open(tcp::v4());
  // The socket is open but has no remote end. That has to be an error and not an answer that the
  // peer is a stranger.
  EXPECT_FALSE(connectionPeer(static_cast<std::uintptr_t>(unconnected.native_handle())));
}

TEST_F(OwnSockets, OurListenerHoldsItsPortAndAFreePortHasNobody) {
  auto holder = loopbackPortHolder(port_);
  ASSERT_TRUE(holder) << holder.error().message();
  EXPECT_EQ(*holder, PortHolder::kUs);

  const std::uint16_t taken = port_;
  // With the listener gone, the same question about the same port must give a new answer.
  acceptor_.close();
  holder = loopbackPortHolder(taken);
  ASSERT_TRUE(holder) << holder.error().message();
  EXPECT_EQ(*holder, PortHolder::kNobody);
}

TEST(PortHolderOfAnotherProgram, AChildOfOurAccountIsOurs) {
  // The test child listens and waits; its listener belongs to another process of this account.
  std::uint16_t port = 0;
  {
    // Binds to port 0 just to learn a free number; the end of the block closes the probe, so that
    // the child can listen there.
    asio::io_context io;
    tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
    port = probe.local_endpoint().port();
  }
  Command command;
  command.argv = {KELMOT_TEST_CHILD, "listen", std::to_string(port), "print", "ready",
                  "sleep",           "60000"};
  command.env = childEnvironment({});
  kelmot::testing::TempDir folder;
  auto output = AppendFile::open(folder.join("out.txt"));
  ASSERT_TRUE(output);
  auto child = Process::start(command, &*output);
  ASSERT_TRUE(child) << child.error().message();
  (*child)->resume();
  // The word is printed after the listen step, so once it is in the file the listener exists.
  ASSERT_TRUE(kelmot::testing::waitFor([&] {
    auto text = readFile(folder.join("out.txt"));
    return text && text->find("ready") != std::string::npos;
  }));
  // Asked while the child still listens, but asserted only after it was killed and waited for, so
  // a failure does not leave it running.
  auto holder = loopbackPortHolder(port);
  (*child)->kill();
  (*child)->wait();
  ASSERT_TRUE(holder) << holder.error().message();
  EXPECT_EQ(*holder, PortHolder::kUs);
}

#if !defined(_WIN32)

using kelmot::testing::OtherAccount;

TEST(OtherAccountSockets, AListenerOfAnotherUidHoldsThePortForThem) {
  if (!OtherAccount::possible()) GTEST_SKIP() << OtherAccount::whyNot();
  std::uint16_t port = 0;
  {
    asio::io_context io;
    tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
    port = probe.local_endpoint().port();
  }
  OtherAccount listener({"listen", std::to_string(port)});
  ASSERT_TRUE(listener.ready()) << listener.received();
  auto holder = loopbackPortHolder(port);
  ASSERT_TRUE(holder) << holder.error().message();
  EXPECT_EQ(*holder, PortHolder::kOther);
  // Named as the system's account database names uid 65534.
  auto use = loopbackPortUse(port);
  ASSERT_TRUE(use) << use.error().message();
  EXPECT_EQ(use->holder, PortHolder::kOther);
  EXPECT_EQ(use->otherAccount, std::string("uid ") + OtherAccount::kUid);
  EXPECT_EQ(use->otherUserName, "nobody");
  EXPECT_EQ(listener.received(), "");
}

// Both tables of listeners are read: a listener of another account on an IPv6 address holds
// the port for them, and on "::" (which takes IPv4 connections too) the IPv4 loopback as well.
TEST(OtherAccountSockets, AListenerOfAnotherUidOnIPv6IsSeen) {
  if (!OtherAccount::possible()) GTEST_SKIP() << OtherAccount::whyNot();
  struct Case {
    const char* address;
    PortHolder onLoopback;  // the holder of the IPv4 loopback address
  };
  const Case cases[] = {
      {"127.0.0.1", PortHolder::kOther}, {"::", PortHolder::kOther}, {"::1", PortHolder::kNobody}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    std::uint16_t port = 0;
    {
      asio::io_context io;
      tcp::acceptor probe(io, {asio::ip::address_v6::any(), 0});
      port = probe.local_endpoint().port();
    }
    OtherAccount listener({"listen", std::to_string(port), c.address});
    ASSERT_TRUE(listener.ready()) << listener.received();
    auto use = portUse(port);
    ASSERT_TRUE(use) << use.error().message();
    EXPECT_EQ(use->holder, PortHolder::kOther);
    EXPECT_EQ(use->otherAccount, std::string("uid ") + OtherAccount::kUid);
    auto holder = loopbackPortHolder(port);
    ASSERT_TRUE(holder) << holder.error().message();
    EXPECT_EQ(*holder, c.onLoopback);
    EXPECT_EQ(listener.received(), "");
  }
}

TEST_F(OwnSockets, AClientOfAnotherUidIsNamedByItsUid) {
  if (!OtherAccount::possible()) GTEST_SKIP() << OtherAccount::whyNot();
  OtherAccount client({"connect", std::to_string(port_)});
  ASSERT_TRUE(client.ready()) << client.received();
  // The client has reported that it is ready, so its connection is already waiting in the queue.
  tcp::socket served = acceptor_.accept();
  auto peer = connectionPeer(static_cast<std::uintptr_t>(served.native_handle()));
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_FALSE(peer->ours);
  // The uid must be the client's. Our own end of this connection is in the table too, and naming
  // its owner would give ours.
  EXPECT_EQ(peer->account, std::string("uid ") + OtherAccount::kUid);
}

#endif  // !defined(_WIN32)

}  // namespace
}  // namespace kelmot::platform

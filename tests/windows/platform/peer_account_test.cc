// Socket owners from the system's TCP table: the table names this process as the owner of both
// ends of its own loopback connection, so the console admits it and the box's port held by
// this process counts as ours.
#include <gtest/gtest.h>
#include <winsock2.h>
// clang-format off
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>
// clang-format on

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/peer_account.h"
#include "platform/windows/peer_account.h"
#include "wait_for.h"
#include "windows_support.h"

namespace kelmot::platform {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The owning process of each IPv4 connection from `from` to `to` (ports), as the table says.
std::vector<DWORD> ownersOf(unsigned short from, unsigned short to) {
  std::vector<unsigned char> buffer(64 * 1024);
  DWORD size = static_cast<DWORD>(buffer.size());
  std::vector<DWORD> owners;
  if (GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS,
                          0) != NO_ERROR) {
    return owners;
  }
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) == from &&
        ntohs(static_cast<u_short>(row.dwRemotePort)) == to) {
      owners.push_back(row.dwOwningPid);
    }
  }
  return owners;
}

TEST(WindowsPeerAccount, TheTableNamesUsAsOwnerOfOurConnectionAndAdmitsIt) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket served = acceptor.accept();
  const unsigned short server = acceptor.local_endpoint().port();
  const unsigned short from = client.local_endpoint().port();

  // Windows names this process as the owner of both ends; Wine names no owner (process 0)
  // for any socket and runs every program of the prefix as one account.
  const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  const std::vector<DWORD> owner = {wine ? 0 : GetCurrentProcessId()};
  EXPECT_EQ(ownersOf(from, server), owner);
  EXPECT_EQ(ownersOf(server, from), owner);

  for (tcp::socket* s : {&served, &client}) {
    auto peer = connectionPeer(static_cast<std::uintptr_t>(s->native_handle()));
    ASSERT_TRUE(peer) << peer.error().message();
    EXPECT_TRUE(peer->ours) << peer->account;
  }

  auto holder = loopbackPortHolder(server);
  ASSERT_TRUE(holder) << holder.error().message();
  EXPECT_EQ(*holder, PortHolder::kUs);
}

// The account check for real: a child of this test runs as our user, by the system's own
// answers, and once it is gone its id names nobody we could call ours.
TEST(WindowsAccountBySid, AChildOfThisTestRunsAsOurAccount) {
  std::wstring commandLine = L"\"" + windows::widen(testing::testChildPath()) + L"\" sleep 60000";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &startup, &child));
  CloseHandle(child.hThread);
  const std::uint64_t pid = child.dwProcessId;

  const SidLookup& system = windows::systemSidLookup();
  const std::vector<std::uint8_t> ours = system.ownSid();
  const std::optional<std::string> ourText = sidText(ours);
  ASSERT_TRUE(ourText.has_value());
  // The text is the system's own for the same SID.
  LPWSTR systemText = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(const_cast<std::uint8_t*>(ours.data()), &systemText));
  EXPECT_EQ(*ourText, windows::narrow(systemText));
  LocalFree(systemText);

  const ProcessSid theirs = system.processSid(pid);
  EXPECT_EQ(theirs.answer, ProcessSid::Answer::kRead);
  EXPECT_EQ(theirs.sid, ours);
  const PeerAccount account = accountBySid(pid, system);
  EXPECT_TRUE(account.ours) << account.account;
  EXPECT_EQ(account.account, "this account");

  TerminateProcess(child.hProcess, 1);
  EXPECT_EQ(WaitForSingleObject(child.hProcess, 20000), WAIT_OBJECT_0);
  CloseHandle(child.hProcess);
  // The system lets go of the process once nothing holds it any more (under Wine, its console
  // host a moment later).
  EXPECT_TRUE(testing::waitFor(
      [&] { return system.processSid(pid).answer == ProcessSid::Answer::kCannotOpen; }));
  EXPECT_FALSE(accountBySid(pid, system).ours);
}

}  // namespace
}  // namespace kelmot::platform

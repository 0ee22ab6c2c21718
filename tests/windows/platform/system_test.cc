// The running program and the machine: environment, executable path, randomness, local
// time, keep-awake, the sign-in entry and the network.
#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/keep_awake.h"
#include "platform/local_time.h"
#include "platform/network.h"
#include "platform/random.h"
#include "platform/sign_in_entry.h"
#include "platform/sign_in_state.h"
#include "windows_support.h"

namespace kelmot::platform {
namespace {

using testing::ScopedEnv;
using windows::narrow;
using windows::widen;

TEST(WindowsEnvironment, ReadsValuesOutsideAsciiAndTreatsEmptyAsUnset) {
  ScopedEnv uni(L"KELMOT_GREETING", L"Grüße ☂");
  ScopedEnv empty(L"KELMOT_EMPTY", L"");
  ScopedEnv gone(L"KELMOT_GONE", std::nullopt);
  EXPECT_EQ(getEnv("KELMOT_GREETING"), "Grüße ☂");
  EXPECT_EQ(getEnv("kelmot_greeting"), "Grüße ☂");
  EXPECT_EQ(getEnv("KELMOT_EMPTY"), std::nullopt);
  EXPECT_EQ(getEnv("KELMOT_GONE"), std::nullopt);
  const std::vector<std::string> all = environment();
  EXPECT_NE(std::find(all.begin(), all.end(), "KELMOT_GREETING=Grüße ☂"), all.end());

  const std::string longValue(5000, 'v');
  ScopedEnv big(L"KELMOT_LONG", widen(longValue));
  EXPECT_EQ(getEnv("KELMOT_LONG"), longValue);
}

TEST(WindowsEnvironment, ExecutablePathIsTheFullPathOfThisProgram) {
  const std::string path = executablePath();
  ASSERT_GT(path.size(), 3u);
  EXPECT_EQ(path[1], ':');
  EXPECT_TRUE(exists(path));
  EXPECT_NE(path.find("windows_tests.exe"), std::string::npos) << path;
}

TEST(WindowsRandom, GivesTheAskedNumberOfFreshBytes) {
  auto a = randomBytes(32);
  auto b = randomBytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(randomBytes(0)->size(), 0u);
  // All 256 byte values turn up in a large draw, so nothing clips or masks them.
  auto many = randomBytes(1 << 16);
  ASSERT_TRUE(many.ok());
  std::set<unsigned char> seen(many->begin(), many->end());
  EXPECT_EQ(seen.size(), 256u);
}

TEST(WindowsLocalTime, AgreesWithTheSystemsOwnConversion) {
  // 2026-07-01 12:34:56 UTC and a winter moment, so both sides of daylight saving are seen.
  for (std::int64_t unixSeconds : {1782909296LL, 1767268800LL}) {
    SCOPED_TRACE(unixSeconds);
    const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds));
    const ULONGLONG ticks = (static_cast<ULONGLONG>(unixSeconds) + 11644473600ULL) * 10000000ULL;
    FILETIME utc{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    FILETIME local;
    SYSTEMTIME expected;
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    ASSERT_TRUE(FileTimeToSystemTime(&local, &expected));
    const CivilTime got = localTime(t);
    EXPECT_EQ(got.year, expected.wYear);
    EXPECT_EQ(got.month, expected.wMonth);
    EXPECT_EQ(got.day, expected.wDay);
    EXPECT_EQ(got.hour, expected.wHour);
    EXPECT_EQ(got.minute, expected.wMinute);
    EXPECT_EQ(got.second, expected.wSecond);
  }
}

TEST(KeepAwake, SetsAndReleasesTheThreadsPowerRequest) {
  // SetThreadExecutionState answers with the state it replaces, which shows what the
  // previous call asked for.
  setThreadKeepAwake(true);
  EXPECT_EQ(SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED), 0x80000001u);
  setThreadKeepAwake(false);
  EXPECT_EQ(SetThreadExecutionState(ES_CONTINUOUS), 0x80000000u);
}

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kApprovedKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
constexpr wchar_t kEntry[] = L"Kelmot Server";

// The mark by which Task Manager or Settings switched the entry off, as they write it: 03,
// three zero bytes, then the moment as a FILETIME; nullopt when there is none.
std::optional<std::vector<BYTE>> readMark() {
  BYTE data[256];
  DWORD size = sizeof data;
  if (RegGetValueW(HKEY_CURRENT_USER, kApprovedKey, kEntry, RRF_RT_REG_BINARY, nullptr, data,
                   &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::vector<BYTE>(data, data + size);
}

void writeMark(const std::vector<BYTE>& mark) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kApprovedKey, kEntry, REG_BINARY, mark.data(),
                            static_cast<DWORD>(mark.size())),
            ERROR_SUCCESS);
}

const std::vector<BYTE> kSwitchedOff = {3, 0, 0, 0, 0x40, 0x8b, 0x5d, 0x61, 0x3e, 0x8a, 0xdb, 0x01};

std::optional<std::wstring> readEntry() {
  wchar_t data[4096];
  DWORD size = sizeof data;
  DWORD type = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, kEntry, RRF_RT_ANY, &type, data, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  if (type != REG_SZ) return L"<not REG_SZ>";
  return std::wstring(data);
}

// Keeps a sign-in entry that was there before the test and puts it back afterwards.
class SignInEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = readEntry();
    savedMark_ = readMark();
  }
  void TearDown() override {
    if (savedMark_) {
      writeMark(*savedMark_);
    } else {
      RegDeleteKeyValueW(HKEY_CURRENT_USER, kApprovedKey, kEntry);
    }
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
      return;
    }
    if (saved_) {
      RegSetValueExW(key, kEntry, 0, REG_SZ, reinterpret_cast<const BYTE*>(saved_->c_str()),
                     static_cast<DWORD>((saved_->size() + 1) * sizeof(wchar_t)));
    } else {
      RegDeleteValueW(key, kEntry);
    }
    RegCloseKey(key);
  }

 private:
  std::optional<std::wstring> saved_;
  std::optional<std::vector<BYTE>> savedMark_;
};

// Switched off in Task Manager, the entry starts nothing although the Run value is there:
// turning start at sign-in on must lift that, and turning it off leaves neither behind.
TEST_F(SignInEntry, TurningItOnOrOffRemovesTheMarkThatSwitchedItOff) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    writeMark(kSwitchedOff);
    ASSERT_EQ(readMark(), kSwitchedOff);
    SignInOutcome outcome = writeSignInEntry(on);
    EXPECT_TRUE(outcome.status.ok()) << outcome.output;
    EXPECT_EQ(readMark(), std::nullopt);
    if (on) {
      EXPECT_EQ(readEntry(), L"\"" + widen(executablePath()) + L"\" --background");
    } else {
      EXPECT_EQ(readEntry(), std::nullopt);
    }
  }
  // Without a mark there is nothing to remove, and that is no failure.
  SignInOutcome again = writeSignInEntry(true);
  EXPECT_TRUE(again.status.ok()) << again.status.error().message();
  EXPECT_EQ(readMark(), std::nullopt);
}

// What the health check reads back is what Windows holds: the Run value's command, and the
// mark's bytes as Task Manager wrote them.
TEST_F(SignInEntry, IsReadBackWithTheMarkThatSwitchedItOff) {
  ASSERT_TRUE(writeSignInEntry(true).status.ok());
  writeMark(kSwitchedOff);
  auto state = readSignInState();
  ASSERT_TRUE(state.has_value());
  ASSERT_TRUE(state->ok()) << state->error().message();
  EXPECT_EQ((*state)->command, signInCommand(executablePath()));
  EXPECT_EQ((*state)->approval,
            std::vector<std::uint8_t>(kSwitchedOff.begin(), kSwitchedOff.end()));

  ASSERT_TRUE(writeSignInEntry(false).status.ok());
  state = readSignInState();
  ASSERT_TRUE(state.has_value() && state->ok());
  EXPECT_EQ((*state)->command, std::nullopt);
  EXPECT_EQ((*state)->approval, std::nullopt);
}

TEST_F(SignInEntry, IsWrittenWithTheQuotedPathAndRemovedAgain) {
  SignInOutcome written = writeSignInEntry(true);
  ASSERT_TRUE(written.status.ok()) << written.status.error().message() << " " << written.output;
  EXPECT_EQ(readEntry(), L"\"" + widen(executablePath()) + L"\" --background");

  // Writing again replaces the value without asking.
  written = writeSignInEntry(true);
  ASSERT_TRUE(written.status.ok()) << written.output;

  SignInOutcome removed = writeSignInEntry(false);
  ASSERT_TRUE(removed.status.ok()) << removed.output;
  EXPECT_EQ(readEntry(), std::nullopt);

  // Removing an entry that is not there fails as reg reports it, with reg's own words.
  SignInOutcome again = writeSignInEntry(false);
  ASSERT_FALSE(again.status.ok());
  EXPECT_EQ(again.status.error().message().rfind("exit status ", 0), 0u)
      << again.status.error().message();
}

TEST(WindowsNetwork, ListsAnUpLoopbackInterfaceWithItsAddress) {
  const std::vector<NetInterface> interfaces = listInterfaces();
  bool loopbackV4 = false;
  for (const NetInterface& i : interfaces) {
    EXPECT_FALSE(i.name.empty());
    for (const auto& address : i.addresses) {
      EXPECT_TRUE(address.size() == 4 || address.size() == 16);
      if (i.loopback && i.up && address == std::vector<std::uint8_t>{127, 0, 0, 1}) {
        loopbackV4 = true;
      }
    }
  }
  EXPECT_TRUE(loopbackV4);
}

class WinsockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void TearDown() override { WSACleanup(); }

  static SOCKET listener() { return socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }
  static sockaddr_in loopback(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
};

TEST_F(WinsockTest, ExclusiveAddressKeepsASecondListenerOff) {
  SOCKET first = listener();
  ASSERT_NE(first, INVALID_SOCKET);
  makeSocketExclusive(first);
  BOOL exclusive = FALSE;
  int length = sizeof exclusive;
  ASSERT_EQ(getsockopt(first, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&exclusive),
                       &length),
            0);
  EXPECT_TRUE(exclusive);
  sockaddr_in address = loopback(0);
  ASSERT_EQ(bind(first, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(first, 4), 0);
  int size = sizeof address;
  ASSERT_EQ(getsockname(first, reinterpret_cast<sockaddr*>(&address), &size), 0);

  // Even a second socket that asks to share the address is refused.
  SOCKET second = listener();
  BOOL yes = TRUE;
  setsockopt(second, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  EXPECT_NE(bind(second, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  closesocket(second);
  closesocket(first);
}

TEST_F(WinsockTest, PrivateSocketIsNotInheritable) {
  SOCKET s = listener();
  ASSERT_NE(s, INVALID_SOCKET);
  ASSERT_TRUE(
      SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  makeSocketPrivate(s);
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  closesocket(s);
}

}  // namespace
}  // namespace kelmot::platform

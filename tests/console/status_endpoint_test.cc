// The status object and the address list for the phones.
#include "console/status_endpoint.h"

#include <gtest/gtest.h>

#include <chrono>

#include "app/config.h"
#include "backup/backup.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/local_time.h"
#include "platform/network.h"
#include "scoped_env.h"
#include "supervise/service.h"
#include "supervise/supervisor.h"
#include "test_values.h"
#include "wait_for.h"

namespace kelmot::console {
namespace {

using platform::NetInterface;

// Checks the status endpoint at two levels. The Addresses tests hand addressesFrom made-up network
// interfaces and compare the whole JSON list, so their results don't depend on the machine's
// network. The StatusTest cases call statusEndpoint directly, with no HTTP server between, on a
// real app::Program over a temporary folder. They change what the endpoint reads (settings and
// state, backup files, an environment variable, running children) and then ask again.
NetInterface iface(std::vector<std::vector<std::uint8_t>> addresses, bool up = true,
                   bool loopback = false) {
  NetInterface i;
  i.name = "eth";
  i.up = up;
  i.loopback = loopback;
  i.addresses = std::move(addresses);
  return i;
}

// The 16-byte IPv6 form of an IPv4 address: ten zero bytes, two of 0xFF, then the four IPv4 bytes.
// A single other byte among the first ten makes it an ordinary IPv6 address, which the "almost
// mapped" row below relies on.
std::vector<std::uint8_t> mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}

// Port 8082 is fixed here and in tailscale(), so a test that passes another port has to write its
// entry out.
Json home(const std::string& ip) {
  return {{"note", "at home"}, {"url", "http://" + ip + ":8082"}};
}
Json tailscale(const std::string& ip) {
  return {{"note", "anywhere, on phones with Tailscale"}, {"url", "http://" + ip + ":8082"}};
}

TEST(Addresses, HomeSortedAsTextThenTailscaleInOrderFound) {
  std::vector<NetInterface> ifaces = {
      iface({{192, 168, 1, 9}, {10, 0, 0, 5}}),
      iface({{100, 101, 102, 103}, {169, 254, 3, 4}}),
  };
  EXPECT_EQ(addressesFrom("home", "", "8082", ifaces, std::nullopt),
            Json::array({home("10.0.0.5"), home("192.168.1.9"), tailscale("100.101.102.103")}));

  std::vector<NetInterface> more = {
      iface({{192, 168, 1, 9}, {100, 127, 0, 1}, {192, 168, 1, 10}, {100, 64, 0, 1}}),
      iface({{172, 16, 0, 1}, {172, 31, 255, 255}, {192, 168, 1, 9}}),
  };
  EXPECT_EQ(addressesFrom("", "", "8082", more, std::nullopt),
            Json::array({home("172.16.0.1"), home("172.31.255.255"), home("192.168.1.10"),
                         home("192.168.1.9"), home("192.168.1.9"), tailscale("100.127.0.1"),
                         tailscale("100.64.0.1")}));
}

TEST(Addresses, OnlyPrivateAndSharedRangesOfUsableInterfacesCount) {
  // The rows sit on the edges of the ranges: 100.64/10 runs from 100.64 to 100.127 and 172.16/12
  // from 172.16 to 172.31, so 100.63, 100.128, 172.15 and 172.32 are the nearest outsiders. The
  // down and loopback rows carry private addresses that would otherwise count, so the flag alone
  // rules them out.
  struct Case {
    const char* what;
    std::vector<NetInterface> ifaces;
    // With nothing to list the answer is JSON null, not an empty array.
    Json want;
  } cases[] = {
      {"link-local", {iface({{169, 254, 3, 4}})}, nullptr},
      {"just below 100.64/10", {iface({{100, 63, 1, 1}})}, nullptr},
      {"just above 100.64/10", {iface({{100, 128, 0, 1}})}, nullptr},
      {"public", {iface({{8, 8, 8, 8}, {203, 0, 113, 7}})}, nullptr},
      {"172 outside /12", {iface({{172, 15, 0, 1}, {172, 32, 0, 1}})}, nullptr},
      {"interface down", {iface({{192, 168, 1, 9}}, false)}, nullptr},
      {"loopback", {iface({{127, 0, 0, 1}, {10, 0, 0, 1}}, true, true)}, nullptr},
      {"IPv6", {iface({{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}})}, nullptr},
      {"mapped IPv4", {iface({mapped(192, 168, 1, 9)})}, Json::array({home("192.168.1.9")})},
      {"almost mapped",
       {iface({{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 192, 168, 1, 9}})},
       nullptr},
      {"odd length", {iface({{192, 168, 1}})}, nullptr},
      {"no interfaces", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(addressesFrom("home", "", "8082", c.ifaces, std::nullopt), c.want);
  }
}

TEST(Addresses, AddressIpReplacesTheHomeListOnly) {
  std::vector<NetInterface> ifaces = {iface({{192, 168, 1, 9}, {100, 101, 102, 103}})};
  EXPECT_EQ(addressesFrom("home", "", "8082", ifaces, "203.0.113.7"),
            Json::array({home("203.0.113.7"), tailscale("100.101.102.103")}));
  // Taken as it is, even with nothing else found.
  EXPECT_EQ(addressesFrom("home", "", "8082", {}, " not an ip "),
            Json::array({home(" not an ip ")}));
  // Set to the empty text it counts as unset.
  EXPECT_EQ(addressesFrom("home", "", "8082", ifaces, ""),
            Json::array({home("192.168.1.9"), tailscale("100.101.102.103")}));
}

TEST(Addresses, DomainModeGivesOnlyTheWebAddress) {
  std::vector<NetInterface> ifaces = {iface({{192, 168, 1, 9}, {100, 101, 102, 103}})};
  Json want = Json::array({{{"note", "anywhere"}, {"url", "https://kelmot.example.com"}}});
  // Domain mode wins over both the interfaces and the override, and its URL is https with no port.
  EXPECT_EQ(addressesFrom("domain", "kelmot.example.com", "8082", ifaces, "203.0.113.7"), want);
  // Only the exact word counts.
  EXPECT_EQ(addressesFrom("Domain", "kelmot.example.com", "8082", ifaces, std::nullopt),
            Json::array({home("192.168.1.9"), tailscale("100.101.102.103")}));
}

TEST(Addresses, UsesTheHttpPortAsGiven) {
  EXPECT_EQ(addressesFrom("home", "", "18082", {iface({{10, 1, 2, 3}})}, std::nullopt),
            Json::array({{{"note", "at home"}, {"url", "http://10.1.2.3:18082"}}}));
}

class StatusTest : public ::testing::Test {
 protected:
  Json ask(const std::string& method = "GET", const Json& body = Json::object()) {
    Result<Json> status = statusEndpoint(program_, {method, "/api/status"}, body);
    // EXPECT and not ASSERT, since ASSERT can only be used in a function returning void. After a
    // failure the caller gets a null Json instead of reading the value of a failed result.
    EXPECT_TRUE(status.ok());
    return status.ok() ? *status : Json();
  }

  // The order matters: members are built from top to bottom, and program_ needs both env_ and the
  // folder's path. They are destroyed in reverse, so the folder outlives the program that uses it.
  testing::TempDir dir_;
  app::SystemEnv env_;
  app::Program program_{env_, testing::valuesIn(dir_.path())};
};

TEST_F(StatusTest, FreshInstallationAnswersTheDefaults) {
  Json s = ask();
  // Collected before the lookups below, because s["..."] on a non-const object adds a missing key.
  // An added or dropped field fails this comparison.
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"addresses", "backups", "dataDir", "domain",
                                            "keepAwake", "lastBackup", "mode", "organizer",
                                            "problem", "reports", "running", "setupDone",
                                            "startAtLogin", "version", "windows"}));
  // Natively the tests run where only loopback exists, so this is null there.
  EXPECT_EQ(s["addresses"],
            addressesFrom("", "", "8082", platform::listInterfaces(), std::nullopt));
  EXPECT_EQ(s["backups"], 0);
  EXPECT_EQ(s["dataDir"], dir_.path());
  EXPECT_EQ(s["domain"], "");
  EXPECT_EQ(s["keepAwake"], true);
  EXPECT_EQ(s["lastBackup"], "");
  EXPECT_EQ(s["mode"], "");
  EXPECT_EQ(s["organizer"], "");
  EXPECT_EQ(s["problem"], "");
  EXPECT_EQ(s["reports"], true);
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["setupDone"], false);
  EXPECT_EQ(s["startAtLogin"], true);
  EXPECT_EQ(s["version"], "1.0");
  EXPECT_EQ(s["windows"], true);
  // Any method, any body: the same object.
  EXPECT_EQ(ask("POST", {{"setupDone", true}}), s);
}

TEST_F(StatusTest, ReadsTheAddressVariableOnEveryRequest) {
  Json before = ask()["addresses"];
  {
    // Set after program_ was built, so a value read once at construction would not pass. The inner
    // block ends the override before the last request.
    kelmot::testing::ScopedEnv ip("KELMOT_ADDRESS_IP", "203.0.113.7");
    Json with = ask()["addresses"];
    ASSERT_TRUE(with.is_array());
    EXPECT_EQ(with[0], home("203.0.113.7"));
  }
  EXPECT_EQ(ask()["addresses"], before);
}

TEST_F(StatusTest, ShowsSettingsProblemBackupsAndLastBackup) {
  ASSERT_TRUE(platform::makeDirs(dir_.join("backups")).ok());
  // Only the two names ending in .db count; the unfinished .tmp copy and the text file do not,
  // hence the 2 below.
  for (const char* name : {"box-1.db", "box-2.db", "box-1.db.tmp", "notes.txt"}) {
    ASSERT_TRUE(platform::writeFile(platform::joinPath({dir_.path(), "backups", name}), "x").ok());
  }
  // Taken once, so the recorded backup and the expected text come from the same instant.
  const auto when = std::chrono::system_clock::now();
  // The fields are given by position. The three flags set to false are true on a fresh
  // installation, so an endpoint that answered defaults would fail.
  program_.state.setSettings(
      app::Config{true, "domain", "kelmot.example.com", false, "ann@example.com", false, false});
  program_.state.setProblemLine("Kelmot's server didn't start (see the logs folder)");
  program_.state.recordBackup({true, when, std::chrono::steady_clock::now()});
  Json s = ask();
  EXPECT_EQ(s["addresses"],
            Json::array({{{"note", "anywhere"}, {"url", "https://kelmot.example.com"}}}));
  EXPECT_EQ(s["backups"], 2);
  EXPECT_EQ(s["domain"], "kelmot.example.com");
  EXPECT_EQ(s["mode"], "domain");
  EXPECT_EQ(s["organizer"], "ann@example.com");
  EXPECT_EQ(s["problem"], "Kelmot's server didn't start (see the logs folder)");
  EXPECT_EQ(s["reports"], false);
  EXPECT_EQ(s["keepAwake"], false);
  EXPECT_EQ(s["startAtLogin"], false);
  EXPECT_EQ(s["setupDone"], true);
  EXPECT_EQ(s["lastBackup"], backup::formatBackupTime(platform::localTime(when)));
  // Without this, a formatter that gave empty text would satisfy the line above on both sides.
  EXPECT_NE(s["lastBackup"], "");
}

TEST_F(StatusTest, RunningNeedsBothChildrenRegistered) {
  ASSERT_TRUE(platform::makeDirs(dir_.join("logs")).ok());
  const std::vector<std::string> waiter = {KELMOT_TEST_CHILD, "sleep", "60000"};
  ASSERT_TRUE(supervise::run(program_, "box", {}, waiter).ok());
  EXPECT_EQ(ask()["running"], false);
  ASSERT_TRUE(supervise::run(program_, "caddy", {}, waiter).ok());
  EXPECT_EQ(ask()["running"], true);
  supervise::stopProc(program_, "caddy");
  EXPECT_EQ(ask()["running"], false);
  // The answer is already false with Caddy gone, but the box must be stopped too, or the wait for
  // its supervisor would run out.
  supervise::stopProc(program_, "box");
  // No supervisor thread may outlive the test.
  EXPECT_TRUE(supervise::waitForSupervisorsToEnd(program_, "caddy", std::chrono::seconds(10)));
  EXPECT_TRUE(supervise::waitForSupervisorsToEnd(program_, "box", std::chrono::seconds(10)));
}

}  // namespace
}  // namespace kelmot::console

// The health check's decisions over made-up states: when a child keeps ending, which address
// the phones should use, when the address changed, a certificate's end, the disk's room and
// backups, and what a phones' port that does not serve is blamed on.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "health/address.h"
#include "health/address_changed.h"
#include "health/box_check.h"
#include "health/certificate.h"
#include "health/disk.h"
#include "health/log_tail.h"
#include "health/phones_port.h"
#include "platform/network.h"

namespace kelmot::health {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// An empty part is found in any text, so table rows whose says is "" prove nothing through this
// helper. Those rows rest on the comparison of ok.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(KeepsEnding, ThreeEndsWithinTenMinutesCount) {
  // A made-up now keeps the real clock out of the result. Five hours past the clock's epoch leaves
  // room to subtract the longest age in the table, 50 minutes, without going before the epoch.
  const steady_clock::time_point now = steady_clock::time_point() + std::chrono::hours(5);
  const struct {
    const char* name;
    // Ages before now, oldest first, so the end times pushed in the loop come out in rising order.
    std::vector<steady_clock::duration> ago;
    bool keeps;
  } cases[] = {
      {"never ended", {}, false},
      {"two ends", {seconds(5), seconds(1)}, false},
      {"three quick ends", {seconds(7), seconds(3), seconds(1)}, true},
      {"the oldest just inside", {minutes(10), seconds(3), seconds(1)}, true},
      {"the oldest just outside", {minutes(10) + seconds(1), seconds(3), seconds(1)}, false},
      {"an hour of slow ends", {minutes(50), minutes(30), minutes(11), minutes(2)}, false},
  };
  // The window includes its edge. An end exactly ten minutes ago still counts, which makes three;
  // one second more drops it and leaves two, which is too few. In the row of slow ends just the
  // one two minutes ago is inside, so four ends in an hour are no alarm.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<steady_clock::time_point> ends;
    for (const auto ago : c.ago) ends.push_back(now - ago);
    EXPECT_EQ(keepsEnding(ends, now), c.keeps);
  }
}

TEST(BoxDecision, SaysTheLastLineOfAKeepsEndingBoxAndNamesAnImpostor) {
  // The count and the verdict are both set by hand, since decideBox takes them as inputs. The
  // count of 4 has to reappear in the text, and the log line has to be quoted there.
  BoxState ending;
  ending.registered = true;
  ending.recentEnds = 4;
  ending.keepsEnding = true;
  ending.lastLogLine = "database disk image is malformed";
  const Check c = decideBox(ending);
  EXPECT_EQ(c.ok, false);
  EXPECT_TRUE(contains(c.text, "keeps stopping (4 times in the last ten minutes)")) << c.text;
  EXPECT_TRUE(contains(c.text, "\"database disk image is malformed\"")) << c.text;

  // The port answers, yet the check must fail: the listener is process 200 while the registered
  // one is 100. An answer alone is therefore no proof that the right program gave it.
  BoxState impostor;
  impostor.registered = true;
  impostor.boxPort = "47882";
  impostor.boxPid = 100;
  impostor.answered = true;
  impostor.listeners = {{platform::PeerAccount{true, "uid 0"}, 200, "node"}};
  const Check i = decideBox(impostor);
  EXPECT_EQ(i.ok, false);
  EXPECT_TRUE(contains(i.text, "Port 47882") && contains(i.text, "node (process 200)")) << i.text;

  // Only the listener differs from the impostor, and its process number now equals boxPid. The
  // whole Check is compared here, so a stray text or fix on a passing result would fail the test
  // too.
  BoxState fine = impostor;
  fine.listeners = {{platform::PeerAccount{true, "uid 0"}, 100, "python3"}};
  EXPECT_EQ(decideBox(fine), passed(kBox));
  // Just restarted by its supervisor: no alarm.
  BoxState starting = fine;
  // No answer after a single recent end gives an empty ok, which is neither a pass nor a failure.
  // The keepsEnding flag was never set on the state this one is copied from.
  starting.answered = false;
  starting.recentEnds = 1;
  EXPECT_EQ(decideBox(starting).ok, std::nullopt);
}

// Builds an interface from raw address bytes, four for each IPv4 address. It is up and has no
// description unless a case says otherwise.
platform::NetInterface iface(std::string name, std::vector<std::vector<std::uint8_t>> addresses,
                             std::string description = {}, bool up = true) {
  platform::NetInterface i;
  i.name = std::move(name);
  i.up = up;
  i.addresses = std::move(addresses);
  i.description = std::move(description);
  return i;
}

TEST(AddressDecision, NamesTheAddressTowardTheRouterAndWhatTheOthersAre) {
  const std::vector<platform::NetInterface> interfaces = {
      iface("vEthernet (WSL)", {{172, 20, 16, 1}}, "Hyper-V Virtual Ethernet Adapter"),
      iface("Wi-Fi", {{192, 168, 1, 20}, {100, 101, 102, 103}}),
      iface("VirtualBox", {{192, 168, 56, 1}}, "VirtualBox Host-Only Ethernet Adapter"),
      iface("down", {{10, 0, 0, 9}}, "", false),
  };
  const struct {
    const char* name;
    std::vector<platform::NetInterface> interfaces;
    // When set, this address stands in for those of the interfaces. The same four interfaces that
    // fail in the next row pass here, because one address leaves the phones no choice to get
    // wrong.
    std::optional<std::string> addressIp;
    // The name of the interface that the default route leaves by, compared with the interface
    // names above. Empty means there is no default route, and then no address can be recommended
    // among several.
    std::optional<std::string> route;
    std::optional<bool> ok;
    std::vector<std::string> says;
  } cases[] = {
      {"one home address", {iface("eth0", {{192, 168, 1, 20}})}, {}, "eth0", true, {}},
      {"the variable's address alone", interfaces, "203.0.113.7", "Wi-Fi", true, {}},
      {"virtual adapters beside Wi-Fi",
       interfaces,
       {},
       "Wi-Fi",
       false,
       {"The phones should use http://192.168.1.20:8082", "(Wi-Fi)",
        "172.20.16.1 (Hyper-V Virtual Ethernet Adapter)",
        "192.168.56.1 (VirtualBox Host-Only Ethernet Adapter)"}},
      {"no default route", interfaces, {}, std::nullopt, false, {"none of them is on the way"}},
      {"on no network",
       {iface("eth0", {{169, 254, 3, 4}})},
       {},
       std::nullopt,
       false,
       {"on no home network"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Check check = decideAddress(homeAddresses(c.interfaces, c.addressIp), c.route, "8082");
    EXPECT_EQ(check.ok, c.ok) << check.text;
    for (const std::string& part : c.says) EXPECT_TRUE(contains(check.text, part)) << check.text;
    // A passing check must carry no text at all, which an empty says list could not show by
    // itself.
    if (c.ok == true) {
      EXPECT_TRUE(check.text.empty());
    }
  }
  // The list is the status's: sorted as text, Tailscale and down interfaces left out.
  std::vector<std::string> texts;
  for (const HomeAddress& a : homeAddresses(interfaces, std::nullopt)) texts.push_back(a.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"172.20.16.1", "192.168.1.20", "192.168.56.1"}));
}

TEST(AddressChangedDecision, OnlyAnAddressWhollyGoneIsAChange) {
  // Makes a current address list from texts alone. The interface name is the same for all of them,
  // as the cases differ just in their addresses.
  const auto at = [](std::vector<std::string> texts) {
    std::vector<HomeAddress> list;
    for (auto& t : texts) list.push_back(HomeAddress{t, "eth0", {}});
    return list;
  };
  const struct {
    const char* name;
    std::vector<std::string> confirmed;
    std::vector<std::string> current;
    std::optional<bool> ok;
  } cases[] = {
      {"the same address", {"192.168.1.20"}, {"192.168.1.20"}, true},
      {"one of two kept", {"192.168.1.20", "10.0.0.5"}, {"192.168.1.20"}, true},
      {"a second card added", {"192.168.1.20"}, {"10.0.0.5", "192.168.1.20"}, true},
      {"another address", {"192.168.1.20"}, {"192.168.1.35"}, false},
      {"on no network", {"192.168.1.20"}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto current = at(c.current);
    // The third argument is the address to recommend, here the first current one. The empty test
    // has to come before current[0], since indexing an empty vector is undefined.
    const Check check = decideAddressChanged(
        c.confirmed, current, current.empty() ? std::nullopt : std::optional(current[0].text),
        "8082");
    EXPECT_EQ(check.ok, c.ok) << check.text;
    // The addresses are written out here because the table has a single failing row. Another
    // failing row with other addresses would need its expected text moved into the table.
    if (c.ok == false) {
      EXPECT_TRUE(contains(check.text, "from 192.168.1.20 to 192.168.1.35")) << check.text;
      EXPECT_TRUE(contains(check.text, "http://192.168.1.35:8082")) << check.text;
      EXPECT_EQ(check.fix, kConfirmAddress);
    }
  }
  // One address a line, kept in file order. The carriage return is taken off and the blank line
  // skipped, so neither turns into an address that matches nothing.
  EXPECT_EQ(parseConfirmedAddresses("192.168.1.20\r\n\n10.0.0.5\n"),
            (std::vector<std::string>{"192.168.1.20", "10.0.0.5"}));
}

// A certificate for family.example.org valid from 2027-01-02 00:20:27 to 2027-04-02 00:20:27
// (UTC), as openssl made it.
constexpr char kCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIIBjjCCATWgAwIBAgIUKbeRtF77iSBFM/iEO6MMYKeB/AcwCgYIKoZIzj0EAwIw
HTEbMBkGA1UEAwwSZmFtaWx5LmV4YW1wbGUub3JnMB4XDTI3MDEwMjAwMjAyN1oX
DTI3MDQwMjAwMjAyN1owHTEbMBkGA1UEAwwSZmFtaWx5LmV4YW1wbGUub3JnMFkw
EwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAERSd1VzjV3fvTEFEu0m5JaY5qelmME0WE
brPJE4G/H4bB2ujc0xEj/Dm5ivkQVEBQ3I7Nule7Hp9IFuEWqSykiKNTMFEwHQYD
VR0OBBYEFAVRBVzq/WI4Mz6LRhDdYUyknT6jMB8GA1UdIwQYMBaAFAVRBVzq/WI4
Mz6LRhDdYUyknT6jMA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDRwAwRAIg
F+1da1voy8I30C97+atcu+zw/ZXoXo7qKREsAn8q63cCIBvsEWJHxavucJlMRLUA
qjmXeXOauI2VoMoA2sHownff
-----END CERTIFICATE-----
)";

// 2027-04-02 00:20:27 UTC.
const system_clock::time_point kEnd = system_clock::time_point(seconds(1806625227));

TEST(CertificateEnd, IsReadFromThePemAndNothingElseIsACertificate) {
  EXPECT_EQ(certificateEnd(kCertificate), kEnd);
  std::string cut = kCertificate;
  // Fewer than 200 characters follow this point, and erase stops at the end of the string, so the
  // rest of the signature and the END line both go. The dates sit before the signature and are
  // still in the text, yet no end may be read from a cut certificate.
  cut.erase(cut.find("F+1da1"), 200);
  EXPECT_EQ(certificateEnd(cut), std::nullopt);
  // Both marker lines are in place here, but what stands between them is not base64.
  EXPECT_EQ(certificateEnd("-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n"),
            std::nullopt);
  EXPECT_EQ(certificateEnd(""), std::nullopt);
}

TEST(CertificateDecision, ValidUntilItsEndThenExpired) {
  const struct {
    const char* name;
    // The end of each certificate found, or empty when there is none. The latest one decides: a
    // day after kEnd, a second certificate ending 90 days later still makes the check pass.
    std::vector<system_clock::time_point> ends;
    // Added to kEnd to give the state's now, so a negative value means before the end. The end
    // itself already counts as expired: minus one second passes, zero fails.
    system_clock::duration fromEnd;
    // With an expired certificate this reason is reported as a failed renewal, with none at all as
    // a failure to get one. No certificate and no reason gives no verdict, since it may still be
    // on its way.
    std::string caddyError;
    std::optional<bool> ok;
    const char* says;
  } cases[] = {
      {"valid", {kEnd}, -std::chrono::hours(24 * 30), "", true, ""},
      {"a second before its end", {kEnd}, -seconds(1), "", true, ""},
      {"at its end", {kEnd}, seconds(0), "", false, "expired on"},
      {"expired, with Caddy's reason",
       {kEnd},
       std::chrono::hours(24),
       "timeout during connect",
       false,
       "couldn't renew it: \"timeout during connect\""},
      {"a new one beside the expired",
       {kEnd, kEnd + std::chrono::hours(24 * 90)},
       std::chrono::hours(24),
       "",
       true,
       ""},
      {"not there, Caddy says why",
       {},
       seconds(0),
       "no such host",
       false,
       "couldn't get the certificate for family.example.org: \"no such host\""},
      {"not there yet", {}, seconds(0), "", std::nullopt, "not there yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CertificateState state;
    state.domain = "family.example.org";
    state.ends = c.ends;
    state.now = kEnd + c.fromEnd;
    state.caddyError = c.caddyError;
    const Check check = decideCertificate(state);
    EXPECT_EQ(check.ok, c.ok) << check.text;
    EXPECT_TRUE(contains(check.text, c.says)) << check.text;
  }
}

TEST(DiskDecision, RoomBackupsAndTheNightlyFailure) {
  // Sixty-four bits are needed, as 5 * kGiB does not fit in 32.
  constexpr std::uint64_t kGiB = 1ULL << 30;
  const struct {
    const char* name;
    std::optional<std::uint64_t> free;
    // The room needed is the larger of 1 GiB and ten times this size. For 360 MiB that is 3600
    // MiB, shown as 3.5 GB, so 3 GiB free is too little; for 1 MiB the 1 GiB floor decides, and
    // exactly 1 GiB passes.
    std::uint64_t database;
    // While no backup is due, the age of the newest copy is not held against the disk: nine days
    // old passes. Once one is due, 49 hours fails, as does having no copy.
    bool due;
    std::optional<system_clock::duration> age;
    // A failure is reported even beside a copy only an hour old.
    std::string failure;
    std::optional<bool> ok;
    const char* says;
  } cases[] = {
      {"room and a fresh copy", 5 * kGiB, 1 << 20, true, std::chrono::hours(20), "", true, ""},
      {"exactly 1 GiB", kGiB, 1 << 20, false, {}, "", true, ""},
      {"under 1 GiB", kGiB - 1, 1 << 20, false, {}, "", false, "1023 MB free"},
      {"under ten databases", 3 * kGiB, 360ULL << 20, false, {}, "", false, "at least 3.5 GB"},
      {"nightly failed", 5 * kGiB, 0, true, std::chrono::hours(1), "database is locked", false,
       "didn't work: database is locked"},
      {"two days old", 5 * kGiB, 0, true, std::chrono::hours(49), "", false, "2 days old"},
      {"old but not yet due", 5 * kGiB, 0, false, std::chrono::hours(24 * 9), "", true, ""},
      {"none though due", 5 * kGiB, 0, true, {}, "", false, "no backup"},
      {"room unknown", std::nullopt, 0, false, {}, "", std::nullopt, "can't tell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiskState state;
    state.dataDir = "/data";
    state.freeBytes = c.free;
    state.databaseBytes = c.database;
    state.backupDue = c.due;
    state.newestBackupAge = c.age;
    state.backupFailure = c.failure;
    const Check check = decideDisk(state);
    EXPECT_EQ(check.ok, c.ok) << check.text;
    EXPECT_TRUE(contains(check.text, c.says)) << check.text;
  }
}

TEST(PhonesPortDecision, BlamesTheHolderThenTheStopThenCaddysWords) {
  const platform::PortListener media{platform::PeerAccount{true, "uid 1000"}, 700, "jellyfin"};
  // With no process number or name to show, the message has to fall back on the account, uid
  // 65534.
  const platform::PortListener theirs{platform::PeerAccount{false, "uid 65534"}, 0, ""};
  // Process 42 must stay equal to the caddyPid set in the loop. That match is what keeps Caddy
  // from being blamed as a stranger on its own port.
  const platform::PortListener caddy{platform::PeerAccount{true, "uid 1000"}, 42, "caddy"};
  const auto serving = [](std::uint16_t port) { return PhonesPortProbe{port, true, {}}; };
  const auto held = [](std::uint16_t port, std::vector<platform::PortListener> l) {
    return PhonesPortProbe{port, false, std::move(l)};
  };
  const struct {
    const char* name;
    bool registered;
    // The reason Caddy was not started. A holder found on the port comes before it, so the row
    // with "Another program ..." expects the holder's account in the text; with no holder the
    // reason is quoted in brackets.
    std::string notStarted;
    // Ports that Caddy was started without. One such port held by another program fails the check
    // even though 8082 serves.
    std::vector<std::uint16_t> leftOut;
    std::string caddyError;
    std::vector<PhonesPortProbe> ports;
    std::optional<bool> ok;
    const char* says;
  } cases[] = {
      {"both serve", true, "", {}, "", {serving(8082), serving(8096)}, true, ""},
      {"8096 left out for jellyfin",
       true,
       "",
       {8096},
       "",
       {serving(8082), held(8096, {media})},
       false,
       "Port 8096 is used by jellyfin (process 700), so Caddy serves the phones on port "
       "8082 only"},
      {"another account on the home port",
       false,
       "Another program ...",
       {},
       "",
       {held(8082, {theirs})},
       false,
       "Port 8082, which the phones need, is used by a program of another account on this "
       "computer (uid 65534)"},
      {"our Caddy is no holder",
       true,
       "",
       {},
       "listen tcp :8082: bind: address already in use",
       {held(8082, {caddy})},
       false,
       "it says \"listen tcp :8082: bind: address already in use\""},
      {"stopped after a failed write",
       false,
       "The Caddyfile couldn't be written.",
       {},
       "",
       {held(8082, {})},
       false,
       "is stopped (The Caddyfile couldn't be written.)"},
      {"starting", true, "", {}, "", {held(8082, {})}, std::nullopt, "may still be starting"},
      {"ending again and again, silently",
       true,
       "",
       {},
       "",
       {held(8082, {})},
       false,
       "keeps stopping (3 times in the last ten minutes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhonesPortState state;
    state.httpPort = "8082";
    state.caddyRegistered = c.registered;
    state.caddyPid = c.registered ? 42 : 0;
    state.caddyNotStarted = c.notStarted;
    state.leftOut = c.leftOut;
    state.caddyError = c.caddyError;
    // The count hangs on the row's name: renaming the row that begins with "ending" would set it
    // to 0. Its state would then be the same as that of the "starting" row, which expects no
    // verdict.
    state.caddyRecentEnds = std::string(c.name).starts_with("ending") ? 3 : 0;
    state.ports = c.ports;
    const Check check = decidePhonesPort(state);
    EXPECT_EQ(check.ok, c.ok) << check.text;
    EXPECT_TRUE(contains(check.text, c.says)) << check.text;
    if (c.ok == false) {
      EXPECT_EQ(check.fix, kRestartCaddy);
    }
  }
}

TEST(CaddyLastError, TheLastErrorSinceCaddyLastServed) {
  const struct {
    const char* name;
    std::string log;
    // What the error must concern. Empty accepts any error; a domain passes over error lines that
    // do not mention it, as the last row shows.
    std::string about;
    std::string error;
  } cases[] = {
      {"a failed start",
       "{\"level\":\"info\",\"msg\":\"using config\"}\n"
       "Error: loading initial config: loading new config: http app module: start: listening on "
       ":8096: listen tcp :8096: bind: address already in use\n",
       "", "listen tcp :8096: bind: address already in use"},
      {"served since",
       "Error: listen tcp :8096: bind: address already in use\n"
       "{\"level\":\"info\",\"msg\":\"serving initial configuration\"}\n",
       "", ""},
      {"a JSON error line about the certificate",
       "{\"level\":\"info\",\"msg\":\"serving initial configuration\"}\n"
       "{\"level\":\"error\",\"msg\":\"could not get certificate from issuer\","
       "\"identifier\":\"family.example.org\",\"error\":\"no such host\"}\n",
       "family.example.org", "no such host"},
      {"an error about something else", "{\"level\":\"error\",\"msg\":\"x\",\"error\":\"y\"}\n",
       "family.example.org", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // From a plain "Error:" line only the innermost part is kept, starting at "listen tcp"; from a
    // JSON line the error field is taken, not msg. A later "serving initial configuration" line
    // clears an earlier error, because Caddy has served since then.
    EXPECT_EQ(caddyLastError(c.log, c.about), c.error);
  }
  // Trailing lines that are empty or hold just blanks are passed over, and the blanks after
  // "second" are taken off.
  EXPECT_EQ(lastLine("first\nsecond  \n\n  \n"), "second");
}

}  // namespace
}  // namespace kelmot::health

// Which network is the home one, over made-up adapters and networks: the network of the
// adapter that carries the home address, not just any network the computer is on.
#include "health/home_network.h"
#include "platform/network.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelmot::health {
namespace {

using platform::ConnectedNetwork;
using platform::NetInterface;
using platform::NetworkCategory;

NetInterface adapter(std::string id, std::vector<std::vector<std::uint8_t>> addresses,
                     bool up = true, bool loopback = false) {
  NetInterface i;
  // Copied before the move on the next line; the other way round the name would be taken from a
  // moved-from string.
  i.name = id;
  i.id = std::move(id);
  i.up = up;
  i.loopback = loopback;
  i.addresses = std::move(addresses);
  return i;
}

const std::vector<NetInterface> kAdapters = {
    adapter("{LOOP}", {{127, 0, 0, 1}}, true, true),
    adapter("{WIFI}", {{192, 168, 1, 9}}),
    adapter("{VPN}", {{100, 101, 102, 103}}),
    adapter("{DOWN}", {{10, 9, 9, 9}}, false),
    adapter("{WIRED}", {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 5}}),
};

TEST(HomeAdapters, AreTheAdaptersOfTheAddressesThePhonesUse) {
  // The result is not in adapter order: {WIRED} comes before {WIFI} although it is listed last,
  // and its mapped address comes back as plain 10.0.0.5.
  const std::vector<HomeAdapter> home = homeAdapters(kAdapters, std::nullopt);
  ASSERT_EQ(home.size(), 2u);
  EXPECT_EQ(home[0].address, "10.0.0.5");
  EXPECT_EQ(home[0].adapterId, "{WIRED}");
  EXPECT_EQ(home[1].address, "192.168.1.9");
  EXPECT_EQ(home[1].adapterId, "{WIFI}");

  // The address the family gave instead is looked for on every adapter that is up.
  const std::vector<HomeAdapter> given = homeAdapters(kAdapters, "100.101.102.103");
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0].adapterId, "{VPN}");
  // An address that no adapter has gives an empty list; there is no fallback to the home adapters
  // found by default.
  EXPECT_TRUE(homeAdapters(kAdapters, "203.0.113.7").empty());
}

struct Case {
  const char* name;
  std::vector<ConnectedNetwork> networks;
  std::optional<bool> ok;
  // Left empty it matches any text, since find of an empty string returns 0.
  std::string textHas;
  std::optional<unsigned> profile;
};

TEST(DecideNetworkProfile, JudgesTheHomeAddressesNetworkOnly) {
  const std::vector<HomeAdapter> home = homeAdapters(kAdapters, std::nullopt);
  // The lower-case id must still match the adapter's {WIFI}, so ids are compared without regard to
  // case.
  const ConnectedNetwork wifiPrivate{"Home-WiFi", NetworkCategory::kPrivate, {"{wifi}"}};
  const ConnectedNetwork wifiPublic{"Home-WiFi", NetworkCategory::kPublic, {"{WIFI}"}};
  const ConnectedNetwork wiredPrivate{"Network 2", NetworkCategory::kPrivate, {"{WIRED}"}};
  const ConnectedNetwork wiredDomain{"corp.example", NetworkCategory::kDomain, {"{WIRED}"}};
  const ConnectedNetwork vpnPublic{"Tailscale", NetworkCategory::kPublic, {"{VPN}"}};
  // One public home network is enough for false, yet the profile in that row stays private: it is
  // that of {WIRED}, the first home adapter. In the domain row {WIFI}'s network is not listed, and
  // the answer is still true.
  const Case cases[] = {
      {"both private", {wifiPrivate, wiredPrivate}, true, "", platform::kPrivateProfile},
      {"a public VPN beside them counts for nothing",
       {vpnPublic, wiredPrivate, wifiPrivate},
       true,
       "",
       platform::kPrivateProfile},
      {"one home network public",
       {wiredPrivate, wifiPublic},
       false,
       "Windows treats the home network of 192.168.1.9 (\"Home-WiFi\") as public",
       platform::kPrivateProfile},
      {"a domain's network", {wiredDomain}, true, "", platform::kDomainProfile},
      {"only other networks listed",
       {vpnPublic},
       std::nullopt,
       "did not list the network of 10.0.0.5",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Check got = decideNetworkProfile(home, c.networks);
    EXPECT_EQ(got.id, kNetworkProfile);
    EXPECT_EQ(got.ok, c.ok);
    // An unknown verdict offers no fix; only false does.
    EXPECT_EQ(got.fix, c.ok == false ? std::string(kAllowPublic) : std::string());
    EXPECT_NE(got.text.find(c.textHas), std::string::npos) << got.text;
    EXPECT_EQ(homeProfile(home, c.networks), c.profile);
  }
}

// Once the firewall lets the phones in on public networks too (allow-public), the network's
// name keeps nobody out.
TEST(DecideNetworkProfile, APublicNetworkTheFirewallLetsThePhonesIntoIsWell) {
  const std::vector<HomeAdapter> home = homeAdapters(kAdapters, std::nullopt);
  const std::vector<ConnectedNetwork> networks = {
      {"Home-WiFi", NetworkCategory::kPublic, {"{WIFI}"}},
      {"Network 2", NetworkCategory::kPublic, {"{WIRED}"}}};
  EXPECT_EQ(decideNetworkProfile(home, networks, false).ok, false);
  EXPECT_EQ(decideNetworkProfile(home, networks, true).ok, true);
}

TEST(DecideNetworkProfile, CannotTellWithoutTheListOrAHomeAddress) {
  // The list failed here but the adapters are known; the second call below has a list, though an
  // empty one, and no home adapters. Both end in nullopt rather than false.
  const Check unread = decideNetworkProfile(homeAdapters(kAdapters, std::nullopt),
                                            Error("the network list did not answer"));
  EXPECT_EQ(unread.ok, std::nullopt);
  EXPECT_FALSE(unread.text.empty());
  const Check none = decideNetworkProfile({}, std::vector<ConnectedNetwork>{});
  EXPECT_EQ(none.ok, std::nullopt);
}

}  // namespace
}  // namespace kelmot::health

// Which firewall rule wins for which profile, over tables of made-up firewalls: a block rule
// beats every allow rule, a switched-off firewall lets everything in, what the firewall did not
// say is never a false alarm, and our own rule's missing profile or absence names its fix.
#include "health/firewall_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelmot::health {
namespace {

using platform::FirewallRule;
using platform::FirewallState;
using platform::kAllProfiles;
using platform::kDomainProfile;
using platform::kPrivateProfile;
using platform::kPublicProfile;

// The block rule in the table below spells this path with forward slashes and other letter case,
// so the two match only if the comparison ignores both.
constexpr char kCaddy[] = "C:\\Program Files\\Kelmot Server\\caddy.exe";

// Our rule as the installer writes it.
FirewallRule ours() {
  // The three bools in a row are easy to swap without a compile error: the second one is the allow
  // flag, which both block rules below set to false.
  return FirewallRule{
      std::string(kPhonesRule), kCaddy, true, true, true, kPrivateProfile | kDomainProfile,
      platform::kProtocolTcp,   "*"};
}

FirewallState onEverywhere(std::vector<FirewallRule> rules) {
  FirewallState s;
  // Each profile gets a definite answer: on, with both other flags false. Left at {} a profile
  // counts as unanswered and the verdict becomes unknown, as the row built on silent shows.
  for (auto& p : s.profiles) p = {true, false, false};
  s.rules = std::move(rules);
  return s;
}

// A table row. A profile of nullopt makes decideFirewall fall back on the state's currentProfiles,
// an ok of nullopt means it cannot tell, and textHas is looked at only when ok is not true.
struct Case {
  const char* name;
  FirewallState state;
  std::optional<unsigned> profile;
  std::optional<bool> ok;
  std::string fix;
  std::string textHas;
};

TEST(DecideFirewall, WeighsRulesAsWindowsDoes) {
  FirewallRule blockCaddy{"caddy.exe",
                          "c:/program files/kelmot server/CADDY.EXE",
                          true,
                          false,
                          true,
                          kPublicProfile,
                          platform::kProtocolTcp,
                          "*"};
  // Allows the public profile too, so a row that adds a variant of blockCaddy turns false if the
  // changed field is ignored: the block would win over this rule.
  FirewallRule allowAll = ours();
  allowAll.profiles = kAllProfiles;
  FirewallRule disabledBlock = blockCaddy;
  disabledBlock.enabled = false;
  FirewallRule blockOtherPort = blockCaddy;
  blockOtherPort.localPorts = "80,443";
  FirewallRule blockUdp = blockCaddy;
  blockUdp.protocol = 17;
  // An empty program stands for every program, and 8000-8100 takes in both 8082 and 8096, so this
  // block hits caddy without naming it.
  FirewallRule blockEveryProgramOnOurPort{
      "Block 8082", "", true, false, true, kAllProfiles, platform::kProtocolAny, "8000-8100"};
  FirewallRule outboundBlock = blockCaddy;
  outboundBlock.inbound = false;
  FirewallRule otherPath = ours();
  otherPath.program = "D:\\Old\\caddy.exe";
  FirewallRule switchedOff = ours();
  switchedOff.enabled = false;
  // No program is named and the second port follows a space, so its row passes only if both are
  // understood. It lets the phones in without a rule of our own name.
  FirewallRule portRule{"Phones",    "", true, true, true, kPublicProfile, platform::kProtocolTcp,
                        "8082, 8096"};

  FirewallState off = onEverywhere({});
  // profiles[2] is the public one, so the rows built on it ask about kPublicProfile. There are no
  // rules here, so only the switched-off profile can make the answer true.
  off.profiles[2].on = false;
  FirewallState blockAll = onEverywhere({allowAll});
  blockAll.profiles[2].blockAllInbound = true;
  FirewallState silent = onEverywhere({ours()});
  // Our rule leaves out public, so an answered profile would give false; an unanswered one must
  // give nullopt instead.
  silent.profiles[2] = {};
  FirewallState rulesUnread = onEverywhere({});
  // No list differs from an empty list: unread rules give nullopt, while an empty list means our
  // rule is missing and gives kAddRule.
  rulesUnread.rules.reset();
  FirewallState openByDefault = onEverywhere({});
  openByDefault.profiles[2].defaultInboundAllows = true;
  FirewallState other = onEverywhere({ours()});
  other.otherFirewalls = {"Norton Smart Firewall"};
  FirewallState currentOnly = onEverywhere({ours()});
  // Used when the row gives no profile: public is taken from here, which our rule leaves out, so
  // the fix is kAllowPublic.
  currentOnly.currentProfiles = kPublicProfile;
  FirewallState nothingKnown = onEverywhere({ours()});

  const Case cases[] = {
      {"our rule on a private network", onEverywhere({ours()}), kPrivateProfile, true, "", ""},
      {"our rule on a domain network", onEverywhere({ours()}), kDomainProfile, true, "", ""},
      {"our rule leaves out public", onEverywhere({ours()}), kPublicProfile, false,
       std::string(kAllowPublic),
       "Windows Firewall keeps the phones out on this network: the rule \"Kelmot Server "
       "(phones)\" lets them in on private and domain networks only, and Windows treats this one "
       "as public."},
      {"our rule on every profile", onEverywhere({allowAll}), kPublicProfile, true, "", ""},
      {"a block rule for caddy beats our allow", onEverywhere({allowAll, blockCaddy}),
       kPublicProfile, false, "", "\"caddy.exe\" blocks caddy.exe on port 8082"},
      {"a block rule of another profile", onEverywhere({ours(), blockCaddy}), kPrivateProfile, true,
       "", ""},
      {"a disabled block rule", onEverywhere({allowAll, disabledBlock}), kPublicProfile, true, "",
       ""},
      {"a block rule for other ports", onEverywhere({allowAll, blockOtherPort}), kPublicProfile,
       true, "", ""},
      {"a block rule for UDP", onEverywhere({allowAll, blockUdp}), kPublicProfile, true, "", ""},
      {"an outbound block rule", onEverywhere({allowAll, outboundBlock}), kPublicProfile, true, "",
       ""},
      {"a block rule for every program on our ports",
       onEverywhere({allowAll, blockEveryProgramOnOurPort}), kPrivateProfile, false, "",
       "\"Block 8082\""},
      {"no rule at all", onEverywhere({}), kPrivateProfile, false, std::string(kAddRule),
       "is missing"},
      {"our rule for another caddy.exe", onEverywhere({otherPath}), kPrivateProfile, false, "",
       "Install Kelmot Server again"},
      {"our rule switched off", onEverywhere({switchedOff}), kPrivateProfile, false, "",
       "switched off"},
      {"a port rule for every program", onEverywhere({portRule}), kPublicProfile, true, "", ""},
      {"firewall off for the profile", off, kPublicProfile, true, "", ""},
      {"blocks all incoming", blockAll, kPublicProfile, false, "", "blocks every incoming"},
      {"the profile question unanswered", silent, kPublicProfile, std::nullopt, "", "cannot tell"},
      {"rules unread", rulesUnread, kPrivateProfile, std::nullopt, "", "cannot tell"},
      {"the default lets everything in", openByDefault, kPublicProfile, true, "", ""},
      {"another maker's firewall", other, kPrivateProfile, std::nullopt, "",
       "Norton Smart Firewall guards this computer"},
      {"home network unknown, current profile public", currentOnly, std::nullopt, false,
       std::string(kAllowPublic), "public"},
      {"no profile known at all", nothingKnown, std::nullopt, std::nullopt, "", "which network"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Check got = decideFirewall({c.state, c.profile, kCaddy, {8082, 8096}});
    EXPECT_EQ(got.id, kFirewall);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.fix, c.fix);
    // An unset ok is not equal to true, so unknown verdicts go to the else branch and must explain
    // themselves too.
    if (c.ok == true) {
      EXPECT_TRUE(got.text.empty()) << got.text;
    } else {
      EXPECT_NE(got.text.find(c.textHas), std::string::npos) << got.text;
    }
  }
}

TEST(DecideFirewall, EveryPortOfThePhonesMustBeLetIn) {
  FirewallRule only8082{"Phones", kCaddy, true, true, true, kAllProfiles, platform::kProtocolTcp,
                        "8082"};
  const Check got =
      decideFirewall({onEverywhere({only8082}), kPrivateProfile, kCaddy, {8082, 8096}});
  EXPECT_EQ(got.ok, false);
  const Check one = decideFirewall({onEverywhere({only8082}), kPrivateProfile, kCaddy, {8082}});
  EXPECT_EQ(one.ok, true);
}

// An empty list covers port 1 just as * covers 8082. An empty item, as in 80,,8082, is passed
// over, while a range without an end, 8082-, and words such as RPC do not cover 8082.
TEST(PortsCover, ReadsNumbersRangesAndKeywords) {
  struct {
    const char* ports;
    std::uint16_t port;
    bool covered;
  } const cases[] = {
      {"*", 8082, true},         {"", 1, true},
      {"8082", 8082, true},      {"8082", 8083, false},
      {"80,443", 443, true},     {"80, 8082", 8082, true},
      {"8000-8100", 8096, true}, {"8000-8100", 8101, false},
      {"RPC", 8082, false},      {"RPC-EPMap", 8082, false},
      {"80,,8082", 8082, true},  {"8082-", 8082, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ports) + " " + std::to_string(c.port));
    EXPECT_EQ(portsCover(c.ports, c.port), c.covered);
  }
}

// In home mode 8082 brings 8096 with it, but 8083 stands alone. Domain mode gives 80 and 443
// despite the 8082 passed in, and text that is no number gives an empty list.
TEST(PhonesPorts, AreThePortsCaddyServesThePhonesOn) {
  EXPECT_EQ(phonesPorts("home", "8082"), (std::vector<std::uint16_t>{8082, 8096}));
  EXPECT_EQ(phonesPorts("home", "8083"), (std::vector<std::uint16_t>{8083}));
  EXPECT_EQ(phonesPorts("domain", "8082"), (std::vector<std::uint16_t>{80, 443}));
  EXPECT_EQ(phonesPorts("home", "port"), (std::vector<std::uint16_t>{}));
}

}  // namespace
}  // namespace kelmot::health

// The Windows checks and fixes over a Program whose system answers are made up: which checks
// are listed, in which order, what each fix asks of Windows (netsh elevated with exactly our
// rule's arguments, Windows' own settings page, the sign-in entry written by its worker), and
// that a refused prompt changes nothing.
#include "health/windows_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/config.h"
#include "app/program.h"
#include "base/mutex.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/network.h"
#include "platform/sign_in_entry.h"
#include "recording_env.h"
#include "test_values.h"
#include "wait_for.h"

namespace kelmot::health {
namespace {

using platform::ConnectedNetwork;
using platform::FirewallRule;
using platform::FirewallState;
using platform::NetworkCategory;

// The system as Wine answers for it, unless a test says otherwise: every network public, a
// firewall that answers no profile question and lists no rules.
class MadeUpWindows : public testing::RecordingEnv {
 public:
  std::vector<platform::NetInterface> listInterfaces() override {
    platform::NetInterface wifi;
    wifi.name = "Wi-Fi";
    wifi.id = "{WIFI}";
    wifi.up = true;
    wifi.addresses = {{192, 168, 1, 20}};
    return {wifi};
  }
  std::optional<FirewallState> readFirewall() override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return firewall_;
  }
  std::optional<Result<std::vector<ConnectedNetwork>>> connectedNetworks() override {
    return Result<std::vector<ConnectedNetwork>>(
        std::vector<ConnectedNetwork>{{"Home-WiFi", NetworkCategory::kPublic, {"{WIFI}"}}});
  }
  std::optional<Result<platform::SignInState>> readSignInState() override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return Result<platform::SignInState>(signIn_);
  }
  std::optional<platform::PowerState> readPowerState() override {
    return platform::PowerState{false, false, false, std::nullopt, std::nullopt};
  }
  // Writing the entry on, as Windows would hold it afterwards: the command anew, no mark.
  platform::SignInOutcome writeSignInEntry(bool on) override EXCLUDES(mu_) {
    platform::SignInOutcome outcome = RecordingEnv::writeSignInEntry(on);
    MutexLock lock(mu_);
    signIn_.command =
        on ? std::optional<std::string>(platform::signInCommand(platform::executablePath()))
           : std::nullopt;
    signIn_.approval.reset();
    return outcome;
  }
  Status runElevated(const std::string& program, const std::string& parameters) override
      EXCLUDES(mu_) {
    MutexLock lock(mu_);
    elevated_.push_back(program + " " + parameters);
    return elevatedAnswer_;
  }
  Status openSystemPage(const std::string& uri) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    pages_.push_back(uri);
    return pageAnswer_;
  }

  void setFirewall(std::optional<FirewallState> state) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    firewall_ = std::move(state);
  }
  void setSignIn(platform::SignInState state) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    signIn_ = std::move(state);
  }
  void answerElevated(Status answer) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    elevatedAnswer_ = std::move(answer);
  }
  void answerPage(Status answer) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    pageAnswer_ = std::move(answer);
  }
  std::vector<std::string> elevated() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return elevated_;
  }
  std::vector<std::string> pages() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return pages_;
  }

 private:
  Mutex mu_;
  std::optional<FirewallState> firewall_ GUARDED_BY(mu_) = FirewallState{};
  platform::SignInState signIn_ GUARDED_BY(mu_);
  Status elevatedAnswer_ GUARDED_BY(mu_);
  Status pageAnswer_ GUARDED_BY(mu_);
  std::vector<std::string> elevated_ GUARDED_BY(mu_);
  std::vector<std::string> pages_ GUARDED_BY(mu_);
};

// A system that can tell none of it, as the Linux build's.
class NoWindows : public testing::RecordingEnv {
 public:
  std::optional<FirewallState> readFirewall() override { return std::nullopt; }
  std::optional<Result<std::vector<ConnectedNetwork>>> connectedNetworks() override {
    return std::nullopt;
  }
  std::optional<Result<platform::SignInState>> readSignInState() override { return std::nullopt; }
  std::optional<platform::PowerState> readPowerState() override { return std::nullopt; }
};

class WindowsChecks : public ::testing::Test {
 protected:
  WindowsChecks() : program_(env_, testing::valuesIn(dir_.path(), dir_.join("app"))) {
    program_.state.updateSettings([](app::Config& c) {
      c.SetupDone = true;
      c.Mode = "home";
    });
  }
  ~WindowsChecks() override { program_.drainWorkers(); }

  std::vector<Check> checks() { return windowsChecks(program_, program_.state.settings()); }
  Check check(std::string_view id) {
    for (Check& c : checks()) {
      if (c.id == id) return c;
    }
    ADD_FAILURE() << "no check " << id;
    return {};
  }
  Status fix(std::string_view id) {
    const std::span<const FixRow> rows = windowsFixes();
    auto row = std::find_if(rows.begin(), rows.end(), [id](const FixRow& r) { return r.id == id; });
    if (row == rows.end()) return Error("no such fix");
    return row->run(program_);
  }
  std::string caddy() { return platform::joinPath({dir_.join("app"), "caddy.exe"}); }

  testing::TempDir dir_;
  MadeUpWindows env_;
  app::Program program_;
};

TEST_F(WindowsChecks, AreListedInTheirOrderWithWhatWindowsSaid) {
  std::vector<std::string> ids;
  for (const Check& c : checks()) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"firewall", "network-profile", "sign-in", "power"}));

  // A firewall that answers nothing is not a firewall that keeps the phones out.
  const Check firewall = check(kFirewall);
  EXPECT_EQ(firewall.ok, std::nullopt);
  EXPECT_TRUE(firewall.fix.empty());
  const Check profile = check(kNetworkProfile);
  EXPECT_EQ(profile.ok, false);
  EXPECT_EQ(profile.fix, kAllowPublic);
  EXPECT_NE(profile.text.find("192.168.1.20 (\"Home-WiFi\") as public"), std::string::npos)
      << profile.text;
  EXPECT_EQ(check(kPower).ok, true);
}

TEST(WindowsChecksElsewhere, AreLeftOutWhereTheSystemCannotMakeThem) {
  testing::TempDir dir;
  NoWindows env;
  app::Program program(env, testing::valuesIn(dir.path()));
  EXPECT_TRUE(windowsChecks(program, program.state.settings()).empty());
}

// The home network is public and our rule leaves the public profile out: the firewall names
// the fix that adds it, and that fix asks netsh, elevated, for exactly that and nothing more.
TEST_F(WindowsChecks, AllowPublicAddsThePublicProfileToOurRuleOnly) {
  FirewallState state;
  for (auto& p : state.profiles) p = {true, false, false};
  state.rules = std::vector<FirewallRule>{{"Kelmot Server (phones)", caddy(), true, true, true,
                                           platform::kPrivateProfile | platform::kDomainProfile,
                                           platform::kProtocolTcp, "*"}};
  env_.setFirewall(state);
  const Check firewall = check(kFirewall);
  EXPECT_EQ(firewall.ok, false);
  EXPECT_EQ(firewall.fix, kAllowPublic);

  ASSERT_TRUE(fix(kAllowPublic).ok());
  EXPECT_EQ(env_.elevated(),
            (std::vector<std::string>{"netsh advfirewall firewall set rule name=\"Kelmot Server "
                                      "(phones)\" new profile=private,domain,public"}));

  // The next answer shows the result: with the public profile in our rule, neither the
  // firewall nor the network's public name keeps the phones out.
  state.rules->front().profiles |= platform::kPublicProfile;
  env_.setFirewall(state);
  EXPECT_EQ(check(kFirewall).ok, true);
  EXPECT_EQ(check(kNetworkProfile).ok, true);
}

TEST_F(WindowsChecks, ARefusedPromptAnswersItsSentenceAndChangesNothing) {
  env_.answerElevated(
      Error("Windows asked for your permission and it was not given, so nothing "
            "was changed."));
  const app::Config before = program_.state.settings();
  Status refused = fix(kAllowPublic);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "Windows asked for your permission and it was not given, so nothing was changed.");
  EXPECT_EQ(program_.state.settings(), before);
  EXPECT_FALSE(platform::exists(dir_.join("config.json")));
}

// Our rule is written again only where it is missing, exactly as the installer writes it.
TEST_F(WindowsChecks, AddRuleWritesTheInstallersRuleOnlyWhereItIsMissing) {
  FirewallState state;
  for (auto& p : state.profiles) p = {true, false, false};
  state.rules = std::vector<FirewallRule>{};
  env_.setFirewall(state);
  EXPECT_EQ(check(kFirewall).fix, kAddRule);
  ASSERT_TRUE(fix(kAddRule).ok());
  EXPECT_EQ(
      env_.elevated(),
      (std::vector<std::string>{"netsh advfirewall firewall add rule name=\"Kelmot Server "
                                "(phones)\" dir=in action=allow program=\"" +
                                caddy() + "\" enable=yes profile=private,domain protocol=TCP"}));

  state.rules->push_back({"Kelmot Server (phones)", caddy(), true, true, false,
                          platform::kAllProfiles, platform::kProtocolTcp, "*"});
  env_.setFirewall(state);
  EXPECT_FALSE(fix(kAddRule).ok());
  // Nor where the firewall would not list its rules.
  env_.setFirewall(FirewallState{});
  EXPECT_FALSE(fix(kAddRule).ok());
  EXPECT_EQ(env_.elevated().size(), 1u);
}

TEST_F(WindowsChecks, OpenNetworkSettingsOpensWindowsOwnPage) {
  ASSERT_TRUE(fix(kOpenNetworkSettings).ok());
  EXPECT_EQ(env_.pages(), (std::vector<std::string>{"ms-settings:network-status"}));
  env_.answerPage(Error("no handler"));
  Status failed = fix(kOpenNetworkSettings);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("Network & internet"), std::string::npos);
}

// Switched off in Task Manager while the console's switch is on: the check says so, and its fix
// writes the entry as turning the switch on does, after which the check is well.
TEST_F(WindowsChecks, RestoreSignInClearsTheMarkThatSwitchedItOff) {
  env_.setSignIn({platform::signInCommand(platform::executablePath()),
                  std::vector<std::uint8_t>{3, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}});
  const Check before = check(kSignIn);
  EXPECT_EQ(before.ok, false);
  EXPECT_EQ(before.fix, kRestoreSignIn);

  program_.state.updateSettings([](app::Config& c) { c.StartAtLogin = false; });
  // Off in the console, nothing is expected of Windows.
  EXPECT_EQ(check(kSignIn).ok, true);

  ASSERT_TRUE(fix(kRestoreSignIn).ok());
  EXPECT_EQ(env_.signIn(), std::vector<bool>{true});
  EXPECT_TRUE(program_.state.settings().StartAtLogin);
  auto saved = platform::readFile(dir_.join("config.json"));
  ASSERT_TRUE(saved.ok());
  EXPECT_NE(saved->find("\"startAtLogin\": true"), std::string::npos) << *saved;
  EXPECT_EQ(check(kSignIn).ok, true);
}

}  // namespace
}  // namespace kelmot::health

#include "health/windows_checks.h"

#include <utility>

#include "app/config.h"
#include "health/firewall_rules.h"
#include "health/home_network.h"
#include "health/power.h"
#include "health/sign_in.h"
#include "platform/environment.h"
#include "platform/sign_in_state.h"

namespace kelmot::health {
namespace {

std::string caddyPath(const app::Program& program) {
  return platform::joinPath({program.values.appDir, "caddy.exe"});
}

}  // namespace

std::string allowPublicParameters() {
  return "advfirewall firewall set rule name=\"" + std::string(kPhonesRule) +
         "\" new profile=private,domain,public";
}

std::string addRuleParameters(const std::string& caddy) {
  return "advfirewall firewall add rule name=\"" + std::string(kPhonesRule) +
         "\" dir=in action=allow program=\"" + caddy +
         "\" enable=yes profile=private,domain protocol=TCP";
}

std::vector<Check> windowsChecks(app::Program& program, const app::Config& settings) {
  std::vector<Check> checks;
  app::Env& env = program.env;

  const std::vector<HomeAdapter> home =
      homeAdapters(env.listInterfaces(), platform::getEnv("KELMOT_ADDRESS_IP"));
  auto networks = env.connectedNetworks();
  std::optional<unsigned> profile;
  if (networks && *networks) profile = homeProfile(home, **networks);

  // Whether the firewall is known to let the phones in on the home network although Windows
  // calls it public (our rule allows the public profile too): then that name keeps nobody out.
  bool publicLetIn = false;
  if (auto firewall = env.readFirewall()) {
    checks.push_back(decideFirewall({std::move(*firewall), profile, caddyPath(program),
                                     phonesPorts(settings.Mode, program.values.httpPort)}));
    publicLetIn = profile == platform::kPublicProfile && checks.back().ok == true;
  }
  if (networks) checks.push_back(decideNetworkProfile(home, *networks, publicLetIn));
  if (auto signIn = env.readSignInState()) {
    checks.push_back(
        decideSignIn({settings.StartAtLogin, platform::signInCommand(platform::executablePath()),
                      std::move(*signIn)}));
  }
  if (auto power = env.readPowerState()) checks.push_back(decidePower(*power));
  return checks;
}

namespace {

Status allowPublic(app::Program& program) {
  return program.env.runElevated("netsh", allowPublicParameters());
}

Status addRule(app::Program& program) {
  // Only a missing rule is added, so that the rule stays one rule by its name, which
  // uninstall removes.
  auto firewall = program.env.readFirewall();
  if (!firewall || !firewall->rules) {
    return Error("Windows did not say whether the firewall rule \"" + std::string(kPhonesRule) +
                 "\" is there, so none was added.");
  }
  for (const platform::FirewallRule& rule : *firewall->rules) {
    if (rule.name == kPhonesRule) {
      return Error("The firewall rule \"" + std::string(kPhonesRule) +
                   "\" is already there, so no second one was added.");
    }
  }
  return program.env.runElevated("netsh", addRuleParameters(caddyPath(program)));
}

Status openNetworkSettings(app::Program& program) {
  if (Status opened = program.env.openSystemPage(kNetworkSettingsPage); !opened) {
    return Error(
        "Windows' network settings did not open. Open Settings, Network & internet, "
        "choose the home network and set it to Private.",
        opened.error().forLog());
  }
  return ok();
}

Status restoreSignIn(app::Program& program) {
  // As turning the switch on does: the setting on, and the sign-in worker, the entry's one
  // writer, writes the Run value anew and removes the mark that switched it off. The answer
  // waits for that write and says whether it took.
  program.state.updateSettings([&program](app::Config& c) {
    c.StartAtLogin = true;
    program.setStartAtLogin(true);
  });
  program.awaitSignInEntry();
  if (Status saved = app::saveConfig(program); !saved) return saved;
  if (auto state = program.env.readSignInState()) {
    Check now = decideSignIn(
        {true, platform::signInCommand(platform::executablePath()), std::move(*state)});
    if (now.ok == false) {
      return Error(
          "Kelmot Server could not restore its start at sign-in (see the logs "
          "folder). Switch \"Start when I sign in\" off and on again.");
    }
  }
  return ok();
}

constexpr FixRow kWindowsFixes[] = {
    {kAllowPublic, allowPublic},
    {kOpenNetworkSettings, openNetworkSettings},
    {kAddRule, addRule},
    {kRestoreSignIn, restoreSignIn},
};

}  // namespace

std::span<const FixRow> windowsFixes() { return kWindowsFixes; }

}  // namespace kelmot::health

// The probes of the health checks that only Windows can answer, against the system itself:
// the network list's adapters are the interfaces' own, the firewall gives what it gives and
// no more, the power request is made, held and released, and a program run through the
// elevation prompt comes back with its exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "platform/elevated.h"
#include "platform/firewall.h"
#include "platform/network.h"
#include "platform/network_profile.h"
#include "platform/power.h"
#include "windows_support.h"

namespace kelmot::platform {
namespace {

// Every adapter of the network list is one of the interfaces, named as they name it, so that
// the home address's interface finds its network.
TEST(NetworkList, NamesItsAdaptersAsTheInterfacesDo) {
  auto networks = connectedNetworks();
  ASSERT_TRUE(networks.has_value());
  ASSERT_TRUE(networks->ok()) << networks->error().message();
  const std::vector<NetInterface> interfaces = listInterfaces();
  for (const ConnectedNetwork& n : **networks) {
    SCOPED_TRACE(n.name);
    ASSERT_EQ(n.adapterIds.size(), 1u);
    const std::string& id = n.adapterIds.front();
    EXPECT_EQ(id.front(), '{');
    EXPECT_TRUE(std::any_of(interfaces.begin(), interfaces.end(), [&](const NetInterface& i) {
      return _stricmp(i.id.c_str(), id.c_str()) == 0;
    })) << id;
  }
  for (const NetInterface& i : interfaces) EXPECT_FALSE(i.id.empty()) << i.name;
  for (const ConnectedNetwork& n : **networks) {
    std::cout << "network " << n.name << " over " << n.adapterIds.front() << ": category "
              << static_cast<int>(n.category) << "\n";
  }
}

// What the firewall declines to say stays unsaid; what it says agrees with itself.
TEST(Firewall, GivesOnlyWhatItAnswers) {
  auto state = readFirewall();
  ASSERT_TRUE(state.has_value());
  for (const FirewallProfileState& p : state->profiles) {
    // A firewall that does not say whether it is on cannot say that it blocks everything.
    if (!p.on) {
      EXPECT_FALSE(p.blockAllInbound.value_or(false));
    }
  }
  if (state->rules) {
    for (const FirewallRule& r : *state->rules) {
      SCOPED_TRACE(r.name);
      EXPECT_NE(r.profiles, 0u);
      EXPECT_EQ(r.program.find('%'), std::string::npos) << r.program;
    }
  }
  std::cout << "firewall: profile answers " << state->profiles[2].on.has_value() << ", rules "
            << (state->rules ? std::to_string(state->rules->size()) : "unread") << ", others "
            << state->otherFirewalls.size() << "\n";
}

TEST(PowerRequestTest, IsMadeHeldAndReleased) {
  auto request = PowerRequest::create("Kelmot Server is serving the family's phones");
  // Wine has no power requests (its PowerCreateRequest is a stub); the program then holds the
  // computer awake through the thread's execution state (app::SystemEnv::setKeepAwake).
  if (!request.ok() && GetLastError() == ERROR_CALL_NOT_IMPLEMENTED) {
    GTEST_SKIP() << "this system makes no power requests: " << request.error().message();
  }
  ASSERT_TRUE(request.ok()) << request.error().message();
  EXPECT_TRUE(request->hold().ok());
  EXPECT_TRUE(request->hold().ok());
  EXPECT_TRUE(request->release().ok());
  EXPECT_TRUE(request->release().ok());
  EXPECT_TRUE(request->hold().ok());
  // Moved, the request is held by its new owner and cleared once, when that one goes.
  PowerRequest moved = std::move(*request);
  EXPECT_TRUE(moved.release().ok());
}

TEST(PowerStateTest, AgreesWithTheSystemsPowerStatus) {
  auto state = readPowerState();
  ASSERT_TRUE(state.has_value());
  SYSTEM_POWER_STATUS status = {};
  ASSERT_TRUE(GetSystemPowerStatus(&status));
  if (status.ACLineStatus == 1) {
    EXPECT_EQ(state->onBattery, false);
  }
  if (status.ACLineStatus == 0) {
    EXPECT_EQ(state->onBattery, true);
  }
  if (status.BatteryFlag == 128) {
    EXPECT_EQ(state->hasBattery, false);
  }
}

// The program ran and its exit status is the answer; a program that is not there is named.
TEST(Elevated, AnswersWithTheProgramsExitStatus) {
  Status passed = runElevated("cmd", "/c exit 0");
  EXPECT_TRUE(passed.ok()) << passed.error().message();
  Status failed = runElevated("cmd", "/c exit 3");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "cmd ended with exit status 3");
  Status missing = runElevated("kelmot-no-such-program", "");
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace kelmot::platform

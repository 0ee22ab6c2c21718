// When the phones lose the computer to sleep: on battery, or when closing the lid sleeps it.
#include "health/power.h"

#include <gtest/gtest.h>

#include <string>

namespace kelmot::health {
namespace {

using platform::LidAction;
using platform::PowerState;

TEST(DecidePower, WarnsOfTheBatteryAndTheLid) {
  // While plugged in, only the fourth value, the lid action, counts: the second row is fine
  // although its fifth is kSleep. An unknown lid gives nullopt on a laptop but true where there is
  // no battery, and a wholly unanswered state gives nullopt.
  struct {
    const char* name;
    // Filled by position: the first value is being on battery, the second having one, the third
    // having a lid.
    PowerState state;
    std::optional<bool> ok;
    std::string textHas;
  } const cases[] = {
      {"desktop", {false, false, false, std::nullopt, std::nullopt}, true, ""},
      {"laptop plugged in, lid does nothing",
       {false, true, true, LidAction::kNothing, LidAction::kSleep},
       true,
       ""},
      {"laptop on battery",
       {true, true, true, LidAction::kNothing, LidAction::kSleep},
       false,
       "Keep it plugged in"},
      {"laptop plugged in, lid sleeps",
       {false, true, true, LidAction::kSleep, LidAction::kSleep},
       false,
       "When the lid is closed"},
      {"lid hibernates",
       {false, true, true, LidAction::kHibernate, LidAction::kHibernate},
       false,
       "lid"},
      {"power source unknown",
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       std::nullopt,
       "did not say"},
      {"laptop whose lid Windows does not describe",
       {false, true, std::nullopt, std::nullopt, std::nullopt},
       std::nullopt,
       "lid"},
      {"no battery and no word of a lid",
       {false, false, std::nullopt, std::nullopt, std::nullopt},
       true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Check got = decidePower(c.state);
    EXPECT_EQ(got.id, kPower);
    EXPECT_EQ(got.ok, c.ok);
    // No row offers a fix, not even a false one; the advice is in the text alone.
    EXPECT_TRUE(got.fix.empty());
    EXPECT_NE(got.text.find(c.textHas), std::string::npos) << got.text;
  }
}

}  // namespace
}  // namespace kelmot::health

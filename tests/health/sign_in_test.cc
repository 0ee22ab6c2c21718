// What the StartupApproved bytes mean, and when Windows will not start Kelmot Server at
// sign-in although the console's switch is on.
#include "health/sign_in.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelmot::health {
namespace {

// The path is quoted inside the string because it contains spaces; the argument follows the
// closing quote.
constexpr char kCommand[] = "\"C:\\Program Files\\Kelmot Server\\kelmot-server.exe\" --background";

// The lowest bit of the first byte decides: 2 and 6 leave the entry on, while 3, 7 and 1 switch it
// off. Length does not matter, and with no bytes the entry counts as on.
TEST(StartupApproved, OddFirstBytesSwitchTheEntryOff) {
  struct {
    std::vector<std::uint8_t> bytes;
    bool off;
  } const cases[] = {
      {{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {{6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {{3, 0, 0, 0, 0x40, 0x8b, 0x5d, 0x61, 0x3e, 0x8a, 0xdb, 0x01}, true},
      {{7, 0, 0, 0}, true},
      {{1}, true},
      {{}, false},
  };
  for (const auto& c : cases) {
    // front() on an empty vector is undefined, so -1 stands in; the int also makes the byte print
    // as a number, not a character.
    SCOPED_TRACE(c.bytes.empty() ? -1 : c.bytes.front());
    EXPECT_EQ(switchedOff(c.bytes), c.off);
  }
}

TEST(DecideSignIn, NamesWhatKeepsTheStartAtSignInFromHappening) {
  using platform::SignInState;
  const std::vector<std::uint8_t> off = {3, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<std::uint8_t> on = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // With the setting off, even a missing entry marked off is fine, as no start is expected. An
  // entry with another path is false, and a registry that could not be read gives nullopt.
  struct {
    const char* name;
    bool setting;
    Result<SignInState> state;
    std::optional<bool> ok;
    std::string textHas;
  } const cases[] = {
      {"entry and no mark", true, SignInState{kCommand, std::nullopt}, true, ""},
      {"entry with a mark that says on", true, SignInState{kCommand, on}, true, ""},
      {"switched off in Task Manager", true, SignInState{kCommand, off}, false,
       "Windows switched off the start of Kelmot Server at sign-in"},
      {"entry missing", true, SignInState{std::nullopt, std::nullopt}, false, "is missing"},
      {"entry of another copy", true,
       SignInState{"\"D:\\old\\kelmot-server.exe\" --background", std::nullopt}, false,
       "D:\\old\\kelmot-server.exe"},
      {"setting off, entry gone", false, SignInState{std::nullopt, off}, true, ""},
      {"registry unread", true, Error("access denied"), std::nullopt, "did not say"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Check got = decideSignIn({c.setting, kCommand, c.state});
    EXPECT_EQ(got.id, kSignIn);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.fix, c.ok == false ? std::string(kRestoreSignIn) : std::string());
    EXPECT_NE(got.text.find(c.textHas), std::string::npos) << got.text;
  }
}

}  // namespace
}  // namespace kelmot::health

/*
 * Checks two sources of start-up values: random hex text and the settings taken from environment
 * variables. The environment tests set variables through scoped objects, then call
 * valuesFromEnvironment, which reads them anew on each call, so a variable must be set before the
 * call that should see it.
 */
#include "app/state.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "scoped_env.h"

namespace kelmot::app {
namespace {

TEST(RandHex, GivesTwoLowerCaseDigitsPerByteFromTheRandomSource) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto text = randHex(16);
    ASSERT_TRUE(text);
    ASSERT_EQ(text->size(), 32u);
    EXPECT_EQ(text->find_first_not_of("0123456789abcdef"), std::string::npos) << *text;
    seen.insert(*text);
  }
  // The set drops duplicates, so 50 entries mean that no two results were equal; with 16 random
  // bytes each, a chance repeat is out of the question in practice.
  EXPECT_EQ(seen.size(), 50u);
  // Zero bytes is a valid request that gives an empty text, not an error.
  auto none = randHex(0);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

TEST(ValuesFromEnvironment, TakesPresentValuesAsTheyStandAndEmptyAsUnset) {
  using kelmot::testing::ScopedEnv;
  ScopedEnv admin("KELMOT_ADMIN_PORT", "");
  // Ports are passed on unparsed: the blanks stay, and so does "not-a-port" below. Whoever uses
  // these values has to validate them.
  ScopedEnv box("KELMOT_BOX_PORT", " 5000 ");
  ScopedEnv http("KELMOT_HTTP_PORT", "not-a-port");
  ScopedEnv desk("KELMOT_DESK_UPSTREAM", std::nullopt);
  const ProcessValues v = valuesFromEnvironment();
  EXPECT_EQ(v.adminPort, "47820");
  EXPECT_EQ(v.boxPort, " 5000 ");
  EXPECT_EQ(v.httpPort, "not-a-port");
  EXPECT_EQ(v.deskUpstream, ProcessValues{}.deskUpstream);
  EXPECT_EQ(v.version, "1.0");
  ScopedEnv deskSet("KELMOT_DESK_UPSTREAM", "https://desk.test");
  EXPECT_EQ(valuesFromEnvironment().deskUpstream, "https://desk.test");
}

// The probe may be made shorter from outside, never longer, and nothing but plain digits counts.
TEST(ValuesFromEnvironment, TakesBoxProbeTriesOnlyFromOneToSixty) {
  // A value outside the range falls back to 60 instead of moving to the nearest bound: "0" gives
  // 60, not 1. The same holds for 99999999999, which is too large for a 32-bit int.
  const struct Case {
    const char* name;
    std::optional<std::string> value;
    int want;
  } cases[] = {
      {"unset", std::nullopt, 60}, {"empty", "", 60},
      {"fewer", "4", 4},           {"one", "1", 1},
      {"sixty", "60", 60},         {"none", "0", 60},
      {"more", "61", 60},          {"many", "99999999999", 60},
      {"negative", "-3", 60},      {"signed", "+4", 60},
      {"blank", " 4", 60},         {"word", "4x", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelmot::testing::ScopedEnv tries("KELMOT_BOX_PROBE_TRIES", c.value);
    EXPECT_EQ(valuesFromEnvironment().boxProbeTries, c.want);
  }
}

}  // namespace
}  // namespace kelmot::app

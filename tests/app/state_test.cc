#include "app/state.h"

#include <gtest/gtest.h>

#include <set>

#include "wait_for.h"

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
  EXPECT_EQ(seen.size(), 50u);
  auto none = randHex(0);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

TEST(ValuesFromEnvironment, TakesPresentValuesAsTheyStandAndEmptyAsUnset) {
  kelmot::testing::setEnv("KELMOT_ADMIN_PORT", "");
  kelmot::testing::setEnv("KELMOT_BOX_PORT", " 5000 ");
  kelmot::testing::setEnv("KELMOT_HTTP_PORT", "not-a-port");
  kelmot::testing::setEnv("KELMOT_DESK_UPSTREAM", nullptr);
  const ProcessValues v = valuesFromEnvironment();
  EXPECT_EQ(v.adminPort, "47820");
  EXPECT_EQ(v.boxPort, " 5000 ");
  EXPECT_EQ(v.httpPort, "not-a-port");
  EXPECT_EQ(v.deskUpstream, ProcessValues{}.deskUpstream);
  EXPECT_EQ(v.version, "1.0");
  kelmot::testing::setEnv("KELMOT_DESK_UPSTREAM", "https://desk.test");
  EXPECT_EQ(valuesFromEnvironment().deskUpstream, "https://desk.test");
  for (const char* name :
       {"KELMOT_ADMIN_PORT", "KELMOT_BOX_PORT", "KELMOT_HTTP_PORT", "KELMOT_DESK_UPSTREAM"}) {
    kelmot::testing::setEnv(name, nullptr);
  }
}

}  // namespace
}  // namespace kelmot::app

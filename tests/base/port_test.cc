// Port numbers: decimal text of one to five digits, up to 65535.
#include "base/port.h"

#include <gtest/gtest.h>

#include <string>

namespace kelmot::base {
namespace {

TEST(ParsePort, TakesOneToFiveDigitsUpTo65535) {
  const struct {
    std::string text;
    std::optional<std::uint16_t> want;
  } cases[] = {
      {"47820", 47820},
      {"0", 0},
      {"00080", 80},
      {"65535", 65535},
      {"65536", std::nullopt},
      {"99999", std::nullopt},
      {"000080", std::nullopt},  // six digits
      {"", std::nullopt},
      {"+80", std::nullopt},
      {"-1", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
      {"8o", std::nullopt},
      {"0x50", std::nullopt},
      {std::string("8\0", 2), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsePort(c.text), c.want);
  }
}

}  // namespace
}  // namespace kelmot::base

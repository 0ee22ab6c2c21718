// The header list that the console's server and the HTTP client share: names compare without
// regard to ASCII case, and the first of several headers of one name is the one found.
#include "base/header_list.h"

#include <gtest/gtest.h>

namespace kelmot::base {
namespace {

TEST(HeaderList, NamesCompareWithoutRegardToAsciiCaseOnly) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"HOST", "host", true},
      {"X-Kelmot-Token", "x-kelmot-token", true},
      {"Host", "Hos", false},
      {"Host", "Host ", false},
      {"Content-Type", "Content_Type", false},
      // Only ASCII letters fold: '@' and '`' sit next to 'A' and 'a' but are not letters.
      {"@", "`", false},
      {"\xC3\x84", "\xC3\xA4", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(headerNameEquals(c.a, c.b), c.same);
    EXPECT_EQ(headerNameEquals(c.b, c.a), c.same);
  }
}

TEST(HeaderList, FindsTheFirstHeaderOfAName) {
  const HeaderList headers = {
      {"Host", "127.0.0.1:47820"}, {"X-Empty", ""}, {"host", "evil.example"}};
  EXPECT_EQ(findHeader(headers, "HOST"), "127.0.0.1:47820");
  EXPECT_EQ(findHeader(headers, "x-empty"), "");
  EXPECT_EQ(findHeader(headers, "Content-Type"), std::nullopt);
  EXPECT_EQ(findHeader({}, "Host"), std::nullopt);
}

}  // namespace
}  // namespace kelmot::base

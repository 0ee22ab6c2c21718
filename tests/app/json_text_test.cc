#include "app/json_text.h"

#include <gtest/gtest.h>

namespace kelmot::app {
namespace {

TEST(AppendJsonString, EscapesWhatCouldBreakOutOfTheStringOrThePage) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"</script><b>&amp;", R"("\u003c/script\u003e\u003cb\u003e\u0026amp;")"},
      {"line\nfeed\rreturn\ttab", R"("line\nfeed\rreturn\ttab")"},
      {std::string("nul\0bell\x07", 9), R"("nul\u0000bell\u0007")"},
      {"\x1f\x7f", "\"\\u001f\x7f\""},
      {"sep\u2028para\u2029", R"("sep\u2028para\u2029")"},
      {"caf\u00e9 \u20ac \U0001F600", "\"caf\u00e9 \u20ac \U0001F600\""},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"too high \xf4\x90\x80\x80", R"("too high \ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out = "prefix:";
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, "prefix:" + c.want);
  }
}

}  // namespace
}  // namespace kelmot::app

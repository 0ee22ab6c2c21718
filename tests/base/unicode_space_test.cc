// White space in the Unicode sense: which characters it is and how trimming treats text that
// is not valid UTF-8.
#include "base/unicode_space.h"

#include <gtest/gtest.h>

#include <string>

namespace kelmot::base {
namespace {

TEST(UnicodeSpace, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"  Ann  ", "Ann"},
      {"\t\n\v\f\r Ann \r\n", "Ann"},
      {"\u0085\u00a0Ann\u2003\u3000", "Ann"},
      {"\u1680\u2000\u200a\u2028\u2029\u202f\u205fAnn", "Ann"},
      {"Ann  Lee", "Ann  Lee"},
      {"\u200bAnn", "\u200bAnn"},  // a zero-width space is not white space
      {"   ", ""},
      {"", ""},
      {"\xff Ann \xfe", "\xff Ann \xfe"},  // invalid bytes are not space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimUnicodeSpace(c.in), c.want);
  }
}

TEST(UnicodeSpace, TrimTakesWhatAScriptPrintsAroundItsMessage) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"copied 3 files\r\n", "copied 3 files"},
      {"\u3000\u00a0done\u2028", "done"},
      {"\xe2\x80 half a space", "\xe2\x80 half a space"},  // a cut sequence is not space
      {"done \xc2", "done \xc2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimUnicodeSpace(c.in), c.want);
  }
}

TEST(UnicodeSpace, KnowsTheSpaceCharactersAndNoOthers) {
  for (char32_t code :
       {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000',
        U'\u2005', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    SCOPED_TRACE(static_cast<unsigned long>(code));
    EXPECT_TRUE(isUnicodeSpace(code));
  }
  for (char32_t code : {U'\0', U'a', U'\u001f', U'\u0084', U'\u00a1', U'\u1fff', U'\u200b',
                        U'\u2027', U'\u2030', U'\ufeff', U'\ufffd'}) {
    SCOPED_TRACE(static_cast<unsigned long>(code));
    EXPECT_FALSE(isUnicodeSpace(code));
  }
}

}  // namespace
}  // namespace kelmot::base

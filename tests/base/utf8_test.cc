// The one UTF-8 reader and writer: what counts as a valid sequence from either end of a text,
// and what is made of bytes that are not one.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kelmot::base {
namespace {

struct SequenceCase {
  const char* what;
  std::string text;
  std::size_t length;  // 0: not a valid sequence
  char32_t code;       // when valid
};

// Sequences at the start of a text; each case is also checked as the end of a text.
const SequenceCase kSequences[] = {
    {"ASCII", "A", 1, U'A'},
    {"two bytes", "\xC3\xBC", 2, U'\u00fc'},
    {"three bytes", "\xE2\x82\xAC", 3, U'\u20ac'},
    {"four bytes", "\xF0\x9F\x98\x80", 4, U'\U0001F600'},
    {"largest code point", "\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
    {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
    {"overlong slash", "\xC0\xAF", 0, 0},
    {"overlong three bytes", "\xE0\x80\xAF", 0, 0},
    {"high surrogate", "\xED\xA0\x80", 0, 0},
    {"low surrogate", "\xED\xBF\xBF", 0, 0},
    {"lone continuation byte", "\x80", 0, 0},
    {"cut short", "\xE2\x82", 0, 0},
    {"broken continuation", "\xE2\x28\xA1", 0, 0},
    {"lead byte F8", "\xF8\x88\x80\x80\x80", 0, 0},
    {"empty", "", 0, 0},
};

TEST(Utf8, ReadsOneValidSequenceFromTheFront) {
  for (const SequenceCase& c : kSequences) {
    SCOPED_TRACE(c.what);
    char32_t code = 0;
    EXPECT_EQ(utf8SequenceLength(c.text + "z", code), c.text.empty() ? 1 : c.length);
    code = 0;
    ASSERT_EQ(utf8SequenceLength(c.text, code), c.length);
    if (c.length != 0) {
      EXPECT_EQ(code, c.code);
    }
  }
}

TEST(Utf8, ReadsOneValidSequenceFromTheBack) {
  for (const SequenceCase& c : kSequences) {
    SCOPED_TRACE(c.what);
    char32_t code = 0;
    ASSERT_EQ(lastUtf8SequenceLength("z" + c.text, code), c.text.empty() ? 1 : c.length);
    if (c.length != 0) {
      EXPECT_EQ(code, c.code);
    }
  }
  char32_t code = 0;
  // A valid sequence followed by a stray continuation byte is not one sequence at the end.
  EXPECT_EQ(lastUtf8SequenceLength("\xC3\xBC\xBC", code), 0u);
  // Never more than four bytes: a lead byte five bytes back is not looked for.
  EXPECT_EQ(lastUtf8SequenceLength("\xF0\x9F\x98\x80\x80", code), 0u);
}

TEST(Utf8, WritesWhatItReads) {
  for (char32_t code : {U'\0', U'A', U'\u007f', U'\u0080', U'\u07ff', U'\u0800', U'\ufffd',
                        U'\uffff', U'\U00010000', U'\U0010FFFF'}) {
    SCOPED_TRACE(static_cast<unsigned long>(code));
    std::string text;
    appendUtf8(text, code);
    char32_t back = 0;
    ASSERT_EQ(utf8SequenceLength(text, back), text.size());
    EXPECT_EQ(back, code);
  }
}

TEST(Utf8, ValidUtf8ReplacesEachStrayByteAndKeepsTheRest) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"J\xC3\xAD\xC5\x99\xC3\xAD", "J\xC3\xAD\xC5\x99\xC3\xAD"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(validUtf8(c.in), c.want);
  }
}

}  // namespace
}  // namespace kelmot::base

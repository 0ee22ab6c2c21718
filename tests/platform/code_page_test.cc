// Output of Windows' console programs, printed in a DOS code page, decoded into UTF-8.
#include "platform/code_page.h"

#include <gtest/gtest.h>

#include <string>

namespace kelmot::platform {
namespace {

TEST(DecodeCodePage, TurnsDosCodePageBytesIntoUtf8) {
  struct Case {
    const char* name;
    // The same byte means different characters in different pages: 0x9b is a letter in 850 and the
    // cent sign in 437. The two rows with equal bytes would catch swapped tables.
    unsigned page;
    // A std::string and not a C string, because one row holds a NUL in the middle; that row gives
    // its length of 4 for the same reason.
    std::string bytes;
    std::string want;
  } cases[] = {
      {"reg's refusal in German", 850, "FEHLER: Zugriff verweigert (f\x81r HKCU).\r\n",
       "FEHLER: Zugriff verweigert (f\u00fcr HKCU).\r\n"},
      {"ASCII unchanged", 850, "The operation completed successfully.",
       "The operation completed successfully."},
      {"French accents", 850, "Op\x82ration r\x82ussie \x85 l'instant",
       "Op\u00e9ration r\u00e9ussie \u00e0 l'instant"},
      {"where 850 and 437 differ: 850", 850, "\x9b\x9d\xb5", "\u00f8\u00d8\u00c1"},
      {"where 850 and 437 differ: 437", 437, "\x9b\x9d\xb5", "\u00a2\u00a5\u2561"},
      {"the top byte is a no-break space", 437, "\xff", "\u00a0"},
      {"box drawing, three bytes in UTF-8", 850, "\xc9\xcd\xbb", "\u2554\u2550\u2557"},
      {"nothing", 850, "", ""},
      {"control characters and NUL kept", 850, std::string("a\0\tb", 4), std::string("a\0\tb", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeCodePage(c.bytes, c.page);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, c.want);
  }
}

// The text is plain ASCII, so the refusal can come only from the page number and not from the
// bytes.
TEST(DecodeCodePage, OtherCodePagesAreLeftToTheSystem) {
  EXPECT_FALSE(decodeCodePage("abc", 1252).has_value());
  EXPECT_FALSE(decodeCodePage("abc", 65001).has_value());
  EXPECT_FALSE(decodeCodePage("abc", 0).has_value());
}

TEST(DecodeCodePage, EveryByteBecomesOneCharacter) {
  std::string all;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (unsigned page : {437u, 850u}) {
    SCOPED_TRACE(page);
    auto decoded = decodeCodePage(all, page);
    ASSERT_TRUE(decoded.has_value());
    // Counting the bytes that start a UTF-8 sequence counts the characters.
    std::size_t characters = 0;
    // Bytes after the first have 10 as their top bits: for U+00FC, written C3 BC, C3 & C0 is C0
    // and counts, BC & C0 is 80 and does not.
    for (char c : *decoded) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    EXPECT_EQ(characters, 256u);
    EXPECT_EQ(decoded->substr(0, 128), all.substr(0, 128));
  }
}

}  // namespace
}  // namespace kelmot::platform

// UTF-8 for the whole program: writing one code point, reading one from either end of a text,
// and making any bytes safe to log or show. The JSON reader and writer, the program log, the
// setup form's text rules and the code-page decoder all use these, so every part agrees on
// what valid UTF-8 is: no overlong forms, no surrogates, nothing past U+10FFFF.
//
//   std::string out;
//   appendUtf8(out, U'\u00fc');                        // out == "\xC3\xBC"
//   char32_t code = 0;
//   utf8SequenceLength("\xC3\xBC!", code);             // 2, code == U'\u00fc'
//   validUtf8("a\xFF") == "a\xEF\xBF\xBD"              // the stray byte became U+FFFD
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelmot::base {

// U+FFFD, what the program puts in place of bytes that are not valid UTF-8.
inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Appends `code` (at most 0x10FFFF; callers pass surrogates only as U+FFFD) to `out` as one to
// four UTF-8 bytes. Pure; any thread.
inline void appendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The length of the valid UTF-8 sequence that starts `text`, with its code point in `code`;
// 0 when `text` is empty or the bytes there are not one. Pure; any thread.
std::size_t utf8SequenceLength(std::string_view text, char32_t& code);

// The length of the valid UTF-8 sequence that ends `text`, with its code point in `code`; 0
// when `text` is empty or its last bytes are not one. Pure; any thread.
std::size_t lastUtf8SequenceLength(std::string_view text, char32_t& code);

// `text` with every byte that does not begin a valid UTF-8 sequence replaced by U+FFFD, so that
// what the program logs or shows is always UTF-8. Pure; any thread.
std::string validUtf8(std::string_view text);

}  // namespace kelmot::base

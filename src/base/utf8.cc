/*
 * Decodes UTF-8 strictly from either end of a text. The backward reader finds a possible lead byte
 * and hands over to the forward one, so both accept the same sequences; the repair function copies
 * what that decoder accepts.
 */
#include "base/utf8.h"

namespace kelmot::base {

std::size_t utf8SequenceLength(std::string_view text, char32_t& code) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    code = b0;
    return 1;
  }
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, code = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, code = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, code = b0 & 0x07;
  } else {
    return 0;
  }
  if (text.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    code = (code << 6) | (b & 0x3F);
  }
  // `min` rejects overlong forms: C0 80 decodes to 0, below 0x80. After a failure `code` may hold
  // a partial value.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return len;
}

std::size_t lastUtf8SequenceLength(std::string_view text, char32_t& code) {
  if (text.empty()) return 0;
  // A sequence is at most four bytes: its lead byte and up to three continuation bytes.
  std::size_t start = text.size() - 1;
  for (int steps = 0;
       steps < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80;
       ++steps) {
    --start;
  }
  const std::size_t len = utf8SequenceLength(text.substr(start), code);
  // The sequence must reach the end: in "a\x80" the step back finds "a", whose length 1 falls
  // short of 2.
  return start + len == text.size() ? len : 0;
}

std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t code = 0;
    std::size_t len = utf8SequenceLength(text, code);
    if (len == 0) {
      appendUtf8(out, kReplacementCharacter);
      // Skipping one byte retries at the next, so a cut-off E2 82 gives two replacements.
      len = 1;
    } else {
      out.append(text.substr(0, len));
    }
    text.remove_prefix(len);
  }
  return out;
}

}  // namespace kelmot::base

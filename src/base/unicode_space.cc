/*
 * Trims by decoding one code point at a time from each end and narrowing a view, copying only what
 * is left.
 */
#include "base/unicode_space.h"

#include <algorithm>
#include <iterator>

#include "base/utf8.h"

namespace kelmot::base {

bool isUnicodeSpace(char32_t code) {
  static constexpr char32_t kSpaces[] = {'\t', '\n',   '\v',   '\f',   '\r',   ' ',    0x85,
                                         0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  return (code >= 0x2000 && code <= 0x200A) ||
         std::find(std::begin(kSpaces), std::end(kSpaces), code) != std::end(kSpaces);
}

std::string trimUnicodeSpace(std::string_view text) {
  char32_t code = 0;
  // A length of 0, for empty text or an invalid byte, ends the loop: " \xFF " becomes "\xFF", and
  // text of spaces alone becomes empty.
  while (std::size_t len = utf8SequenceLength(text, code)) {
    if (!isUnicodeSpace(code)) break;
    text.remove_prefix(len);
  }
  while (std::size_t len = lastUtf8SequenceLength(text, code)) {
    if (!isUnicodeSpace(code)) break;
    text.remove_suffix(len);
  }
  return std::string(text);
}

}  // namespace kelmot::base

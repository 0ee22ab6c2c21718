// White space in the Unicode sense, for text that people type or that a script prints: what
// the setup form trims from its fields and what is trimmed from the backup tool's message.
//
//   trimUnicodeSpace("\u00a0 Ann\t") == "Ann"
#pragma once

#include <string>
#include <string_view>

namespace kelmot::base {

// Whether `code` is white space: tab, line feed, vertical tab, form feed, carriage return,
// space, U+0085, U+00A0 and the other Unicode space characters (U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000). Pure; any thread.
bool isUnicodeSpace(char32_t code);

// `text` without white space at either end. Bytes that are not valid UTF-8 are not space and
// stay as they are. Pure; any thread.
std::string trimUnicodeSpace(std::string_view text);

}  // namespace kelmot::base

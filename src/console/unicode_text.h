// Text rules for what people type into the setup form: trimming white space in the Unicode
// sense and lower-casing with Unicode's simple case mapping. Both work on UTF-8 text.
//
//   TrimSpace("\u00a0 Ann\t") == "Ann"
//   ToLower("ÄRGER@Example.COM") == "ärger@example.com"
#pragma once

#include <string>
#include <string_view>

namespace kelmot::console {

// Whether `cp` is white space: tab, line feed, vertical tab, form feed, carriage return,
// space, U+0085, U+00A0 and the other Unicode space characters (U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsUnicodeSpace(char32_t cp);

// `text` without white space at either end. Bytes that are not valid UTF-8 are not space and
// stay as they are.
std::string TrimSpace(std::string_view text);

// `text` with every character replaced by its simple lower-case mapping (U+0130 becomes "i").
// Bytes that are not valid UTF-8 become U+FFFD.
std::string ToLower(std::string_view text);

}  // namespace kelmot::console

// JSON string escaping shared by the settings file and the console's answers: the characters
// <, > and & as \u003c, \u003e and \u0026, U+2028 and U+2029 as \u2028 and \u2029, control
// characters as \uXXXX (or \n, \r, \t), and bytes that are not valid UTF-8 as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace kelmot::app {

// The length of the valid UTF-8 sequence that starts `text` (non-empty), with its code point in
// `code`; 0 when the bytes there are not one (overlong forms, surrogates and code points past
// U+10FFFF are not valid).
std::size_t Utf8SequenceLength(std::string_view text, char32_t& code);

// Appends `text` to `out` as a JSON string literal, quotes included.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace kelmot::app

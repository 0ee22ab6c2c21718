// Writing one Unicode code point as UTF-8: the one encoder that the JSON reader, the text
// folding of the setup form and the code-page decoder share.
//
//   std::string out;
//   AppendUtf8(out, U'\u00fc');  // out == "\xC3\xBC"
#pragma once

#include <string>

namespace kelmot::platform {

// Appends `code` (at most 0x10FFFF; callers pass surrogates only as U+FFFD) to `out` as one to
// four UTF-8 bytes. Pure; any thread.
inline void AppendUtf8(std::string& out, char32_t code) {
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

}  // namespace kelmot::platform

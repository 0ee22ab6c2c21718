#include "app/json_text.h"

#include <cstdint>

namespace kelmot::app {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::size_t Utf8SequenceLength(std::string_view s, char32_t& code) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    code = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, code = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, code = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, code = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return len;
}

namespace {

void AppendUnicodeEscape(std::string& out, std::uint16_t unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    char32_t code = 0;
    std::size_t len = Utf8SequenceLength(text, code);
    if (len == 0) {
      // Each byte that does not begin a valid sequence stands for one replacement character.
      out += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    switch (code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Escaped so that a value can never close a script or start markup where it lands.
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
        AppendUnicodeEscape(out, static_cast<std::uint16_t>(code));
        break;
      default:
        if (code < 0x20) {
          AppendUnicodeEscape(out, static_cast<std::uint16_t>(code));
        } else {
          out.append(text.substr(0, len));
        }
    }
    text.remove_prefix(len);
  }
  out += '"';
}

}  // namespace kelmot::app

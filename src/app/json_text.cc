#include "app/json_text.h"

#include <charconv>
#include <cstdint>
#include <system_error>
#include <vector>

#include "base/utf8.h"

namespace kelmot::app {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, std::uint16_t unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    char32_t code = 0;
    const std::size_t len = base::utf8SequenceLength(text, code);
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
      case 0x2029: appendUnicodeEscape(out, static_cast<std::uint16_t>(code)); break;
      default:
        if (code < 0x20) {
          appendUnicodeEscape(out, static_cast<std::uint16_t>(code));
        } else {
          out.append(text.substr(0, len));
        }
    }
    text.remove_prefix(len);
  }
  out += '"';
}

}  // namespace kelmot::app

namespace kelmot::app {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

using base::appendUtf8;

constexpr char32_t kReplacement = base::kReplacementCharacter;

// The reader's position in the text; each step either moves on or reports a break of the
// grammar by returning false.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  std::size_t at() const { return at_; }
  bool atEnd() const { return at_ >= text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[at_]; }
  void skipSpace() {
    while (!atEnd() && isSpace(text_[at_])) ++at_;
  }
  bool take(char c) {
    if (peek() != c || atEnd()) return false;
    ++at_;
    return true;
  }
  bool takeWord(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // A string literal starting at the opening quote, decoded into `out`.
  bool string(std::string& out) {
    if (!take('"')) return false;
    while (true) {
      if (atEnd()) return false;
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x80) {
        out += c;
        ++at_;
        continue;
      }
      char32_t code = 0;
      const std::size_t len = base::utf8SequenceLength(text_.substr(at_), code);
      if (len == 0) {
        // Each byte that does not begin a valid sequence reads as one replacement character.
        appendUtf8(out, kReplacement);
        ++at_;
      } else {
        out.append(text_.substr(at_, len));
        at_ += len;
      }
    }
  }

  // A number by the grammar; its value, nullopt when it is too large for a double.
  bool number(std::optional<double>& value) {
    const std::size_t start = at_;
    (void)take('-');
    const std::size_t intStart = at_;
    if (take('0')) {
      // A leading zero stands alone.
    } else if (isDigit(peek()) && !atEnd()) {
      while (!atEnd() && isDigit(text_[at_])) ++at_;
    } else {
      return false;
    }
    const std::string_view intDigits = text_.substr(intStart, at_ - intStart);
    std::string_view fracDigits;
    if (take('.')) {
      const std::size_t fracStart = at_;
      while (!atEnd() && isDigit(text_[at_])) ++at_;
      if (at_ == fracStart) return false;
      fracDigits = text_.substr(fracStart, at_ - fracStart);
    }
    long long exponent = 0;
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      bool negative = false;
      if (peek() == '-' || peek() == '+') negative = text_[at_++] == '-';
      const std::size_t expStart = at_;
      while (!atEnd() && isDigit(text_[at_])) {
        // Saturated: any exponent this large already decides the range on its own.
        if (exponent < 1000000) exponent = exponent * 10 + (text_[at_] - '0');
        ++at_;
      }
      if (at_ == expStart) return false;
      if (negative) exponent = -exponent;
    }
    double parsed = 0;
    const char* first = text_.data() + start;
    const char* last = text_.data() + at_;
    const auto [end, ec] = std::from_chars(first, last, parsed);
    if (ec == std::errc() && end == last) {
      value = parsed;
    } else if (tooLarge(intDigits, fracDigits, exponent)) {
      value = std::nullopt;
    } else {
      value = text_[start] == '-' ? -0.0 : 0.0;
    }
    return true;
  }

 private:
  // Whether a number the conversion found out of range lies beyond the largest double rather
  // than below the smallest: the place of its first significant digit decides.
  static bool tooLarge(std::string_view intDigits, std::string_view fracDigits,
                       long long exponent) {
    long long magnitude = 0;
    const std::size_t lead = intDigits.find_first_not_of('0');
    if (lead != std::string_view::npos) {
      magnitude = static_cast<long long>(intDigits.size() - lead) - 1;
    } else {
      const std::size_t fracLead = fracDigits.find_first_not_of('0');
      if (fracLead == std::string_view::npos) return false;
      magnitude = -static_cast<long long>(fracLead) - 1;
    }
    return magnitude + exponent > 0;
  }

  bool hex4(char32_t& unit) {
    if (text_.size() - at_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_ + i];
      unit <<= 4;
      if (isDigit(c)) {
        unit |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        unit |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        unit |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    at_ += 4;
    return true;
  }

  bool escape(std::string& out) {
    ++at_;  // the backslash
    if (atEnd()) return false;
    const char c = text_[at_++];
    if (c != 'u') {
      static constexpr std::string_view kNamed = "\"\\/bfnrt";
      static constexpr std::string_view kMeant = "\"\\/\b\f\n\r\t";
      const std::size_t which = kNamed.find(c);
      if (which == std::string_view::npos) return false;
      out += kMeant[which];
      return true;
    }
    char32_t unit = 0;
    if (!hex4(unit)) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // Only a high surrogate followed at once by an escaped low one makes a pair; the second
      // escape is otherwise left to be read on its own.
      const std::size_t mark = at_;
      char32_t low = 0;
      if (takeWord("\\u") && hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
        appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        return true;
      }
      at_ = mark;
      appendUtf8(out, kReplacement);
      return true;
    }
    appendUtf8(out, unit >= 0xDC00 && unit <= 0xDFFF ? kReplacement : unit);
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

bool isJsonSpace(std::string_view text) {
  for (char c : text) {
    if (!isSpace(c)) return false;
  }
  return true;
}

std::optional<std::size_t> readJsonValue(std::string_view text, JsonHandler& handler) {
  Cursor in(text);
  // The open containers, innermost last: true for an object, false for an array.
  std::vector<bool> open;
  in.skipSpace();
  while (true) {
    // One value at the cursor. A container opens here and its first member or item, if any,
    // is read by the next turn of the loop.
    bool opened = false;
    switch (in.peek()) {
      case '{': {
        (void)in.take('{');
        handler.beginObject();
        in.skipSpace();
        if (in.take('}')) {
          handler.endObject();
          break;
        }
        std::string key;
        if (!in.string(key)) return std::nullopt;
        handler.key(std::move(key));
        in.skipSpace();
        if (!in.take(':')) return std::nullopt;
        in.skipSpace();
        open.push_back(true);
        opened = true;
        break;
      }
      case '[': {
        (void)in.take('[');
        handler.beginArray();
        in.skipSpace();
        if (in.take(']')) {
          handler.endArray();
          break;
        }
        open.push_back(false);
        opened = true;
        break;
      }
      case '"': {
        std::string value;
        if (!in.string(value)) return std::nullopt;
        handler.string(std::move(value));
        break;
      }
      case 't':
        if (!in.takeWord("true")) return std::nullopt;
        handler.boolean(true);
        break;
      case 'f':
        if (!in.takeWord("false")) return std::nullopt;
        handler.boolean(false);
        break;
      case 'n':
        if (!in.takeWord("null")) return std::nullopt;
        handler.null();
        break;
      default: {
        if (in.atEnd()) return std::nullopt;
        std::optional<double> number;
        if (!in.number(number)) return std::nullopt;
        handler.number(number);
      }
    }
    if (opened) continue;
    // A value is complete: close what it completes, then find where the next one starts.
    bool next = false;
    while (!next) {
      if (open.empty()) return in.at();
      in.skipSpace();
      if (open.back()) {
        if (in.take('}')) {
          handler.endObject();
          open.pop_back();
          continue;
        }
        if (!in.take(',')) return std::nullopt;
        in.skipSpace();
        std::string key;
        if (!in.string(key)) return std::nullopt;
        handler.key(std::move(key));
        in.skipSpace();
        if (!in.take(':')) return std::nullopt;
      } else {
        if (in.take(']')) {
          handler.endArray();
          open.pop_back();
          continue;
        }
        if (!in.take(',')) return std::nullopt;
      }
      in.skipSpace();
      next = true;
    }
  }
}

}  // namespace kelmot::app

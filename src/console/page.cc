/*
 * Turns a page with "{{...}}" slots into literal text and escaped values. Preparation walks the
 * text once while a small state machine follows HTML, style and script context, and it refuses a
 * slot whose context does not suit that slot's escaper. Rendering then only joins the stored
 * pieces, so it needs no context of its own and cannot fail on the page's shape. The handler at
 * the end holds one prepared page and renders it for each request to "/".
 */
#include "console/page.h"

#include <algorithm>
#include <utility>

namespace kelmot::console {
namespace {

// Where in the page a position lies, as far as escaping is concerned.
enum class Context {
  kText,             // HTML text
  kTag,              // inside a tag, outside any attribute value
  kAttrDouble,       // inside a "..." attribute value
  kAttrSingle,       // inside a '...' attribute value
  kComment,          // inside <!-- -->
  kScript,           // script code
  kScriptDouble,     // inside a "..." string in a script
  kScriptSingle,     // inside a '...' string in a script
  kScriptTemplate,   // inside a `...` template in a script
  kScriptLineNote,   // inside a // comment
  kScriptBlockNote,  // inside a /* */ comment
  kStyle,            // style sheet text
};

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `text` at `pos` starts with `word`, ignoring ASCII case.
bool startsWithFolded(std::string_view text, std::size_t pos, std::string_view word) {
  // `pos` must not lie past the end, or the unsigned subtraction would wrap round. `word` must be
  // given in lower case, since only the text is folded.
  if (text.size() - pos < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[pos + i]) != word[i]) return false;
  }
  return true;
}

// Follows the page one character at a time and says which context each position is in.
class ContextTracker {
 public:
  explicit ContextTracker(std::string_view text) : text_(text) {}

  Context context() const { return context_; }

  // Moves past the character at `pos` and returns how many characters were consumed.
  std::size_t step(std::size_t pos) {
    // `pos` must be inside the text, and calls must go in order, each at the last position plus
    // the count returned, because the context is carried from one call to the next.
    const char c = text_[pos];
    switch (context_) {
      case Context::kText:
        if (text_.substr(pos, 4) == "<!--") {
          context_ = Context::kComment;
          return 4;
        }
        // A "<" before anything but a letter or "/" stays text, so "a < b" opens no tag.
        if (c == '<' && pos + 1 < text_.size() &&
            (isAsciiLetter(text_[pos + 1]) || text_[pos + 1] == '/')) {
          return enterTag(pos);
        }
        return 1;
      case Context::kTag:
        // An unquoted attribute value stays in kTag, which is why no slot is accepted there.
        if (c == '"') context_ = Context::kAttrDouble;
        if (c == '\'') context_ = Context::kAttrSingle;
        if (c == '>') leaveTag();
        return 1;
      case Context::kAttrDouble:
        // Only the matching quote ends the value; a ">" or the other quote inside it changes
        // nothing.
        if (c == '"') context_ = Context::kTag;
        return 1;
      case Context::kAttrSingle:
        if (c == '\'') context_ = Context::kTag;
        return 1;
      case Context::kComment:
        if (text_.substr(pos, 3) == "-->") {
          context_ = Context::kText;
          return 3;
        }
        return 1;
      case Context::kStyle:
        if (startsWithFolded(text_, pos, "</style")) return enterTag(pos);
        return 1;
      default: break;
    }
    // Script: the element ends at "</script" whatever the code around it.
    if (startsWithFolded(text_, pos, "</script")) return enterTag(pos);
    // Only the script contexts get this far; the others have returned from the first switch.
    switch (context_) {
      case Context::kScript:
        if (c == '"') context_ = Context::kScriptDouble;
        if (c == '\'') context_ = Context::kScriptSingle;
        if (c == '`') context_ = Context::kScriptTemplate;
        if (text_.substr(pos, 2) == "//") {
          context_ = Context::kScriptLineNote;
          return 2;
        }
        if (text_.substr(pos, 2) == "/*") {
          context_ = Context::kScriptBlockNote;
          return 2;
        }
        return 1;
      case Context::kScriptDouble:
      case Context::kScriptSingle:
      case Context::kScriptTemplate: {
        const char quote = context_ == Context::kScriptDouble   ? '"'
                           : context_ == Context::kScriptSingle ? '\''
                                                                : '`';
        // An escaped character is skipped with its backslash, so \" does not end the string. At
        // the very end of the text the minimum gives 1, not 2.
        if (c == '\\') return std::min<std::size_t>(2, text_.size() - pos);
        // A line feed ends a quoted string, but a template may run over several lines.
        if (c == quote || (c == '\n' && quote != '`')) context_ = Context::kScript;
        return 1;
      }
      case Context::kScriptLineNote:
        if (c == '\n') context_ = Context::kScript;
        return 1;
      case Context::kScriptBlockNote:
        if (text_.substr(pos, 2) == "*/") {
          context_ = Context::kScript;
          return 2;
        }
        return 1;
      default: return 1;
    }
  }

 private:
  // Expects "<" at `pos` and takes it, an optional "/" and the name, leaving the rest to kTag. For
  // "</Script>" it returns 8 with tag_ "script" and closing_ true, and the ">" is stepped over
  // next. The result is at least 1, so the walk moves on.
  std::size_t enterTag(std::size_t pos) {
    std::size_t i = pos + 1;
    closing_ = i < text_.size() && text_[i] == '/';
    if (closing_) ++i;
    tag_.clear();
    while (i < text_.size() && (isAsciiLetter(text_[i]) || (text_[i] >= '0' && text_[i] <= '9'))) {
      tag_ += lower(text_[i]);
      ++i;
    }
    context_ = Context::kTag;
    return i - pos;
  }

  void leaveTag() {
    // The closing flag matters here: "</script>" leaves the same name in tag_ as "<script>" but
    // must lead back to text.
    if (!closing_ && tag_ == "script") {
      context_ = Context::kScript;
    } else if (!closing_ && tag_ == "style") {
      context_ = Context::kStyle;
    } else {
      context_ = Context::kText;
    }
  }

  std::string_view text_;
  Context context_ = Context::kText;
  // The name and the closing flag of the latest tag. They are kept through its attribute values,
  // since they are needed only at its ">".
  std::string tag_;
  bool closing_ = false;
};

std::size_t lineOf(std::string_view text, std::size_t pos) {
  return 1 + static_cast<std::size_t>(
                 std::count(text.begin(), text.begin() + static_cast<long>(pos), '\n'));
}

void appendHexEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

Result<PageTemplate> PageTemplate::prepare(std::string_view name, std::string_view text) {
  const std::string where = "template: " + std::string(name) + ":";
  std::vector<Piece> pieces;
  std::string literal;
  ContextTracker tracker(text);
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text.substr(pos, 2) != "{{") {
      const std::size_t n = tracker.step(pos);
      literal.append(text.substr(pos, n));
      pos += n;
      continue;
    }
    const std::string line = std::to_string(lineOf(text, pos));
    const std::size_t close = text.find("}}", pos + 2);
    if (close == std::string_view::npos) return Error(where + line + ": unclosed action");
    // The text between the braces is compared exactly, so "{{ Version }}" with spaces is an
    // unknown value. For "{{Token}}" at 10, `close` is 17 and the length is 17 - 10 - 2 = 5.
    const std::string_view action = text.substr(pos + 2, close - pos - 2);
    const Context at = tracker.context();
    Slot slot;
    if (action == "Version") {
      // Between attributes or in an unquoted value a space would end the value, and escapeHtml
      // leaves spaces as they are.
      if (at != Context::kText && at != Context::kAttrDouble && at != Context::kAttrSingle) {
        return Error(where + line + ": {{Version}} must stand in page text or a quoted attribute");
      }
      slot = Slot::kVersionHtml;
    } else if (action == "Token") {
      // A backtick template is refused because escapeScriptString leaves "$" and "{" alone, so
      // "${" in a value would start an expression.
      if (at != Context::kScriptDouble && at != Context::kScriptSingle) {
        return Error(where + line + ": {{Token}} must stand inside a quoted string in a script");
      }
      slot = Slot::kTokenScriptString;
    } else {
      return Error(where + line + ": unknown value {{" + std::string(action) + "}}");
    }
    pieces.push_back(Piece{std::move(literal), slot});
    // A moved-from string has no promised content, so it is emptied before the next piece is
    // gathered.
    literal.clear();
    // The tracker is not stepped over the action: the escaped value must not leave its context, so
    // the text after the slot goes on in the context before it.
    pos = close + 2;
  }
  // The text after the last slot, pushed even when empty. A page with two slots therefore has
  // three pieces, and a page without slots has one.
  pieces.push_back(Piece{std::move(literal), Slot::kNone});
  return PageTemplate(std::move(pieces));
}

std::string PageTemplate::render(const PageValues& values) const {
  std::string out;
  for (const Piece& piece : pieces_) {
    out += piece.text;
    switch (piece.slot) {
      case Slot::kNone: break;
      case Slot::kVersionHtml: out += escapeHtml(values.version); break;
      case Slot::kTokenScriptString: out += escapeScriptString(values.token); break;
    }
  }
  return out;
}

// Goes over the input once, so the "&" of an entity just written is not escaped again: "a<b"
// becomes "a&lt;b".
std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += "&#43;"; break;
      // A zero byte becomes U+FFFD, the replacement character, written as its three UTF-8 bytes.
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

std::string escapeScriptString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the test for control
    // characters and miss the one for 0xE2.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Quotes, markup characters and the others below could end the string, the script or
      // the element the value stands in.
      case '"':
      case '\'':
      case '`':
      case '<':
      case '>':
      case '&':
      case '+':
      case '=': appendHexEscape(out, c); break;
      case '/': out += "\\/"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          appendHexEscape(out, c);
        } else if (c == 0xE2 && i + 2 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          // U+2028 and U+2029 end a line in older script engines.
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          // Skips the two bytes already looked at; the loop's own step passes the first.
          i += 2;
        } else {
          // Other UTF-8 bytes go through unchanged.
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// The handler owns its values and shares the page, so it can outlive the caller's copies. The
// values stay as they were when it was made.
Handler servePage(std::shared_ptr<const PageTemplate> page, PageValues values) {
  return [page = std::move(page), values = std::move(values)](const Request& request) {
    if (request.path != "/") return plainTextError(Response{}, "404 page not found", 404);
    Response response;
    response.set("Content-Type", "text/html; charset=utf-8");
    response.set("Content-Security-Policy", kPagePolicy);
    response.set("X-Content-Type-Options", "nosniff");
    response.body = page->render(values);
    return response;
  };
}

}  // namespace kelmot::console

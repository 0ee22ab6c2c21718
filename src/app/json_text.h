// JSON text as the settings file and the console's bodies hold it.
//
// Writing: string escaping shared by the settings file and the console's answers: the
// characters <, > and & as \u003c, \u003e and \u0026, U+2028 and U+2029 as \u2028 and \u2029,
// control characters as \uXXXX (or \n, \r, \t), and bytes that are not valid UTF-8 as U+FFFD.
//
// Reading: a reader that takes every text the JSON grammar allows for what it is. A number
// outside the range of a double is still a number, a lone surrogate escape ("\ud800") reads as
// U+FFFD, and so does each byte inside a string that is not valid UTF-8; only text that breaks
// the grammar is refused. It never recurses, so nesting depth is bounded by the text alone.
//
//   class Count : public JsonHandler { ... };
//   Count c;
//   std::optional<std::size_t> end = readJsonValue(R"( {"a": [1, 2]} tail)", c);  // end == 14
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelmot::app {

// Appends `text` to `out` as a JSON string literal, quotes included.
void appendJsonString(std::string& out, std::string_view text);

// Receives the parts of one JSON value in the order of the text. Object members arrive as
// Key followed by the member's value; keys and strings are UTF-8 with escapes decoded.
class JsonHandler {
 public:
  virtual ~JsonHandler() = default;
  virtual void null() = 0;
  virtual void boolean(bool value) = 0;
  // `value` is nullopt for a number too large for a double (1e400, -1e400); one too small
  // arrives as zero.
  virtual void number(std::optional<double> value) = 0;
  virtual void string(std::string value) = 0;
  virtual void beginObject() = 0;
  virtual void key(std::string key) = 0;
  virtual void endObject() = 0;
  virtual void beginArray() = 0;
  virtual void endArray() = 0;
};

// Reads the one JSON value that `text` begins with, after optional white space (blanks, tabs,
// line feeds, carriage returns; a byte-order mark is not white space), and tells `handler` its
// parts. Returns the offset just past the value; what follows is not looked at. Returns nullopt
// when the text does not begin with a whole value that keeps the grammar; the handler may then
// have seen the first part of one.
std::optional<std::size_t> readJsonValue(std::string_view text, JsonHandler& handler);

// Whether `text` holds nothing but JSON white space.
bool isJsonSpace(std::string_view text);

}  // namespace kelmot::app

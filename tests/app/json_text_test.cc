/*
 * Checks the JSON text code in both directions: appendJsonString, which writes a string as a
 * quoted JSON literal, and readJsonValue, which reads one value from the front of a text and
 * reports it to a handler. The writer is compared with exact expected bytes. For the reader, a
 * handler turns the reported events back into one compact string, so a table row can state a whole
 * parse as text plus the offset where reading stopped. A last test covers the white-space check.
 */
#include "app/json_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace kelmot::app {
namespace {

TEST(AppendJsonString, EscapesWhatCouldBreakOutOfTheStringOrThePage) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"</script><b>&amp;", R"("\u003c/script\u003e\u003cb\u003e\u0026amp;")"},
      {"line\nfeed\rreturn\ttab", R"("line\nfeed\rreturn\ttab")"},
      {std::string("nul\0bell\x07", 9), R"("nul\u0000bell\u0007")"},
      {"\x1f\x7f", "\"\\u001f\x7f\""},
      {"sep\u2028para\u2029", R"("sep\u2028para\u2029")"},
      {"caf\u00e9 \u20ac \U0001F600", "\"caf\u00e9 \u20ac \U0001F600\""},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"too high \xf4\x90\x80\x80", R"("too high \ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Starting from text that is already there shows that the function appends and leaves earlier
    // output alone.
    std::string out = "prefix:";
    appendJsonString(out, c.in);
    EXPECT_EQ(out, "prefix:" + c.want);
  }
}

// Writes what the reader reports as a compact trace: {k:v,...}, [v,...], "text", numbers in
// their shortest form, "big" for a number past the range of a double.
class Trace : public JsonHandler {
 public:
  std::string out;
  void null() override { item("null"); }
  void boolean(bool v) override { item(v ? "true" : "false"); }
  void number(std::optional<double> v) override {
    if (!v) return item("big");
    char buf[64];
    // %g keeps six significant digits and the sign of zero, so the 30-digit number reads
    // 1.23457e+29 and -1e-400 reads -0.
    std::snprintf(buf, sizeof buf, "%g", *v);
    item(buf);
  }
  // The text goes in as decoded, without escaping it again, so a row shows the very bytes the
  // reader handed over.
  void string(std::string v) override { item("\"" + v + "\""); }
  void beginObject() override {
    // The brace must be written before the push: item() settles the comma against the enclosing
    // container, and only then does the new one become the innermost.
    item("{");
    fresh_.push_back(true);
  }
  void key(std::string k) override {
    separate();
    out += k + ":";
    // Tells the next item() that its comma was already settled here. Without it, {"a":1} would
    // come out as {a:,1}.
    keyed_ = true;
  }
  void endObject() override {
    out += "}";
    fresh_.pop_back();
  }
  void beginArray() override {
    item("[");
    fresh_.push_back(true);
  }
  void endArray() override {
    out += "]";
    fresh_.pop_back();
  }

 private:
  // Puts a comma before every entry but the first of the innermost container. In [true,null] the
  // flag is true at "true", so no comma, and false at "null", so one is written. At the top level
  // there is no container and nothing to separate.
  void separate() {
    if (fresh_.empty()) return;
    if (!fresh_.back()) out += ",";
    fresh_.back() = false;
  }
  void item(const std::string& text) {
    if (keyed_) {
      keyed_ = false;
    } else {
      separate();
    }
    out += text;
  }
  std::vector<bool> fresh_;  // per open container: nothing in it yet
  bool keyed_ = false;
};

TEST(ReadJsonValue, TakesEveryTextTheGrammarAllowsAndNothingElse) {
  struct Case {
    const char* name;
    std::string text;
    // Offset just past the value, not the length of the text: four white-space bytes and a 13-byte
    // object give 17, with the tail left for the caller. So "01" is accepted with end 1, while
    // "[01]" is refused because the 1 is neither a comma nor a closing bracket.
    std::optional<std::size_t> end;  // nullopt: refused
    std::string trace;
  } cases[] = {
      {"object", R"({"a":1,"b":[true,null]})", 23, R"({a:1,b:[true,null]})"},
      {"white space around, tail unread", " \t\r\n{ \"a\" : \"x\" }  tail", 17, R"({a:"x"})"},
      {"empty containers", R"([{},[],""])", 10, R"([{},[],""])"},
      {"numbers", "[0,-0,1.5,-2e3,1E+2,2e-2]", 25, "[0,-0,1.5,-2000,100,0.02]"},
      {"too large for a double", "[1e400,-1e400,1000e306]", 23, "[big,big,big]"},
      {"too small for a double", "[1e-400,-1e-400]", 16, "[0,-0]"},
      {"many digits, in range", "123456789012345678901234567890", 30, "1.23457e+29"},
      {"escapes", R"("\"\\\/\b\f\n\r\t\u0041\u00e9")", 30, "\"\"\\/\b\f\n\r\tA\u00e9\""},
      {"surrogate pair", R"("\ud83d\ude00")", 14, "\"\U0001F600\""},
      {"lone high surrogate", R"("a\ud800b")", 10, "\"a\uFFFDb\""},
      {"lone low surrogate", R"("\udc00")", 8, "\"\uFFFD\""},
      {"high then high", R"("\ud800\ud800\udc00")", 20, "\"\uFFFD\U00010000\""},
      {"high then other escape", R"("\ud800\u0041")", 14, "\"\uFFFDA\""},
      {"raw invalid UTF-8", "\"x\xff\xe2\x82y\"", 7, "\"x\uFFFD\uFFFD\uFFFDy\""},
      {"raw valid UTF-8", "\"caf\xc3\xa9\"", 7, "\"caf\u00e9\""},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), 200000,
       std::string(100000, '[') + std::string(100000, ']')},
      {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt, ""},
      {"empty", "", std::nullopt, ""},
      {"white space only", "  ", std::nullopt, ""},
      {"trailing comma", R"({"a":1,})", std::nullopt, ""},
      {"leading zero", "01", 1, "0"},
      {"leading zero in an array", "[01]", std::nullopt, ""},
      {"plus sign", "+1", std::nullopt, ""},
      {"bare fraction", "[.5]", std::nullopt, ""},
      {"fraction without digits", "[1.]", std::nullopt, ""},
      {"exponent without digits", "[1e]", std::nullopt, ""},
      {"single quotes", "{'a':1}", std::nullopt, ""},
      {"unknown escape", R"("\x41")", std::nullopt, ""},
      {"short unicode escape", R"("\u12")", std::nullopt, ""},
      {"raw control character", "\"a\tb\"", std::nullopt, ""},
      {"NaN", "[NaN]", std::nullopt, ""},
      {"capital True", "[True]", std::nullopt, ""},
      {"unterminated string", "\"abc", std::nullopt, ""},
      {"unclosed object", R"({"a":1)", std::nullopt, ""},
      {"key without value", R"({"a"})", std::nullopt, ""},
      {"number key", "{1:2}", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trace trace;
    const std::optional<std::size_t> end = readJsonValue(c.text, trace);
    EXPECT_EQ(end, c.end);
    // For refused text the trace is not compared, so these rows say nothing about which events may
    // arrive before the refusal.
    if (c.end) {
      EXPECT_EQ(trace.out, c.trace);
    }
  }
}

TEST(IsJsonSpace, KnowsOnlyTheFourWhiteSpaceBytes) {
  // An empty text holds no byte that breaks the rule, so it counts as white space.
  EXPECT_TRUE(isJsonSpace(""));
  EXPECT_TRUE(isJsonSpace(" \t\r\n"));
  EXPECT_FALSE(isJsonSpace(" \v"));
  EXPECT_FALSE(isJsonSpace("\xEF\xBB\xBF"));
}

}  // namespace
}  // namespace kelmot::app

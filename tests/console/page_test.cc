/*
 * Checks the console's page from template to answer. PageTemplate::prepare either accepts a text
 * or refuses it with an error naming the file and line; render then fills an accepted template
 * with PageValues, escaping each value for its place, and servePage turns template and values into
 * a request handler. Small made-up pages test the rules, while the page built into the program is
 * tested for what it must carry and must not repeat.
 */
#include "console/page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"

namespace kelmot::resources {
// Without extern, a const at namespace scope would be local to this file; with it, the name refers
// to the definition linked in from elsewhere.
extern const std::string_view kUiHtml;
}  // namespace kelmot::resources

namespace kelmot::console {
namespace {

// Holds a placeholder in each place these tests expect to be accepted: page text, a quoted
// attribute, and script strings in double and single quotes. The script comment has unpaired
// quotes and single braces, so a scanner that took them for a string or a placeholder would
// misjudge the two lines after it.
constexpr char kPage[] =
    "<!doctype html><title>Kelmot {{Version}}</title>\n"
    "<p data-v=\"{{Version}}\">v{{Version}}</p>\n"
    "<script>\n"
    "// a comment with \"quotes' and {braces}\n"
    "const T = \"{{Token}}\";\n"
    "const U = '{{Token}}';\n"
    "</script>\n";

TEST(PageTemplate, FillsInTheValues) {
  auto page = PageTemplate::prepare("ui.html", kPage);
  ASSERT_TRUE(page) << page.error().message();
  // PageValues takes the token first, then the version.
  const std::string html = page->render(PageValues{"0123456789abcdef0123456789abcdef", "1.0"});
  EXPECT_EQ(html,
            "<!doctype html><title>Kelmot 1.0</title>\n"
            "<p data-v=\"1.0\">v1.0</p>\n"
            "<script>\n"
            "// a comment with \"quotes' and {braces}\n"
            "const T = \"0123456789abcdef0123456789abcdef\";\n"
            "const U = '0123456789abcdef0123456789abcdef';\n"
            "</script>\n");
}

TEST(PageTemplate, EscapesEachValueForWhereItStands) {
  auto page = PageTemplate::prepare("ui.html", kPage);
  ASSERT_TRUE(page);
  // Both values try to break out: the token out of its string and the script element, the version
  // out of the title and the attribute.
  const std::string html = page->render(PageValues{"\"</script><b>'\\", "<b>\"&'"});
  EXPECT_NE(html.find("<title>Kelmot &lt;b&gt;&#34;&amp;&#39;</title>"), std::string::npos) << html;
  EXPECT_NE(html.find("data-v=\"&lt;b&gt;&#34;&amp;&#39;\""), std::string::npos) << html;
  EXPECT_NE(html.find("const T = \"\\u0022\\u003c\\/script\\u003e\\u003cb\\u003e\\u0027\\\\\";"),
            std::string::npos)
      << html;
  // The template's own closing script tag is followed by a line feed, so this text could only come
  // from an unescaped token.
  EXPECT_EQ(html.find("</script><b>"), std::string::npos);
}

TEST(PageTemplate, RefusesPlaceholdersItCannotFillSafely) {
  struct Case {
    const char* name;
    const char* text;
  };
  // The first four are malformed or unknown names; the rest are known names in a place where that
  // value is not allowed. Every placeholder stands on the first line, which the check below relies
  // on.
  const std::vector<Case> cases = {
      {"unknown name", "<p>{{Name}}</p>"},
      {"Go-style name", "<p>{{.Version}}</p>"},
      {"blank inside", "<p>{{ Version }}</p>"},
      {"unclosed", "<p>{{Version</p>"},
      {"token in page text", "<p>{{Token}}</p>"},
      {"token in script code", "<script>const T = {{Token}};</script>"},
      {"token in a template string", "<script>const T = `{{Token}}`;</script>"},
      {"token in a script comment", "<script>// {{Token}}\n</script>"},
      {"token in an attribute", "<p title=\"{{Token}}\"></p>"},
      {"version in a script", "<script>const V = \"{{Version}}\";</script>"},
      {"version in a tag", "<p {{Version}}></p>"},
      {"version in an unquoted attribute", "<p title={{Version}}></p>"},
      {"version in a style", "<style>p::after { content: \"{{Version}}\" }</style>"},
      {"version in a comment", "<!-- {{Version}} -->"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = PageTemplate::prepare("ui.html", c.text);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message().rfind("template: ui.html:1: ", 0), 0u)
        << page.error().message();
  }
}

TEST(PageTemplate, TheBuiltInPagePreparesAndCarriesTheToken) {
  auto page = PageTemplate::prepare("ui.html", resources::kUiHtml);
  ASSERT_TRUE(page) << page.error().message();
  const std::string html = page->render(PageValues{"fedcba9876543210fedcba9876543210", "1.0"});
  EXPECT_NE(html.find("fedcba9876543210fedcba9876543210"), std::string::npos);
  EXPECT_EQ(html.find("{{"), std::string::npos);
}

// The standard base64 alphabet, padding ignored.
std::string base64Decode(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    const std::size_t value = kAlphabet.find(c);
    // Skips padding and any other character outside the alphabet, such as a line break.
    if (value == std::string_view::npos) continue;
    // A character's position in the alphabet is its six-bit value. For "TW", 19 and 22 give 19 *
    // 64 + 22 = 1238 with count 12; count drops to 4, and 1238 >> 4 is 77, the letter M. The four
    // bits left over begin the next byte; older bits shifted off the top of the unsigned value
    // were already written out.
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

TEST(PageTemplate, TheBuiltInPageCarriesTheLogoAsItsFavicon) {
  // The icon of the Windows program is drawn from the same file.
  auto logo = platform::readFile(KELMOT_SOURCE_DIR "/src/console/logo.svg");
  ASSERT_TRUE(logo.ok());
  const std::string_view html = resources::kUiHtml;
  const std::string link =
      "<link rel=\"icon\" type=\"image/svg+xml\" href=\"data:image/svg+xml;base64,";
  const std::size_t at = html.find(link);
  ASSERT_NE(at, std::string_view::npos);
  const std::size_t start = at + link.size();
  const std::size_t end = html.find('"', start);
  ASSERT_NE(end, std::string_view::npos);
  // Compared byte for byte, so changing logo.svg means encoding it into the page again.
  EXPECT_EQ(base64Decode(html.substr(start, end - start)), *logo);
}

// The example web address and the policy are each written once: the page's script holds the
// address the setup's message names and writes it nowhere else, and the policy travels only as
// the header.
TEST(PageTemplate, TheBuiltInPageWritesTheExampleAddressOnceAndNoPolicy) {
  const std::string_view html = resources::kUiHtml;
  const std::string definition =
      std::string("const EXAMPLE_WEB_ADDRESS = \"") + kExampleWebAddress + "\";";
  const std::size_t at = html.find(definition);
  ASSERT_NE(at, std::string_view::npos);
  // This search covers the page after the definition and the next one the part before it, so
  // together they find any second copy.
  EXPECT_EQ(html.find(kExampleWebAddress, at + definition.size()), std::string_view::npos);
  EXPECT_EQ(html.substr(0, at).find(kExampleWebAddress), std::string_view::npos);
  // A policy inside the page would need a meta element with this attribute.
  EXPECT_EQ(html.find("http-equiv"), std::string_view::npos);
}

TEST(ServePage, AnswersTheRootWithThePageAndEverythingElseWith404) {
  auto page = PageTemplate::prepare("ui.html", "<p>{{Version}}</p>");
  ASSERT_TRUE(page);
  Handler handler =
      servePage(std::make_shared<const PageTemplate>(std::move(*page)), PageValues{"t", "1.0"});

  // The handler answers by path alone; even a POST gets the page.
  for (const char* method : {"GET", "POST", "HEAD"}) {
    SCOPED_TRACE(method);
    Request request;
    request.method = method;
    request.path = std::string(1, '/');  // GCC 12 warns wrongly on a one-character literal here
    bool read = false;
    // Only records that it was called: the page must be answered without reading the request's
    // body.
    request.bodyReader = [&](std::size_t) {
      read = true;
      return std::string();
    };
    Response response = handler(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "<p>1.0</p>");
    EXPECT_EQ(response.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(response.get("Content-Security-Policy"), kPagePolicy);
    EXPECT_EQ(response.get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(read);
  }

  // Only the exact path "/" is the root; an empty path and a doubled slash are not.
  for (const char* path : {"/index.html", "", "//", "/api/status/"}) {
    SCOPED_TRACE(path);
    Request request;
    request.method = "GET";
    request.path = path;
    Response response = handler(request);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "404 page not found\n");
    EXPECT_EQ(response.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(response.get("Content-Security-Policy"));
  }
}

}  // namespace
}  // namespace kelmot::console

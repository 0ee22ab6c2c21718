/*
 * Checks how arguments become the one text line that a Windows program is started with. Two tests
 * compare single arguments and joined lines with fixed texts. The last one splits the built line
 * again and asks for the same list back, so it also finds slips that no fixed row foresees. It is
 * all string work, and no process is started.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/process.h"
#include "windows_command_line.h"

namespace kelmot::platform {
namespace {

TEST(QuoteWindowsArgument, QuotesOnlyWhatNeedsIt) {
  // Quotes are put around an argument that is empty or holds a blank, a tab or a quote.
  // Backslashes are doubled only before a quote, the closing one included: two of them before a
  // quote become four, and a fifth escapes the quote itself.
  struct Case {
    std::string arg;
    std::string want;
  } const cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"C:\\Program Files\\Kelmot\\", "\"C:\\Program Files\\Kelmot\\\\\""},
      {"C:\\plain\\path\\", "C:\\plain\\path\\"},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"a\\\\b c", "\"a\\\\b c\""},
      {"\"C:\\Kelmot\\kelmot-server.exe\" --background",
       "\"\\\"C:\\Kelmot\\kelmot-server.exe\\\" --background\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(quoteWindowsArgument(c.arg), c.want);
  }
}

TEST(BuildWindowsCommandLine, JoinsQuotedArgumentsWithBlanks) {
  EXPECT_EQ(buildWindowsCommandLine(
                {"C:\\Kelmot App\\python\\python.exe", "-I", "C:\\Kelmot App\\box.py"}),
            "\"C:\\Kelmot App\\python\\python.exe\" -I \"C:\\Kelmot App\\box.py\"");
  // Without the pair of quotes an empty argument would vanish from the line.
  EXPECT_EQ(buildWindowsCommandLine({"reg", ""}), "reg \"\"");
}

TEST(BuildWindowsCommandLine, EveryArgumentSurvivesTheRuntimeParser) {
  std::vector<std::vector<std::string>> lists = {
      {"prog", "", "a b", "\"", "\\", "\\\"", "x\\\\", "\t", "a\\\\\\\"b c"},
      {"prog", "add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v",
       "Kelmot Server", "/d", "\"C:\\Users\\Ann Lee\\Kelmot\\kelmot-server.exe\" --background",
       "/f"},
  };
  // Random arguments over the characters that matter to the rules, from a fixed seed.
  std::mt19937 random(20261215);
  // A braced list adds no closing NUL, so sizeof gives 5 and only these characters are drawn.
  const char alphabet[] = {'a', ' ', '\t', '"', '\\'};
  for (int list = 0; list < 200; ++list) {
    std::vector<std::string> args = {"prog"};
    for (int n = 0; n < 4; ++n) {
      std::string arg;
      // Lengths run from 0 to 6, so empty arguments come up too.
      const int length = static_cast<int>(random() % 7);
      for (int k = 0; k < length; ++k) arg += alphabet[random() % sizeof alphabet];
      args.push_back(arg);
    }
    lists.push_back(args);
  }
  for (const auto& args : lists) {
    const std::string line = buildWindowsCommandLine(args);
    SCOPED_TRACE(line);
    EXPECT_EQ(kelmot::testing::splitWindowsCommandLine(line), args);
  }
}

}  // namespace
}  // namespace kelmot::platform

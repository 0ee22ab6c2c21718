/*
 * Checks how a log line is built and what reaches the log file. The first test compares
 * formatLogLine with a stamp worked out separately. The others open a log in a temporary folder
 * with openProgramLog, send messages through log(), which takes no file argument, and read the
 * file back. They split it at line feeds and skip the stamp, whose width the first test fixes.
 */
#include "app/log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "platform/code_page.h"
#include "platform/files.h"
#include "platform/local_time.h"
#include "wait_for.h"

namespace kelmot::app {
namespace {

TEST(FormatLogLine, PutsLocalDateAndTimeBeforeTheMessage) {
  // One time point serves both the expected stamp and the calls, so a second passing in between
  // cannot make them differ.
  const auto when = std::chrono::system_clock::now();
  const platform::CivilTime t = platform::localTime(when);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  EXPECT_EQ(formatLogLine(when, "box stopped"), std::string(stamp) + "box stopped\n");
  // A message that already ends with a line feed gets no second one.
  EXPECT_EQ(formatLogLine(when, "problem: \n"), std::string(stamp) + "problem: \n");
  EXPECT_EQ(formatLogLine(when, ""), std::string(stamp) + "\n");
  // 10 characters of date, 8 of time and a space after each make 20; the tests below skip that
  // many to reach the message.
  EXPECT_EQ(std::string(stamp).size(), 20u);
}

TEST(ProgramLog, AppendsWholeLinesFromManyThreads) {
  kelmot::testing::TempDir dir;
  const std::string path = dir.join("kelmot-server.log");
  // Text already in the file shows that opening the log appends and does not truncate.
  ASSERT_TRUE(platform::writeFile(path, "an earlier run\n"));
  ASSERT_TRUE(openProgramLog(path));
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < 200; ++i) log(std::string(100, static_cast<char>('a' + w)));
    });
  }
  for (auto& t : writers) t.join();
  auto text = platform::readFile(path);
  ASSERT_TRUE(text);
  // Searching backwards from position 0 can match only at the very start.
  ASSERT_EQ(text->rfind("an earlier run\n", 0), 0u);
  std::size_t lines = 0;
  // 15 is the length of the earlier line with its line feed.
  for (std::size_t start = 15; start < text->size(); ++lines) {
    const std::size_t end = text->find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string message = text->substr(start + 20, end - start - 20);
    ASSERT_EQ(message.size(), 100u);
    // Each thread writes one letter only, so a second letter in a line means that two threads'
    // writes were mixed.
    EXPECT_EQ(message.find_first_not_of(message[0]), std::string::npos) << message;
    start = end + 1;
  }
  EXPECT_EQ(lines, 800u);
}

// True when every byte of `text` belongs to a valid UTF-8 sequence.
bool isUtf8(std::string_view text) {
  while (!text.empty()) {
    char32_t code = 0;
    // A length of 0 marks an invalid sequence; it must end the loop, since removing nothing would
    // repeat forever.
    const std::size_t length = base::utf8SequenceLength(text, code);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

TEST(ProgramLog, TheFileHoldsOnlyUtf8) {
  kelmot::testing::TempDir dir;
  const std::string path = dir.join("kelmot-server.log");
  ASSERT_TRUE(openProgramLog(path));
  // Each byte outside a valid sequence becomes its own U+FFFD: the cut E2 82 gives two, the
  // surrogate ED A0 80 three.
  struct Case {
    std::string message;
    std::string logged;
  } cases[] = {
      // reg's output in code page 850, as it was before it was decoded.
      {"start at sign-in: exit status 1 Zugriff verweigert \x81",
       "start at sign-in: exit status 1 Zugriff verweigert \uFFFD"},
      // The same output decoded first keeps its letter.
      {"start at sign-in: exit status 1 " +
           platform::decodeCodePage("Zugriff verweigert \x81", 850).value(),
       "start at sign-in: exit status 1 Zugriff verweigert \u00fc"},
      {"cut \xe2\x82 overlong \xc0\xaf surrogate \xed\xa0\x80 end",
       "cut \uFFFD\uFFFD overlong \uFFFD\uFFFD surrogate \uFFFD\uFFFD\uFFFD end"},
      {"data C:\\Users\\Ji\u0159\u00ed \U0001F600", "data C:\\Users\\Ji\u0159\u00ed \U0001F600"},
  };
  for (const Case& c : cases) log(c.message);
  auto text = platform::readFile(path);
  ASSERT_TRUE(text);
  EXPECT_TRUE(isUtf8(*text));
  std::vector<std::string> messages;
  for (std::size_t start = 0; start < text->size();) {
    const std::size_t end = text->find('\n', start);
    ASSERT_NE(end, std::string::npos);
    messages.push_back(text->substr(start + 20, end - start - 20));
    start = end + 1;
  }
  // Must stop the test on a mismatch, because the loop below uses the same index for both lists.
  ASSERT_EQ(messages.size(), std::size(cases));
  for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i], cases[i].logged);
}

TEST(ProgramLog, FailsOnAFileThatCannotBeOpened) {
  kelmot::testing::TempDir dir;
  // The parent folder is never made, so the open has to report failure and not create it.
  EXPECT_FALSE(openProgramLog(dir.join("missing-folder/kelmot-server.log")));
}

}  // namespace
}  // namespace kelmot::app

// How a prepared process ends on an exception that nobody caught: one line for the program
// log, then exit status 1 at once.
#include <gtest/gtest.h>

#include <csignal>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/last_words.h"
#include "platform/process.h"

namespace kelmot::platform {
namespace {

constexpr char kLine[] = "Kelmot Server stopped on an unexpected error";

TEST(LastWords, NamesTheExceptionsTypeButNeverItsMessage) {
  EXPECT_EQ(lastWordsLine(), kLine);
  try {
    throw std::runtime_error("password=hunter2");
  } catch (...) {
    EXPECT_EQ(lastWordsLine(), std::string(kLine) + " (std::runtime_error)");
  }
  try {
    throw 7;
  } catch (...) {
    EXPECT_EQ(lastWordsLine(), kLine);
  }
}

TEST(PrepareProcess, AnUncaughtExceptionWritesOneLineAndEndsWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string status;
    std::string output;
  } cases[] = {
      {{"prepare", "throw"}, "exit status 1", std::string(kLine) + " (std::runtime_error)\n"},
      // The line comes only from the handler: a process that ends normally writes nothing.
      {{"prepare", "print", "fine"}, "<nil>", "fine\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    Command command;
    command.argv.push_back(KELMOT_TEST_CHILD);
    command.argv.insert(command.argv.end(), c.args.begin(), c.args.end());
    command.env = environment();
    const Captured captured = runAndCapture(command);
    EXPECT_EQ(captured.status ? "<nil>" : captured.status.error().message(), c.status);
    EXPECT_EQ(captured.output, c.output);
  }
}

#if !defined(_WIN32)
TEST(PrepareProcess, APreparedProcessIgnoresSigpipe) {
  Command command;
  command.argv = {KELMOT_TEST_CHILD, "prepare", "signals"};
  command.env = environment();
  const Captured captured = runAndCapture(command);
  ASSERT_TRUE(captured.status.ok()) << captured.output;
  const std::size_t at = captured.output.find("SigIgn:");
  ASSERT_NE(at, std::string::npos) << captured.output;
  const unsigned long long ignored = std::stoull(captured.output.substr(at + 7), nullptr, 16);
  EXPECT_NE(ignored & (1ULL << (SIGPIPE - 1)), 0ULL) << captured.output;
}
#endif

}  // namespace
}  // namespace kelmot::platform

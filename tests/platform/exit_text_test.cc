/*
 * Checks the words exitText gives for the end of a program, whether by its code, by a signal or
 * because it never started.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"

namespace kelmot::platform {
namespace {

TEST(ExitText, ReadsAsTheSupervisorLogsIt) {
  struct Case {
    // 65535 is the last code written in decimal; 65536 is already 0x10000, in small hexadecimal
    // digits.
    unsigned long code;
    // When this is not 0, a code of 0 no longer reads as <nil>. A signal without a word of its
    // own, such as 40, shows its number.
    int signal;
    const char* want;
  } const cases[] = {
      {0, 0, "<nil>"},
      {1, 0, "exit status 1"},
      {3, 0, "exit status 3"},
      {255, 0, "exit status 255"},
      {65535, 0, "exit status 65535"},
      {65536, 0, "exit status 0x10000"},
      {0xC0000005UL, 0, "exit status 0xc0000005"},
      {0, 9, "signal: killed"},
      {0, 15, "signal: terminated"},
      {0, 11, "signal: segmentation fault"},
      {0, 2, "signal: interrupt"},
      {0, 6, "signal: aborted"},
      {0, 40, "signal: 40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(exitText(ExitStatus{c.code, c.signal, {}}), c.want);
  }
  // A program that never ran is told by why, whatever its placeholder status.
  const std::string why = "fork/exec /x/python.exe: no such file or directory";
  EXPECT_EQ(exitText(ExitStatus{127, 0, why}), why);
}

}  // namespace
}  // namespace kelmot::platform

#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"

namespace kelmot::platform {
namespace {

TEST(ExitText, ReadsAsTheSupervisorLogsIt) {
  struct Case {
    ExitStatus status;
    std::string want;
  } const cases[] = {
      {{0, 0, ""}, "<nil>"},
      {{1, 0, ""}, "exit status 1"},
      {{3, 0, ""}, "exit status 3"},
      {{255, 0, ""}, "exit status 255"},
      {{65535, 0, ""}, "exit status 65535"},
      {{65536, 0, ""}, "exit status 0x10000"},
      {{0xC0000005UL, 0, ""}, "exit status 0xc0000005"},
      {{0, 9, ""}, "signal: killed"},
      {{0, 15, ""}, "signal: terminated"},
      {{0, 11, ""}, "signal: segmentation fault"},
      {{0, 2, ""}, "signal: interrupt"},
      {{0, 6, ""}, "signal: aborted"},
      {{0, 40, ""}, "signal: 40"},
      // A program that never ran is told by why, whatever its placeholder status.
      {{127, 0, "fork/exec /x/python.exe: no such file or directory"},
       "fork/exec /x/python.exe: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(exitText(c.status), c.want);
  }
}

}  // namespace
}  // namespace kelmot::platform

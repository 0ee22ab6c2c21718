// The program's two ordered workers: keep-awake requests reach the system in order, and the
// sign-in entry ends as the last change asks, with one log line for a write that failed.
#include "app/program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files.h"
#include "log_capture.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "recording_env.h"
#include "scoped_env.h"
#include "wait_for.h"

namespace kelmot::app {
namespace {

using kelmot::testing::LogCapture;
using kelmot::testing::RecordingEnv;
using kelmot::testing::ScopedEnv;
using kelmot::testing::TempDir;

TEST(Program, KeepAwakeRequestsReachTheSystemInOrder) {
  RecordingEnv env;
  Program program(env, {});
  const std::vector<bool> sent{true, true, false, true, false};
  for (bool on : sent) {
    program.keepAwake(on);
    program.drainWorkers();
  }
  EXPECT_EQ(env.awake(), sent);
}

#if !defined(_WIN32)

// The real entry, the autostart file under XDG_CONFIG_HOME: Linux only (the Windows entry,
// the Run key, has its own tests under tests/windows/platform).
class SignInEntry : public ::testing::Test {
 protected:
  TempDir dir_;
  LogCapture log_;
  SystemEnv env_;
};

TEST_F(SignInEntry, IsWrittenAndRemovedAsTheLastChangeAsks) {
  ScopedEnv config("XDG_CONFIG_HOME", dir_.join("config"));
  const std::string entry = dir_.join("config/autostart/kelmot-server.desktop");
  Program program(env_, {});
  program.setStartAtLogin(true);
  program.drainWorkers();
  auto text = platform::readFile(entry);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("--background"), std::string::npos) << *text;
  EXPECT_NE(text->find(platform::executablePath()), std::string::npos) << *text;

  // Quick changes, sent without waiting: the entry ends as the last one asks.
  program.setStartAtLogin(false);
  program.setStartAtLogin(true);
  program.setStartAtLogin(false);
  program.drainWorkers();
  EXPECT_FALSE(platform::exists(entry));
  // Removing an entry that is not there fails quietly.
  program.setStartAtLogin(false);
  program.drainWorkers();
  EXPECT_EQ(log_.count("start at sign-in"), 0);
}

TEST_F(SignInEntry, AWriteThatFailsLogsOneLine) {
  // A file where the configuration folder should be: nothing can be written below it.
  const std::string blocker = dir_.join("not a folder");
  ASSERT_TRUE(platform::writeFile(blocker, "x").ok());
  ScopedEnv config("XDG_CONFIG_HOME", blocker);
  Program program(env_, {});
  program.setStartAtLogin(true);
  program.drainWorkers();
  ASSERT_EQ(log_.count("start at sign-in: "), 1);
  for (const auto& line : log_.lines()) {
    if (line.starts_with("start at sign-in: ")) {
      EXPECT_GT(line.size(), 18u) << line;
    }
  }
  program.setStartAtLogin(false);
  program.drainWorkers();
  EXPECT_EQ(log_.count("start at sign-in: "), 1);
}

#endif  // !defined(_WIN32)

}  // namespace
}  // namespace kelmot::app

/*
 * Checks that changes to start at sign-in reach the system one at a time, and that on Linux they
 * write and remove an autostart entry. The first test puts FakeWrite in place of the system writer
 * and holds it, to see whether a second call can get in; the others use the real writer with
 * XDG_CONFIG_HOME pointing into the test's folder. TearDown undoes both settings, as they belong
 * to the whole process and not to the fixture.
 */
#include "supervise/start_at_login.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fixture.h"
#include "platform/platform.h"

namespace kelmot::supervise {
namespace {

using testing::CountLogLines;
using testing::LogLines;
using testing::SuperviseTest;
using testing::WaitFor;

// A sign-in writer that records its calls, notes whether two ever overlapped, and holds the
// first call until released.
struct FakeWriter {
  Mutex mu;
  CondVar changed;
  std::vector<bool> calls GUARDED_BY(mu);
  // Calls that have entered FakeWrite and not yet left it.
  int inside GUARDED_BY(mu) = 0;
  bool overlapped GUARDED_BY(mu) = false;
  bool held GUARDED_BY(mu) = true;
  platform::SignInOutcome outcome;
};
FakeWriter* writer = nullptr;

platform::SignInOutcome FakeWrite(bool on) {
  MutexLock lock(writer->mu);
  writer->calls.push_back(on);
  // The Wait below gives up the lock, so an overlapping caller would get this far and raise the
  // number to 2. The mutex does not hide an overlap.
  if (++writer->inside > 1) writer->overlapped = true;
  writer->changed.NotifyAll();
  writer->changed.Wait(writer->mu, []() REQUIRES(writer->mu) { return !writer->held; });
  --writer->inside;
  return platform::SignInOutcome{Ok(), writer->outcome.output};
}

class StartAtLogin : public SuperviseTest {
 protected:
  void TearDown() override {
    SetSignInWriterForTesting(nullptr);
    kelmot::testing::SetEnv("XDG_CONFIG_HOME", nullptr);
    SuperviseTest::TearDown();
  }
};

TEST_F(StartAtLogin, OverlappingCallsRunOneAfterAnother) {
  FakeWriter fake;
  writer = &fake;
  SetSignInWriterForTesting(FakeWrite);
  std::thread first([] { setStartAtLogin(true); });
  // The second thread starts only when the first is inside the writer, which fixes the order
  // expected below.
  ASSERT_TRUE(WaitFor([&] {
    MutexLock lock(fake.mu);
    return fake.calls.size() == 1;
  }));
  std::thread second([] { setStartAtLogin(false); });
  // While the first is held, the second must not reach the system command.
  EXPECT_FALSE(WaitFor(
      [&] {
        MutexLock lock(fake.mu);
        return fake.calls.size() == 2;
      },
      std::chrono::milliseconds(200)));
  {
    MutexLock lock(fake.mu);
    fake.held = false;
    fake.changed.NotifyAll();
  }
  // Joined before the lock is taken again, because both threads need it to finish their calls.
  first.join();
  second.join();
  MutexLock lock(fake.mu);
  EXPECT_FALSE(fake.overlapped);
  EXPECT_EQ(fake.calls, (std::vector<bool>{true, false}));
  writer = nullptr;
}


TEST_F(StartAtLogin, WritesAndRemovesTheAutostartEntry) {
  if (testing::WindowsBuild()) {
    GTEST_SKIP() << "the Linux autostart entry";
  }
  // The test makes neither this folder nor autostart below it, so writing the entry has to create
  // them.
  kelmot::testing::SetEnv("XDG_CONFIG_HOME", dir_->Join("config").c_str());
  const std::string entry = dir_->Join("config/autostart/kelmot-server.desktop");

  setStartAtLogin(true);
  auto text = platform::ReadFile(entry);
  ASSERT_TRUE(text.ok());
  // The entry must start this very executable, with the switch that keeps it in the background.
  EXPECT_NE(text->find("--background"), std::string::npos) << *text;
  EXPECT_NE(text->find(platform::ExecutablePath()), std::string::npos) << *text;

  setStartAtLogin(false);
  EXPECT_FALSE(platform::Exists(entry));
  // Removing an entry that is not there fails quietly.
  setStartAtLogin(false);
  // Covers the three calls above, the removal of a missing entry included.
  EXPECT_EQ(CountLogLines("start at sign-in"), 0);
}

TEST_F(StartAtLogin, LogsOneLineWhenTheEntryCannotBeWritten) {
  if (testing::WindowsBuild()) {
    GTEST_SKIP() << "the Linux autostart entry";
  }
  // A file where the configuration folder should be: nothing can be written below it.
  const std::string blocker = dir_->Join("not a folder");
  ASSERT_TRUE(platform::WriteFile(blocker, "x").ok());
  kelmot::testing::SetEnv("XDG_CONFIG_HOME", blocker.c_str());
  setStartAtLogin(true);
  ASSERT_EQ(CountLogLines("start at sign-in: "), 1);
  for (const auto& line : LogLines()) {
    if (line.starts_with("start at sign-in: ")) {
      // The prefix is 18 characters long, so a longer line means that a reason follows it.
      EXPECT_GT(line.size(), 18u) << line;
    }
  }
  setStartAtLogin(false);
  // Still the one line from the failed write: the removal adds none.
  EXPECT_EQ(CountLogLines("start at sign-in: "), 1);
}

}  // namespace
}  // namespace kelmot::supervise

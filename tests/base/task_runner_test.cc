// The task runner: every task's thread is joined, tasks may start tasks, and nothing is left
// running once joinAll returns.
#include "base/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <system_error>

#include "base/event.h"
#include "wait_for.h"

namespace kelmot {
namespace {

using kelmot::testing::waitFor;

TEST(TaskRunner, JoinAllWaitsForEveryTaskIncludingThoseStartedByTasks) {
  std::atomic<int> ran{0};
  {
    TaskRunner tasks;
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(tasks
                      .start("a task",
                             [&] {
                               ++ran;
                               EXPECT_TRUE(tasks.start("a task's task", [&] { ++ran; }).ok());
                             })
                      .ok());
    }
    tasks.joinAll();
    EXPECT_EQ(ran.load(), 20);
    EXPECT_EQ(tasks.running(), 0u);
  }
  EXPECT_EQ(ran.load(), 20);
}

TEST(TaskRunner, AFinishedTaskIsReapedAndALongOneKeepsRunning) {
  Event stop;
  TaskRunner tasks;
  ASSERT_TRUE(tasks.start("the long task", [&] { stop.wait(); }).ok());
  ASSERT_TRUE(tasks.start("a short task", [] {}).ok());
  ASSERT_TRUE(waitFor([&] { return tasks.running() == 1; }));
  stop.set();
  tasks.joinAll();
  EXPECT_EQ(tasks.running(), 0u);
}

// The owner's maker makes every thread; when it has none to give, Start says which task could
// not start, keeps the system's reason for the log, and nothing is left to join.
TEST(TaskRunner, ThreadsComeFromTheOwnersMakerAndARefusalIsReported) {
  std::atomic<int> made{0};
  std::atomic<bool> refuse{false};
  TaskRunner tasks([&](std::function<void()> body) {
    if (refuse)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    ++made;
    return std::thread(std::move(body));
  });
  std::atomic<int> ran{0};
  ASSERT_TRUE(tasks.start("a task", [&] { ++ran; }).ok());
  refuse = true;
  Status refused = tasks.start("the stop", [&] { ++ran; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Kelmot Server couldn't start the stop");
  EXPECT_FALSE(refused.error().detail().empty());
  tasks.joinAll();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(tasks.running(), 0u);
}

TEST(Event, WakesEveryWaiterAndStaysSet) {
  Event event;
  EXPECT_FALSE(event.isSet());
  EXPECT_FALSE(event.waitUntil(std::chrono::steady_clock::now()));
  TaskRunner waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(waiters
                    .start("a waiter",
                           [&] {
                             event.wait();
                             ++woken;
                           })
                    .ok());
  }
  event.set();
  waiters.joinAll();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_TRUE(event.waitUntil(std::chrono::steady_clock::now()));
}

// The maker runs with no lock of the runner held: another thread may ask the runner meanwhile
// (the maker may wait on a lock that such a thread holds).
TEST(TaskRunner, AThreadIsMadeWithNoLockOfTheRunnerHeld) {
  TaskRunner* runner = nullptr;
  std::atomic<bool> answered{false};
  bool answeredWhileMaking = false;
  std::thread asker;
  TaskRunner tasks([&](std::function<void()> body) {
    asker = std::thread([&] {
      (void)runner->running();
      answered = true;
    });
    answeredWhileMaking = waitFor([&] { return answered.load(); }, std::chrono::seconds(2));
    return std::thread(std::move(body));
  });
  runner = &tasks;
  ASSERT_TRUE(tasks.start("a task", [] {}).ok());
  asker.join();
  tasks.joinAll();
  EXPECT_TRUE(answeredWhileMaking);
}

}  // namespace
}  // namespace kelmot

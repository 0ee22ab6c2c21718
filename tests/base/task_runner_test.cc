// The task runner: every task's thread is joined, tasks may start tasks, and nothing is left
// running once JoinAll returns.
#include "base/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/event.h"
#include "wait_for.h"

namespace kelmot {
namespace {

using kelmot::testing::WaitFor;

TEST(TaskRunner, JoinAllWaitsForEveryTaskIncludingThoseStartedByTasks) {
  std::atomic<int> ran{0};
  {
    TaskRunner tasks;
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(tasks
                      .Start("a task",
                             [&] {
                               ++ran;
                               EXPECT_TRUE(tasks.Start("a task's task", [&] { ++ran; }).ok());
                             })
                      .ok());
    }
    tasks.JoinAll();
    EXPECT_EQ(ran.load(), 20);
    EXPECT_EQ(tasks.Running(), 0u);
  }
  EXPECT_EQ(ran.load(), 20);
}

TEST(TaskRunner, AFinishedTaskIsReapedAndALongOneKeepsRunning) {
  Event stop;
  TaskRunner tasks;
  ASSERT_TRUE(tasks.Start("the long task", [&] { stop.Wait(); }).ok());
  ASSERT_TRUE(tasks.Start("a short task", [] {}).ok());
  ASSERT_TRUE(WaitFor([&] { return tasks.Running() == 1; }));
  stop.Set();
  tasks.JoinAll();
  EXPECT_EQ(tasks.Running(), 0u);
}

TEST(Event, WakesEveryWaiterAndStaysSet) {
  Event event;
  EXPECT_FALSE(event.IsSet());
  EXPECT_FALSE(event.WaitUntil(std::chrono::steady_clock::now()));
  TaskRunner waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(waiters
                    .Start("a waiter",
                           [&] {
                             event.Wait();
                             ++woken;
                           })
                    .ok());
  }
  event.Set();
  waiters.JoinAll();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_TRUE(event.WaitUntil(std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace kelmot

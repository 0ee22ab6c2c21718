// The ordered worker: every request applied in order on its one thread, and a sender that never
// waits, even when the queue is full.
#include "base/serial_worker.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "latch.h"
#include "wait_for.h"

namespace kelmot {
namespace {

using kelmot::testing::waitFor;

// Records what the worker applied; one made held holds the worker inside each request until it
// is released.
class Recorder {
 public:
  enum Start { kFree, kHeld };
  explicit Recorder(Start start = kFree) {
    if (start == kFree) released_.open();
  }
  void apply(bool on) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      applied_.push_back(on);
    }
    released_.wait();
  }
  void release() { released_.open(); }
  std::vector<bool> applied() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return applied_;
  }

 private:
  Mutex mu_;
  std::vector<bool> applied_ GUARDED_BY(mu_);
  kelmot::testing::Latch released_;
};

TEST(SerialWorker, AppliesEveryRequestInOrderRepeatsIncluded) {
  Recorder recorder;
  const std::vector<bool> sent{true, true, false, false, true, false};
  {
    SerialWorker<bool> worker(4, [&](const bool& on) { recorder.apply(on); });
    for (bool on : sent) {
      worker.send(on);
      // One at a time, so that the queue never fills.
      worker.drain();
    }
  }
  EXPECT_EQ(recorder.applied(), sent);
}

TEST(SerialWorker, AppliesAllRequestsOnOneThreadThatIsNotTheSenders) {
  Mutex mu;
  std::vector<std::thread::id> threads;
  SerialWorker<bool> worker(4, [&](const bool&) {
    MutexLock lock(mu);
    threads.push_back(std::this_thread::get_id());
  });
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&worker, i] {
      for (int j = 0; j < 5; ++j) worker.send((i + j) % 2 == 0);
    });
  }
  for (auto& t : senders) t.join();
  worker.drain();
  MutexLock lock(mu);
  ASSERT_FALSE(threads.empty());
  for (const auto& id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

// A sender may hold a lock while it sends: a full queue must not make it wait. The newest
// pending request gives way, so the worker still ends as the last request asks.
TEST(SerialWorker, ASendToAFullQueueReturnsAtOnceAndTheLastRequestWins) {
  Recorder recorder(Recorder::kHeld);
  SerialWorker<bool> worker(4, [&](const bool& on) { recorder.apply(on); });
  worker.send(true);  // taken by the worker, which is then held inside it
  ASSERT_TRUE(waitFor([&] { return recorder.applied().size() == 1; }));
  for (bool on : {false, true, false, true}) worker.send(on);
  EXPECT_EQ(worker.pending(), 4u);
  worker.send(false);  // returns at once: this thread is the test's, and it goes on
  worker.send(false);
  EXPECT_EQ(worker.pending(), 4u);
  recorder.release();
  worker.drain();
  EXPECT_EQ(recorder.applied(), (std::vector<bool>{true, false, true, false, false}));
}

TEST(SerialWorker, AppliesWhatIsPendingBeforeItEnds) {
  Recorder recorder(Recorder::kHeld);
  {
    SerialWorker<bool> worker(4, [&](const bool& on) { recorder.apply(on); });
    worker.send(true);
    ASSERT_TRUE(waitFor([&] { return recorder.applied().size() == 1; }));
    worker.send(false);
    worker.send(true);
    recorder.release();
  }
  EXPECT_EQ(recorder.applied(), (std::vector<bool>{true, false, true}));
}

}  // namespace
}  // namespace kelmot

/*
 * Checks that keep-awake requests go through a bounded queue to one worker thread, which applies
 * them in the order sent and drops no repeats. The tests give an AwakeWorker a callback that notes
 * what it receives; Recorder can also hold the worker inside that callback, so that requests pile
 * up behind it. The last test uses the process-wide worker through keepAwake, with its applier set
 * before the worker is started.
 */
#include "supervise/keep_awake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "wait_for.h"

namespace kelmot::supervise {
namespace {

using kelmot::testing::WaitFor;

// Records what the worker applied; can hold the worker inside a request until released.
class Recorder {
 public:
  // The request is noted before the wait, so a test can see that the worker has taken it while the
  // worker is still held here. The wait gives up the lock, which lets Release and applied() in.
  void Apply(bool on) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    applied_.push_back(on);
    changed_.NotifyAll();
    changed_.Wait(mu_, [this]() REQUIRES(mu_) { return !held_; });
  }
  void Hold() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    held_ = true;
  }
  void Release() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    held_ = false;
    changed_.NotifyAll();
  }
  std::vector<bool> applied() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return applied_;
  }

 private:
  Mutex mu_;
  CondVar changed_;
  std::vector<bool> applied_ GUARDED_BY(mu_);
  bool held_ GUARDED_BY(mu_) = false;
};

TEST(AwakeWorker, AppliesEveryRequestInOrderRepeatsIncluded) {
  Recorder recorder;
  const std::vector<bool> sent{true, true, false, false, true, false};
  {
    AwakeWorker worker([&](bool on) { recorder.Apply(on); });
    for (bool on : sent) worker.Send(on);
    // Waits inside the block, so the result does not depend on what the worker's destructor does
    // with requests still queued.
    ASSERT_TRUE(WaitFor([&] { return recorder.applied().size() == sent.size(); }));
  }
  EXPECT_EQ(recorder.applied(), sent);
}

TEST(AwakeWorker, AppliesAllRequestsOnOneThread) {
  Mutex mu;
  std::vector<std::thread::id> threads;
  AwakeWorker worker([&](bool) {
    MutexLock lock(mu);
    threads.push_back(std::this_thread::get_id());
  });
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&worker, i] {
      for (int j = 0; j < 5; ++j) worker.Send((i + j) % 2 == 0);
    });
  }
  for (auto& t : senders) t.join();
  // Four senders with five requests each make 20 calls.
  ASSERT_TRUE(WaitFor([&] {
    MutexLock lock(mu);
    return threads.size() == 20;
  }));
  MutexLock lock(mu);
  for (const auto& id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(AwakeWorker, ASenderWaitsWhileFourRequestsArePending) {
  Recorder recorder;
  recorder.Hold();
  AwakeWorker worker([&](bool on) { recorder.Apply(on); });
  worker.Send(true);  // taken by the worker, which is then held inside it
  // Once the first request has left the queue, the next four fill it exactly.
  ASSERT_TRUE(WaitFor([&] { return recorder.applied().size() == 1; }));
  for (bool on : {false, true, false, true}) worker.Send(on);
  EXPECT_EQ(worker.Pending(), 4u);

  std::atomic<bool> fifthQueued{false};
  std::thread fifth([&] {
    worker.Send(false);
    fifthQueued = true;
  });
  // The queue is full and the worker is held: the fifth sender cannot get in.
  EXPECT_FALSE(WaitFor([&] { return fifthQueued.load(); }, std::chrono::milliseconds(200)));
  EXPECT_EQ(worker.Pending(), 4u);

  recorder.Release();
  fifth.join();
  EXPECT_TRUE(fifthQueued);
  // One request held in the worker, four queued and the fifth sender's make six, in the order they
  // were sent.
  ASSERT_TRUE(WaitFor([&] { return recorder.applied().size() == 6; }));
  EXPECT_EQ(recorder.applied(), (std::vector<bool>{true, false, true, false, true, false}));
}

// RecordProcessRequest captures nothing, so it finds the running test's vector through this
// pointer.
std::vector<bool>* processRequests = nullptr;
Mutex processMu;

void RecordProcessRequest(bool on) {
  MutexLock lock(processMu);
  processRequests->push_back(on);
}

TEST(KeepAwake, SendsToTheProcessWorker) {
  std::vector<bool> got;
  processRequests = &got;
  SetAwakeApplierForTesting(RecordProcessRequest);
  StartAwakeWorker();
  keepAwake(true);
  keepAwake(true);
  keepAwake(false);
  ASSERT_TRUE(WaitFor([&] {
    MutexLock lock(processMu);
    return got.size() == 3;
  }));
  // Taken out only after the three requests have arrived, since `got` is a local that a later call
  // must not write to.
  SetAwakeApplierForTesting(nullptr);
  MutexLock lock(processMu);
  EXPECT_EQ(got, (std::vector<bool>{true, true, false}));
}

}  // namespace
}  // namespace kelmot::supervise

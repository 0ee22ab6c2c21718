// The console's handler threads: a queue of jobs under one lock, and threads from a TaskRunner.
// The decision to add a worker is taken under the lock (the new worker is counted free and live
// at once, so the next run does not start a second one for the same job); the thread itself is
// made after the lock is let go, and a thread that cannot be made is taken back under the lock.
#include "console/workers.h"

#include <utility>

#include "app/log.h"

namespace kelmot::console {

using Clock = std::chrono::steady_clock;

HandlerWorkers::~HandlerWorkers() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    cv_.notifyAll();
  }
  threads_.joinAll();
}

void HandlerWorkers::run(Job job) {
  {
    MutexLock lock(mu_);
    jobs_.push_back(std::move(job));
    if (free_ >= jobs_.size()) {
      cv_.notifyOne();
      return;
    }
    ++free_;
    ++live_;
  }
  const Status started = threads_.start("a console worker", [this] { work(); });
  if (started) return;
  app::log("http: cannot start a worker: " + started.error().detail());
  Job here;
  {
    MutexLock lock(mu_);
    --free_;
    --live_;
    // With no worker at all nobody can have taken the job, which is still the last one queued
    // (only this thread queues jobs).
    if (live_ > 0) return;
    here = std::move(jobs_.back());
    jobs_.pop_back();
  }
  here()();
}

void HandlerWorkers::work() {
  for (;;) {
    Job job;
    {
      MutexLock lock(mu_);
      cv_.waitUntil(mu_, Clock::now() + kWorkerIdleLife,
                    [this]() REQUIRES(mu_) { return !jobs_.empty() || stopping_; });
      if (jobs_.empty()) {
        --free_;
        --live_;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
      --free_;
    }
    std::function<void()> then = job();
    job = nullptr;
    {
      MutexLock lock(mu_);
      ++free_;
    }
    then();
  }
}

}  // namespace kelmot::console

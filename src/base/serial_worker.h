// A worker thread that applies requests one after another, in the order they were sent. Used
// where only the latest request matters in the end (hold the computer awake or not; the sign-in
// entry there or not), so a send never waits: when `capacity` requests are already pending, the
// newest pending one is replaced by the new request, and the worker still ends as the last
// request asks. Because a send never blocks, it may be made while a lock is held, which is how
// callers keep requests in the order of the changes they stand for.
//
//   SerialWorker<bool> awake(4, [](bool on) { platform::setThreadKeepAwake(on); });
//   awake.send(true);  // returns at once; applied on the worker's thread
//
// The worker is one operating-system thread for the worker's whole life, and nothing else runs
// on it (a power request belongs to the thread that made it).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <utility>

#include "base/mutex.h"

namespace kelmot {

template <class T>
class SerialWorker {
 public:
  // Starts the worker thread. A thread that cannot be made ends the program (std::terminate):
  // the workers are made at start-up, before anything else runs.
  SerialWorker(std::size_t capacity, std::function<void(const T&)> apply)
      : capacity_(capacity), apply_(std::move(apply)), thread_([this] { work(); }) {}

  // Applies what is still pending, then ends the worker thread.
  ~SerialWorker() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      quitting_ = true;
      changed_.notifyAll();
    }
    thread_.join();
  }
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues `request` and returns at once (see above for a full queue). Any thread.
  void send(T request) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (queue_.size() >= capacity_) {
      queue_.back() = std::move(request);
    } else {
      queue_.push_back(std::move(request));
    }
    changed_.notifyAll();
  }

  // The number of requests sent and not yet taken by the worker.
  std::size_t pending() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return queue_.size();
  }

  // Waits until every request sent so far has been applied (tests, and an orderly end).
  void drain() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    changed_.wait(mu_, [this]() REQUIRES(mu_) { return queue_.empty() && !applying_; });
  }

 private:
  void work() EXCLUDES(mu_) {
    for (;;) {
      T request;
      {
        MutexLock lock(mu_);
        changed_.wait(mu_, [this]() REQUIRES(mu_) { return !queue_.empty() || quitting_; });
        if (queue_.empty()) return;
        request = std::move(queue_.front());
        queue_.pop_front();
        applying_ = true;
      }
      apply_(request);
      MutexLock lock(mu_);
      applying_ = false;
      changed_.notifyAll();
    }
  }

  const std::size_t capacity_;
  std::function<void(const T&)> apply_;
  Mutex mu_;
  CondVar changed_;
  std::deque<T> queue_ GUARDED_BY(mu_);
  bool applying_ GUARDED_BY(mu_) = false;
  bool quitting_ GUARDED_BY(mu_) = false;
  // Last, so that it starts after every other member is made.
  std::thread thread_;
};

}  // namespace kelmot

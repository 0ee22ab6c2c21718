// Keep-awake: a queue of requests (true holds the computer awake, false releases it) with room
// for 4, and the one worker thread that applies them in order. The power request belongs to the
// thread that made it, so the process's worker is one operating-system thread for the life of
// the process, and nothing else runs on it.
//
//   keepAwake(true);   // queued; the worker holds the computer awake shortly after
//   keepAwake(false);  // queued behind it; the worker releases it
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>

#include "platform/mutex.h"

namespace kelmot::supervise {

// A first-in, first-out queue of requests with room for `kCapacity`, drained by a thread of
// its own that hands each request, in order, to `apply`. Any thread may Send.
class AwakeWorker {
 public:
  static constexpr std::size_t kCapacity = 4;

  // Starts the worker thread.
  explicit AwakeWorker(std::function<void(bool)> apply);
  // Applies what is still queued, then ends the worker thread.
  ~AwakeWorker() EXCLUDES(mu_);
  AwakeWorker(const AwakeWorker&) = delete;
  AwakeWorker& operator=(const AwakeWorker&) = delete;

  // Queues a request, waiting while kCapacity requests are pending; returns once it is
  // queued, not when it has been applied.
  void Send(bool on) EXCLUDES(mu_);
  // The number of requests queued and not yet taken by the worker.
  std::size_t Pending() EXCLUDES(mu_);

 private:
  void Work() EXCLUDES(mu_);

  std::function<void(bool)> apply_;
  Mutex mu_;
  CondVar changed_;
  std::deque<bool> queue_ GUARDED_BY(mu_);
  bool quitting_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// Starts the process's worker, which applies requests through platform::SetThreadKeepAwake;
// called once at initialisation. Later calls, and keepAwake before it, find the same worker.
void StartAwakeWorker();

// Queues a request for the process's worker (`awakeRequests`); waits while 4 are pending.
// Returns once queued, not applied. Must not be called with app::stateLock held.
void keepAwake(bool on);

// Makes the process's worker hand its requests to `apply` instead of the system; null
// restores the system. Tests only.
void SetAwakeApplierForTesting(void (*apply)(bool on));

}  // namespace kelmot::supervise

// The threads that run the console's handlers. A job never waits for another: when no worker is
// free a new one starts, so slow handlers (a setup that waits a minute) cannot hold up quick
// ones. There are never more workers than requests running at once, which the server's
// connection cap bounds; a worker idle for kWorkerIdleLife ends, and its thread is joined by the
// TaskRunner that made it. The threads are made with no lock held.
//
//   HandlerWorkers workers;
//   workers.run([] { ... the handler ...; return [] { ... resume the connection ... }; });
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>

#include "base/mutex.h"
#include "base/task_runner.h"

namespace kelmot::console {

// How long a worker thread with nothing to do waits for more work before it ends.
inline constexpr std::chrono::seconds kWorkerIdleLife{10};

class HandlerWorkers {
 public:
  // A job's work, run on a worker; what it returns runs after the worker counts as free again,
  // so that what it sets off (the answer, then the connection's next request) finds it free.
  using Job = std::function<std::function<void()>()>;

  HandlerWorkers() = default;
  HandlerWorkers(const HandlerWorkers&) = delete;
  HandlerWorkers& operator=(const HandlerWorkers&) = delete;

  // Lets the queued and running jobs finish, then joins every worker. The thread that calls run.
  ~HandlerWorkers() EXCLUDES(mu_);

  // Runs `job` on a free worker, or on a new one when none is free. A worker that cannot be made
  // is logged; when there is no worker at all, the job then runs here, on the calling thread,
  // since it would otherwise wait for ever. One thread only calls run (the serving thread).
  void run(Job job) EXCLUDES(mu_);

 private:
  // A worker's life: jobs until it has been idle for kWorkerIdleLife or the pool is stopping.
  void work() EXCLUDES(mu_);

  Mutex mu_;
  CondVar cv_;
  std::deque<Job> jobs_ GUARDED_BY(mu_);
  // Workers not running a job: waiting for one, or just started or done and about to look.
  std::size_t free_ GUARDED_BY(mu_) = 0;
  // Workers in their loop (made, or being made, and not yet ended).
  std::size_t live_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  // Owns the worker threads; declared last, so that it joins them before the rest goes.
  TaskRunner threads_;
};

}  // namespace kelmot::console

// The owner of the program's short-lived and background threads. `Start` runs a task on a
// thread of its own and keeps the thread; a finished task's thread is joined by the next
// `Start` or by `JoinAll`, so no thread is ever detached and none outlives its owner.
//
//   TaskRunner tasks;
//   if (Status s = tasks.Start("backup", [] { ... }); !s) Log(s.error().message());
//   ...
//   tasks.JoinAll();  // waits for every task
//
// A task that runs for the life of the program (the nightly schedule) is ended by whatever it
// waits on (an Event its owner sets) before JoinAll; the destructor joins what is left.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"

namespace kelmot {

class TaskRunner {
 public:
  TaskRunner() = default;
  // Joins every task: the owner ends long tasks first.
  ~TaskRunner() EXCLUDES(mu_);
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Runs `task` on a new thread. Fails, starting nothing, when the system cannot make a thread;
  // the error names `what`. Any thread; never with a lock held that a task may take.
  Status Start(const std::string& what, std::function<void()> task) EXCLUDES(mu_);

  // Waits for every task started so far, including those that start further tasks.
  void JoinAll() EXCLUDES(mu_);

  // The number of tasks still running (tests).
  std::size_t Running() EXCLUDES(mu_);

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  // Joins the threads of finished tasks.
  void ReapFinished() EXCLUDES(mu_);

  Mutex mu_;
  std::list<std::shared_ptr<Task>> tasks_ GUARDED_BY(mu_);
};

}  // namespace kelmot

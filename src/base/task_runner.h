// The owner of the program's short-lived and background threads. `start` runs a task on a
// thread of its own and keeps the thread; a finished task's thread is joined by the next
// `start` or by `joinAll`, so no thread is ever detached and none outlives its owner.
//
//   TaskRunner tasks;
//   if (Status s = tasks.start("backup", [] { ... }); !s) log(s.error().message());
//   ...
//   tasks.joinAll();  // waits for every task
//
// A task that runs for the life of the program (the nightly schedule) is ended by whatever it
// waits on (an Event its owner sets) before joinAll; the destructor joins what is left.
//
// The threads are the system's unless the owner passes the maker that makes them (the
// program passes its Env's, so that a test can refuse a thread).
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
  // Makes the thread that runs `body`; throws std::system_error when it cannot, as the
  // constructor of std::thread does.
  using ThreadMaker = std::function<std::thread(std::function<void()> body)>;

  // Threads made by the system.
  TaskRunner();
  // Threads made by `makeThread`.
  explicit TaskRunner(ThreadMaker makeThread);
  // Joins every task: the owner ends long tasks first.
  ~TaskRunner() EXCLUDES(mu_);
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Runs `task` on a new thread. Fails, starting nothing, when the system cannot make a thread;
  // the error names `what`. The maker runs with no lock of the runner held. Any thread; never
  // with a lock held that a task may take.
  Status start(const std::string& what, std::function<void()> task) EXCLUDES(mu_);

  // Waits for every task started so far, including those that start further tasks.
  void joinAll() EXCLUDES(mu_);

  // The number of tasks still running (tests).
  std::size_t running() EXCLUDES(mu_);

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  // Joins the threads of finished tasks.
  void reapFinished() EXCLUDES(mu_);

  const ThreadMaker makeThread_;
  Mutex mu_;
  std::list<std::shared_ptr<Task>> tasks_ GUARDED_BY(mu_);
};

}  // namespace kelmot

#include "base/task_runner.h"

#include <system_error>
#include <utility>
#include <vector>

namespace kelmot {

TaskRunner::TaskRunner()
    : TaskRunner([](std::function<void()> body) { return std::thread(std::move(body)); }) {}

TaskRunner::TaskRunner(ThreadMaker makeThread) : makeThread_(std::move(makeThread)) {}

TaskRunner::~TaskRunner() { joinAll(); }

Status TaskRunner::start(const std::string& what, std::function<void()> task) {
  reapFinished();
  auto entry = std::make_shared<Task>();
  // The thread is made with no lock held, then listed. A quick task may end before it is
  // listed: it marks its entry done under the lock all the same, and the entry is listed before
  // start returns, so joinAll still waits for every task started before it was called.
  std::thread thread;
  try {
    thread = makeThread_([this, entry, task = std::move(task)] {
      task();
      MutexLock done(mu_);
      entry->done = true;
    });
  } catch (const std::system_error& e) {
    return Error("Kelmot Server couldn't start " + what, e.what());
  }
  MutexLock lock(mu_);
  entry->thread = std::move(thread);
  tasks_.push_back(std::move(entry));
  return ok();
}

void TaskRunner::reapFinished() {
  std::vector<std::shared_ptr<Task>> finished;
  {
    MutexLock lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->done) {
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& task : finished) task->thread.join();
}

void TaskRunner::joinAll() {
  for (;;) {
    std::list<std::shared_ptr<Task>> all;
    {
      MutexLock lock(mu_);
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    // Joined without the lock, which a task needs to mark itself done; the outer loop then picks
    // up tasks started meanwhile.
    for (auto& task : all) task->thread.join();
  }
}

std::size_t TaskRunner::running() {
  MutexLock lock(mu_);
  std::size_t n = 0;
  for (const auto& task : tasks_) n += task->done ? 0 : 1;
  return n;
}

}  // namespace kelmot

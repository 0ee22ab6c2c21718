// The stop signals on Linux: SIGTERM (a service manager, `kill`), SIGINT (Ctrl-C) and SIGHUP (a
// closed terminal) end the program the way the console's Stop does. They are blocked in every
// thread and taken by one thread with sigwait, so the stop runs as ordinary code rather than
// in a signal handler, where almost nothing may be called. The same thread takes SIGCHLD, to
// reap the children this program adopted as the child subreaper.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/posix/spawn.h"
#include "platform/stop_signal.h"

namespace kelmot::platform {
namespace {

// Owns the thread that waits for the signals. The thread usually ends the process itself
// (`stop` does); when the process ends otherwise (a second copy's return from main, a test),
// the owner wakes it with a signal of its own, and it returns without stopping anything.
class StopSignalWatcher {
 public:
  static StopSignalWatcher& instance() {
    static StopSignalWatcher watcher;
    return watcher;
  }

  // Called once, by the first thread, before any other exists.
  void start(const sigset_t& signals, std::function<void()> stop) {
    try {
      thread_ = std::thread([this, signals, stop = std::move(stop)] {
        for (;;) {
          int received = 0;
          if (sigwait(&signals, &received) != 0) continue;
          // An adopted child (see endAdoptedProcesses) has ended: reaped here, since nothing
          // else of the program waits for it.
          if (received == SIGCHLD && !leaving_.load()) {
            posix::reapAdoptedChildren();
            continue;
          }
          break;
        }
        if (!leaving_.load()) stop();
      });
    } catch (const std::system_error&) {
      // Without the watcher the signals stay blocked: the console's Stop still works.
    }
  }

  ~StopSignalWatcher() {
    if (!thread_.joinable()) return;
    leaving_.store(true);
    // One of the signals it waits for, sent to that thread alone; `leaving_` tells it apart.
    pthread_kill(thread_.native_handle(), SIGHUP);
    thread_.join();
  }

  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

 private:
  StopSignalWatcher() = default;

  std::atomic<bool> leaving_{false};
  // Written once by start(), before any other thread exists; joined by the destructor.
  std::thread thread_;
};

}  // namespace

void onStopSignal(std::function<void()> stop) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  StopSignalWatcher::instance().start(signals, std::move(stop));
}

}  // namespace kelmot::platform

// The stop signals on Linux: SIGTERM (a service manager, `kill`), SIGINT (Ctrl-C) and SIGHUP (a
// closed terminal) end the program the way the console's Stop does. They are blocked in every
// thread and taken by one thread with sigwait, so the stop runs as ordinary code rather than
// in a signal handler, where almost nothing may be called.
#include <signal.h>

#include <thread>
#include <utility>

#include "platform/process.h"

namespace kelmot::platform {

void onStopSignal(std::function<void()> stop) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // It lives as long as the process, which `stop` ends.
  std::thread([signals, stop = std::move(stop)] {
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    stop();
  }).detach();
}

}  // namespace kelmot::platform

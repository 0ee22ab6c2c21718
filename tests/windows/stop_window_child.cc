// The child of the stop window's tests (stop_window_test.cc): installs the stop window with a
// stop that prints "stopped" and ends the process with status 0, as the program's stop does,
// prints "ready" and its main thread's id, and then waits. A child that is never stopped ends
// by itself after a minute with status 3, so that none is left behind.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/process.h"

int main() {
  kelmot::platform::onStopSignal([] {
    std::printf("stopped\n");
    std::fflush(stdout);
    std::_Exit(0);
  });
  std::printf("ready %lu\n", GetCurrentThreadId());
  std::fflush(stdout);
  Sleep(60000);
  return 3;
}

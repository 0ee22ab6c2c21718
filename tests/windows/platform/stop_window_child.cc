// The child of the stop window's tests (stop_window_test.cc): installs the stop window with a
// stop that prints "stopped" and ends the process with status 0, as the program's stop does,
// prints "ready" and its main thread's id, and then waits. A child that is never stopped ends
// by itself after a minute with status 3, so that none is left behind; with the argument
// "return" it returns from main with status 3 at once, as a second copy of the program does.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/stop_signal.h"

int main(int argc, char** argv) {
  kelmot::platform::onStopSignal([] {
    std::printf("stopped\n");
    std::fflush(stdout);
    std::_Exit(0);
  });
  std::printf("ready %lu\n", GetCurrentThreadId());
  std::fflush(stdout);
  if (argc > 1 && std::strcmp(argv[1], "return") == 0) return 3;
  Sleep(60000);
  return 3;
}

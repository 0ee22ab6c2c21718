// The computer's local clock, as the nightly backup's hour and the log's dates read it.
//
// Part of the one door to the operating system: `posix/` and `windows/` implement it, and no
// other folder includes a system header. Unless a contract says otherwise these functions
// may be called from any thread and touch no shared state of the program.
#pragma once

#include <chrono>

namespace kelmot::platform {

struct CivilTime {
  int year = 0;    // e.g. 2026
  int month = 0;   // 1..12
  int day = 0;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..60
};

// The moment `t` on the computer's local clock.
CivilTime localTime(std::chrono::system_clock::time_point t);

}  // namespace kelmot::platform

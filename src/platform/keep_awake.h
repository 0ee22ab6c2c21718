// Keeping the computer awake by the calling thread's execution state, where Windows makes no
// power request (power.h holds the request itself).
//
// Part of the one door to the operating system: `posix/` and `windows/` implement it, and no
// other folder includes a system header. Unless a contract says otherwise these functions
// may be called from any thread and touch no shared state of the program.
#pragma once

namespace kelmot::platform {

// Holds the computer awake (true) or releases it (false) for the calling thread:
// SetThreadExecutionState with 0x80000001 or 0x80000000 on Windows; nothing on Linux.
void setThreadKeepAwake(bool on);

}  // namespace kelmot::platform

// The one place that creates child processes on Windows. A child receives exactly three
// standard handles, the null device as input and one output handle for both output and
// error, and no other handle of this program: the handles are made inheritable only as
// duplicates for this one creation and named in the creation's handle list, so a child
// started at the same moment by another thread cannot pick them up either. An internal
// helper of the Windows platform layer, under Process::start, runAndCapture and the shell
// launches (POSIX's counterpart is posix/spawn.h); no file outside platform/windows/ includes
// it.
#pragma once

#include <windows.h>

#include "base/error.h"
#include "platform/process.h"
#include "platform/windows/handle.h"

namespace kelmot::platform::windows {

struct CreatedChild {
  UniqueHandle process;
  UniqueHandle thread;  // the main thread, still suspended when asked for
  DWORD id = 0;
};

// Creates `command` with standard output and error `output` (the null device when null).
// The program is `command.argv[0]` exactly, never searched for; the command line is built by
// the usual quoting; the environment is `command.env` in its order. Hidden commands get
// SW_HIDE and CREATE_NO_WINDOW. `extra`, when given, is one more handle the child inherits
// (made inheritable for this creation only, as the others). Fails with
// "fork/exec <program>: <system text>".
Result<CreatedChild> createChild(const Command& command, HANDLE output, bool suspended,
                                 HANDLE extra = nullptr);

}  // namespace kelmot::platform::windows

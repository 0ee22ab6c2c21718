// Making this process fit to run unattended, before anything else runs: no dialog that nobody
// will click, one line in the log for an exception nobody caught.
//
// Part of the one door to the operating system: `posix/` and `windows/` implement it, and no
// other folder includes a system header. Unless a contract says otherwise these functions
// may be called from any thread and touch no shared state of the program.
#pragma once

#include <string_view>

namespace kelmot::platform {

// Makes this process fit to run unattended; `main` calls it before anything else, on its one
// thread. Nothing may then wait on a dialog that nobody will click:
//   - Windows: SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
//     SEM_NOOPENFILEERRORBOX), which every child inherits; the C runtime's abort message goes to
//     standard error, never to a message box, and makes no fault report; DLLs that the program
//     loads itself come from System32 only (SetDefaultDllDirectories).
//   - Everywhere: an uncaught exception (std::terminate) passes one line to `lastWords` (the
//     program log) and ends the process at once with exit status 1. `lastWords` must not throw.
//   - POSIX: SIGPIPE is ignored, so a write to a pipe or socket whose reader has gone fails
//     with EPIPE instead of ending the program (children get the default back).
//   - Linux: the process becomes a child subreaper (PR_SET_CHILD_SUBREAPER), so that what a
//     child's tree leaves when its parent ends becomes its child (endAdoptedProcesses).
void prepareProcess(void (*lastWords)(std::string_view line));

}  // namespace kelmot::platform

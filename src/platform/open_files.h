// The limit on open descriptors, raised at start so the console's connections cannot use up
// those the supervisor needs.
//
// Part of the one door to the operating system: `posix/` and `windows/` implement it, and no
// other folder includes a system header. Unless a contract says otherwise these functions
// may be called from any thread and touch no shared state of the program.
#pragma once

namespace kelmot::platform {

// Raises this process's limit on open descriptors to the most it may have (the soft limit to
// the hard one), as servers do at start, so that the console's connections cannot use up the
// descriptors the supervisor needs to start its children. Call early in main, before any
// thread starts. Does nothing where there is no such limit (Windows) or when it cannot be
// raised.
void raiseOpenFileLimit();

}  // namespace kelmot::platform
